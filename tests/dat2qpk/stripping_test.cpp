// The strip step, alone and through the built program: graphics objects, setup models and indoor
// cells are stored in their stripped re-encoding under every profile but full.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dat2qpk/kinematics.hpp"
#include "dat2qpk/strip.hpp"
#include "fixtures.hpp"
#include "program.hpp"
#include "velmora/dat/resources/env_cell.hpp"
#include "velmora/dat/resources/gfx_obj.hpp"
#include "velmora/dat/resources/setup_model.hpp"
#include "velmora/synth/geometry_gen.hpp"
#include "velmora/synth/builder.hpp"
#include "velmora/synth/temp_dir.hpp"

namespace velmora_tools::testing {
namespace {

using ::testing::StartsWith;
using velmora_dat::DatDatabase;
using velmora_dat::file_type::EnvCell;
using velmora_dat::file_type::GfxObj;
using velmora_dat::file_type::LightInfo;
using velmora_dat::file_type::SetupModel;
using velmora_synth::GeometryGenerator;
using velmora_synth::cell_header;
using velmora_synth::portal_header;
using velmora_tools::dat2qpk::strip_resource;

constexpr std::uint8_t kCompressedFlag = 0x01;
constexpr std::uint8_t kPrunedFlag = 0x04;

// A graphics object with both sections, so pruning has something to drop.
Bytes gfx_obj_bytes(std::uint64_t seed) {
  GeometryGenerator gen(seed);
  GfxObj obj = gen.gfx_obj();
  obj.flags |= GfxObj::kHasPhysics | GfxObj::kHasDrawing;
  return *obj.pack();
}

Bytes env_cell_bytes(std::uint64_t seed) {
  GeometryGenerator gen(seed);
  EnvCell cell = gen.env_cell();
  cell.render_list = {1, 2, 3};
  return *cell.pack();
}

Bytes setup_bytes(std::uint32_t id, std::optional<std::uint32_t> motion_table) {
  SetupModel model;
  model.id = id;
  model.lights[0] = LightInfo{};
  model.lights[0].color = 0xFF00FF;
  model.default_motion_table_id = motion_table;
  return *model.pack();
}

template <class Resource>
Bytes expected_stripped(const Bytes& bytes) {
  Resource resource = *Resource::unpack(bytes);
  resource.prune();
  return *resource.pack();
}

TEST(StripResource, ReencodesTheThreeResourceKindsAndStoresEverythingElseAsRead) {
  const Bytes gfx = gfx_obj_bytes(1), cell = env_cell_bytes(2), setup = setup_bytes(0x02000001, std::nullopt);
  struct Case {
    std::uint32_t file_type;
    Bytes input;
    Bytes expected;
    bool pruned;
  };
  const Case cases[] = {
      {1, gfx, expected_stripped<GfxObj>(gfx), true},
      {2, setup, expected_stripped<SetupModel>(setup), true},
      {13, cell, expected_stripped<EnvCell>(cell), true},
      {253, cell, expected_stripped<EnvCell>(cell), true},
      {9, gfx, gfx, false},              // a motion table is never stripped
      {0, gfx, gfx, false},              // nor an unclassified file
      {1, {1, 2, 3}, {1, 2, 3}, false},  // undecodable: stored as read
      {2, {1, 2, 3}, {1, 2, 3}, false},
      {253, {}, {}, false},
  };
  for (const Case& c : cases) {
    const auto result = strip_resource(c.file_type, c.input);
    EXPECT_EQ(result.pruned, c.pruned) << "type " << c.file_type;
    EXPECT_EQ(result.data, c.expected) << "type " << c.file_type;
  }
  // The stripped forms really lose their rendering data.
  EXPECT_TRUE(SetupModel::unpack(strip_resource(2, setup).data)->lights.empty());
  EXPECT_TRUE(EnvCell::unpack(strip_resource(253, cell).data)->render_list.empty());
}

TEST(StripResource, AnIndoorCellKeepsEveryOtherFieldInOrder) {
  EnvCell cell = *EnvCell::unpack(env_cell_bytes(7));
  const Bytes stripped = strip_resource(13, *cell.pack()).data;
  cell.render_list.clear();
  EXPECT_EQ(stripped, *cell.pack());
}

class StrippingConversion : public ::testing::Test {
 protected:
  void SetUp() override {
    write_dat(dir_.path("portal.dat"), portal_header(),
              {{0x01000001, gfx_obj_bytes(11)},
               {0x01000002, {0xDE, 0xAD}},  // undecodable graphics object
               {0x02000001, setup_bytes(0x02000001, 0x09000001)},
               {0x0D000001, env_cell_bytes(12), true},  // LRS-compressed in the DAT
               {0x09000001, motion_table_bytes()}});
    write_dat(dir_.path("cell.dat"), cell_header(), {{0xA9B40100, env_cell_bytes(13)}, {0xA9B4FFFF, {1, 2, 3, 4}}});
  }

  // The smallest motion table: id, default style, then five empty collections.
  static Bytes motion_table_bytes() {
    Bytes b = {0x01, 0x00, 0x00, 0x09, 0x03, 0x00, 0x00, 0x80};
    b.resize(b.size() + 5 * 4, 0);
    return b;
  }

  ProgramResult convert(std::vector<std::string> args) { return run_dat2qpk({std::move(args), dir_.root(), {}}); }

  ArchiveContents dat_files() {
    ArchiveContents files;
    add_dat_files(files, "eor/portal", dir_.path("portal.dat"));
    add_dat_files(files, "eor/cell", dir_.path("cell.dat"));
    return files;
  }

  velmora_synth::TempDir dir_;
};

TEST_F(StrippingConversion, PrunedArchivesHoldTheStrippedFormFlaggedAndTheRestAsRead) {
  const ProgramResult r = convert({"--profile", "pruned", "portal.dat", "cell.dat", "out.qpk"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, ::testing::HasSubstr("Done! Kept 6/7 files (Pruned 4, Profile Pruned)"));
  const ArchiveContents stored = read_archive(dir_.path("out.qpk"));
  const ArchiveContents files = dat_files();
  const auto expect_stripped = [&](const ArchiveKey& key, const Bytes& expected) {
    ASSERT_TRUE(stored.count(key)) << std::hex << key.second;
    EXPECT_EQ(stored.at(key).data, expected) << std::hex << key.second;
    EXPECT_EQ(stored.at(key).flags & kPrunedFlag, kPrunedFlag) << std::hex << key.second;
  };
  expect_stripped({"eor/portal", 0x01000001}, expected_stripped<GfxObj>(files.at({"eor/portal", 0x01000001}).data));
  expect_stripped({"eor/portal", 0x02000001}, expected_stripped<SetupModel>(files.at({"eor/portal", 0x02000001}).data));
  expect_stripped({"eor/portal", 0x0D000001}, expected_stripped<EnvCell>(files.at({"eor/portal", 0x0D000001}).data));
  expect_stripped({"eor/cell", 0xA9B40100}, expected_stripped<EnvCell>(files.at({"eor/cell", 0xA9B40100}).data));
  // Undecodable graphics objects are stored as read; motion tables are not kept by this profile,
  // landblocks are (6 kept of 7).
  ASSERT_TRUE(stored.count({"eor/portal", 0x01000002}));
  EXPECT_EQ(stored.at({"eor/portal", 0x01000002}).data, (Bytes{0xDE, 0xAD}));
  EXPECT_EQ(stored.at({"eor/portal", 0x01000002}).flags & kPrunedFlag, 0);
  EXPECT_EQ(stored.count({"eor/portal", 0x09000001}), 0u);
}

TEST_F(StrippingConversion, FullArchivesMarkNothingPruned) {
  const ProgramResult r = convert({"portal.dat", "cell.dat", "full.qpk"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, ::testing::HasSubstr("(Pruned 0, Profile Full)"));
  for (const auto& [key, entry] : read_archive(dir_.path("full.qpk"))) {
    EXPECT_EQ(entry.flags & ~kCompressedFlag, 0) << key.first << std::hex << key.second;
  }
}

TEST_F(StrippingConversion, EveryProfileCarriesTheKinematicsAssetDerivedFromTheWholePortal) {
  auto portal = DatDatabase::new_(dir_.path("portal.dat"));
  ASSERT_TRUE(portal);
  const Bytes expected = *dat2qpk::serialize_motion_kinematics(*dat2qpk::gather_motion_kinematics(*portal));
  for (const char* profile : {"full", "pruned", "micro", "boot"}) {
    const std::string archive = std::string(profile) + ".qpk";
    const ProgramResult r = convert({"--profile", profile, "portal.dat", "cell.dat", archive});
    ASSERT_EQ(r.status, 0) << r.err;
    const ArchiveContents stored = read_archive(dir_.path(archive));
    const ArchiveKey key{"velmora/core", 0x4D4F544B};
    ASSERT_TRUE(stored.count(key)) << profile;
    EXPECT_EQ(stored.at(key).data, expected) << profile;
    EXPECT_EQ(stored.at(key).file_type, 0xFFFFFF01u);
    EXPECT_EQ(stored.at(key).flags & kPrunedFlag, 0);
  }
  // Without a portal input there is no asset.
  ASSERT_EQ(convert({"cell.dat", "cells.qpk"}).status, 0);
  EXPECT_EQ(read_archive(dir_.path("cells.qpk")).count({"velmora/core", 0x4D4F544B}), 0u);
}

TEST_F(StrippingConversion, AnUndecodableSetupModelEndsTheRunWithAnAssetDerivationError) {
  write_dat(dir_.path("bad.dat"), portal_header(), {{0x02000005, {1, 2, 3}}});
  const ProgramResult r = convert({"--profile", "pruned", "bad.dat", "bad.qpk"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("Error: AssetDerivation(\"failed to parse setup model 0x02000005: "));
  EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr("Glow-up complete")));
}

}  // namespace
}  // namespace velmora_tools::testing
