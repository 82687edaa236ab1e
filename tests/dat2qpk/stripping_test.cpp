// The strip step, alone and through the built program: graphics objects, setup models and indoor
// cells are stored in their stripped re-encoding under every profile but full. Every expected
// form is written out field by field from the stripping rule, never produced by the code under
// test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "dat2qpk/strip.hpp"
#include "mkdat/plan.hpp"
#include "fixtures.hpp"
#include "program.hpp"
#include "support/run_program.hpp"
#include "resources/env_cell_fixture.hpp"
#include "resources/gfx_obj_fixture.hpp"
#include "resources/motion_fixture.hpp"
#include "resources/setup_model_fixture.hpp"
#include "velmora/synth/builder.hpp"
#include "velmora/synth/temp_dir.hpp"

namespace velmora_tools::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using velmora_common::binary::OutputBuffer;
using velmora_synth::cell_header;
using velmora_synth::portal_header;
using velmora_test::ByteBuilder;
using velmora_tools::dat2qpk::strip_resource;
namespace gfx = velmora_test::gfx_obj;

constexpr std::uint8_t kCompressedFlag = 0x01;
constexpr std::uint8_t kPrunedFlag = 0x04;

// A graphics object with physics, drawing and did_degrade sections (flags 0x0B plus an unread
// bit): vertices 0 to 3 with UVs and normals, a physics polygon on vertices 3, 1 and -1, a
// drawing polygon on 0 and 2.
Bytes gfx_obj_stored() {
  ByteBuilder b;
  gfx::header(b, 0x10B, 4);
  for (std::uint16_t key : {0, 1, 2, 3}) gfx::vertex(b, key, 0x41000000u + key);
  gfx::physics_leaf(gfx::polygon(b.u8(1), 0, {3, 1, -1}));
  gfx::sort_center(b);
  gfx::drawing_leaf(gfx::polygon(b.u8(1), 0, {0, 2}));
  return b.u32(0xDEADBEEF).bytes();
}

// The same object stripped: the drawing flag cleared, no drawing polygons and no drawing tree,
// only vertices 1 and 3 (those the physics polygon uses), each without UVs and with a zero
// normal; everything else as stored.
Bytes gfx_obj_stripped() {
  ByteBuilder b;
  gfx::header(b, 0x109, 2);
  for (std::uint16_t key : {1, 3}) b.u16(key).u16(0).floats({0x41000000u + key, gfx::kTwo, gfx::kThree}).zeros(12);
  gfx::physics_leaf(gfx::polygon(b.u8(1), 0, {3, 1, -1}));
  gfx::sort_center(b);
  return b.u32(0xDEADBEEF).bytes();
}

// An indoor cell with three render entries, and the same cell without them.
Bytes env_cell_stored() { return velmora_test::env_cell::cell_bytes({0x0A, 3, 2, 2, 1}); }
Bytes env_cell_stripped() { return velmora_test::env_cell::cell_bytes({0x0A, 0, 2, 2, 1}); }

// A setup model with two lights, and the same model without them. Its default motion table is
// 0x09000002.
Bytes setup_stored() { return velmora_test::animation::populated(true).build(); }
Bytes setup_stripped() { return velmora_test::animation::populated(false).build(); }

TEST(StripResource, StripsTheThreeResourceKindsAndStoresEverythingElseAsRead) {
  struct Case {
    std::uint32_t file_type;
    Bytes input;
    Bytes expected;
    bool pruned;
    std::optional<std::string> failure;  // the reason given for storing a stripped kind as read
  };
  const Case cases[] = {
      {1, gfx_obj_stored(), gfx_obj_stripped(), true, {}},
      {2, setup_stored(), setup_stripped(), true, {}},
      {13, env_cell_stored(), env_cell_stripped(), true, {}},
      {253, env_cell_stored(), env_cell_stripped(), true, {}},
      {9, gfx_obj_stored(), gfx_obj_stored(), false, {}},  // a motion table is never stripped
      {0, gfx_obj_stored(), gfx_obj_stored(), false, {}},  // nor an unclassified file
      // Undecodable: stored as read, with the reader's error and its context lines.
      {1, {1, 2, 3}, {1, 2, 3}, false, "cannot decode: failed to fill whole buffer"},
      {2, {1, 2, 3}, {1, 2, 3}, false, "cannot decode: failed to fill whole buffer"},
      {253, {}, {}, false, "cannot decode: failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    const auto result = strip_resource(c.file_type, c.input);
    EXPECT_EQ(result.pruned, c.pruned) << "type " << c.file_type;
    EXPECT_EQ(result.data, c.expected) << "type " << c.file_type;
    EXPECT_EQ(result.failure ? std::optional(result.failure->message()) : std::nullopt, c.failure)
        << "type " << c.file_type;
  }
}

// The kinematics asset of the portal below, written out: the setup's default table, and the
// table's one cycle with the velocity computed from one root frame at (4092, 181, 109) and 1
// frame per second: sqrt((4092^2 + 181^2) + 109^2) in single precision.
Bytes expected_kinematics_asset() {
  OutputBuffer out;
  for (std::uint32_t word : {0x4D4F544Bu, 1u, 1u, velmora_test::animation::kSetupModelId, 0x09000002u, 1u, 0x09000002u,
                             0x8000003Du, 1u, 0x44000007u})
    out.write_u32(word);
  out.write_u8(1);  // velocity only
  for (std::uint32_t bits : {0x45800B9Bu, 0u, 0u}) out.write_u32(bits);
  return std::move(out).take();
}

class StrippingConversion : public ::testing::Test {
 protected:
  void SetUp() override {
    using velmora_test::motion::animation_bytes;
    using velmora_test::motion::MotionTableBytes;
    const Bytes table = MotionTableBytes()
                            .header(0x09000002, 0x8000003D)
                            .u32(1)
                            .entry(0x44000007, 1, 0)
                            .anim(0x03000001, 1.0f)
                            .u32(0)
                            .u32(0)
                            .bytes();
    write_dat(dir_.path("portal.dat"), portal_header(),
              {{0x01000001, gfx_obj_stored()},
               {0x01000002, {0xDE, 0xAD}},  // undecodable graphics object
               {0x02000001, setup_stored()},
               {0x0D000001, env_cell_stored(), true},  // LRS-compressed in the DAT
               {0x09000001, table},
               {0x03000001, animation_bytes(0x03000001, {{4092, 181, 109}})}});
    write_dat(dir_.path("cell.dat"), cell_header(), {{0xA9B40100, env_cell_stored()}, {0xA9B4FFFF, {1, 2, 3, 4}}});
  }

  ProgramResult convert(std::vector<std::string> args) { return run_dat2qpk({std::move(args), dir_.root(), {}}); }

  velmora_synth::TempDir dir_;
};

TEST_F(StrippingConversion, PrunedArchivesHoldTheStrippedFormFlaggedAndTheRestAsRead) {
  const ProgramResult r = convert({"--profile", "pruned", "portal.dat", "cell.dat", "out.qpk"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "Done! Kept 6/8 files (Pruned 4, Profile Pruned)\n"
            "Warning: 1 resource(s) could not be stripped and were stored as read; run with DAT2QPK_LOG=warn to list "
            "them\n");
  const ArchiveContents stored = read_archive(dir_.path("out.qpk"));
  struct Expected {
    ArchiveKey key;
    Bytes data;
    bool pruned;
  };
  const Expected expected[] = {
      {{"eor/portal", 0x01000001}, gfx_obj_stripped(), true},
      {{"eor/portal", 0x01000002}, {0xDE, 0xAD}, false},
      {{"eor/portal", 0x02000001}, setup_stripped(), true},
      {{"eor/portal", 0x0D000001}, env_cell_stripped(), true},
      {{"eor/cell", 0xA9B40100}, env_cell_stripped(), true},
      {{"eor/cell", 0xA9B4FFFF}, {1, 2, 3, 4}, false},
      {{"velmora/core", 0x4D4F544B}, expected_kinematics_asset(), false},
  };
  // Motion tables and animations are not kept by this profile.
  EXPECT_EQ(stored.size(), std::size(expected));
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.key.first + ":" + std::to_string(e.key.second));
    ASSERT_TRUE(stored.count(e.key));
    EXPECT_EQ(stored.at(e.key).data, e.data);
    EXPECT_EQ((stored.at(e.key).flags & kPrunedFlag) != 0, e.pruned);
  }
}

TEST_F(StrippingConversion, FullArchivesMarkNothingPruned) {
  const ProgramResult r = convert({"portal.dat", "cell.dat", "full.qpk"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("(Pruned 0, Profile Full)"));
  const ArchiveContents stored = read_archive(dir_.path("full.qpk"));
  EXPECT_EQ(stored.at({"eor/portal", 0x01000001}).data, gfx_obj_stored());
  for (const auto& [key, entry] : stored) {
    EXPECT_EQ(entry.flags & ~kCompressedFlag, 0) << key.first << std::hex << key.second;
  }
}

TEST_F(StrippingConversion, EveryProfileCarriesTheKinematicsAssetDerivedFromTheWholePortal) {
  for (const char* profile : {"full", "pruned", "micro", "boot"}) {
    const std::string archive = std::string(profile) + ".qpk";
    const ProgramResult r = convert({"--profile", profile, "portal.dat", "cell.dat", archive});
    ASSERT_EQ(r.status, 0) << r.err;
    const ArchiveContents stored = read_archive(dir_.path(archive));
    const ArchiveKey key{"velmora/core", 0x4D4F544B};
    ASSERT_TRUE(stored.count(key)) << profile;
    EXPECT_EQ(stored.at(key).data, expected_kinematics_asset()) << profile;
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
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Glow-up complete")));
}

// mkdat cuts a few graphics objects and indoor cells short in both DATs. A pruned pack stores
// each of them as read: one line after the Done! line counts them whatever the log filter, and
// at warn level each is named with the reader's reason.
TEST(StrippingFailures, MkdatsCutShortResourcesAreCountedAndEachNamedWithItsReason) {
  namespace mkdat = velmora_tools::mkdat;
  velmora_synth::TempDir dir;
  // The plan says which files mkdat cuts short; the program writes them, so no thread pool of
  // the writer runs inside the test (ThreadSanitizer cannot see through its hand-offs).
  constexpr std::uint64_t kSeed = 4, kScale = 2, kBudget = kScale << 20;
  const mkdat::DatPlan portal = mkdat::plan_portal(kSeed, kBudget);
  const mkdat::DatPlan cell = mkdat::plan_cell(kSeed, kBudget / 2, portal.refs);
  const auto written = velmora_test::run_program(
      "mkdat", {"--seed", std::to_string(kSeed), "--scale", std::to_string(kScale), dir.path("portal.dat"),
                dir.path("cell.dat")});
  ASSERT_EQ(written.status, 0) << written.err;
  std::set<ArchiveKey> planted;
  for (const auto& [ns, plan] : {std::pair{"eor/portal", &portal}, std::pair{"eor/cell", &cell}})
    for (const mkdat::PlannedFile& file : plan->files)
      if (file.damaged) planted.insert({ns, file.id});

  const auto convert = [&](const std::string& archive, std::map<std::string, std::string> env) {
    return run_dat2qpk({{"--profile", "pruned", "portal.dat", "cell.dat", archive}, dir.root(), std::move(env)});
  };
  const ProgramResult loud = convert("loud.qpk", {{"DAT2QPK_LOG", "warn"}});
  ASSERT_EQ(loud.status, 0) << loud.err;

  // The planted files the profile keeps are all stored as read, and exactly they are named.
  const ArchiveContents stored = read_archive(dir.path("loud.qpk"));
  std::set<std::uint32_t> kept_planted;
  for (const ArchiveKey& key : planted) {
    if (!stored.count(key)) continue;
    kept_planted.insert(key.second);
    EXPECT_EQ(stored.at(key).flags & kPrunedFlag, 0) << std::hex << key.second;
  }
  ASSERT_GE(kept_planted.size(), 2u);
  static const std::regex record(
      R"(\[[^\]]* warning velmora_tools::dat2qpk\] Failed to strip file 0x([0-9A-F]{8}), stored as read: (.*))");
  std::set<std::uint32_t> named;
  std::size_t with_context = 0;  // reasons that name the record and field the reader stopped in
  std::istringstream lines(loud.err);
  std::smatch match;
  for (std::string line; std::getline(lines, line);) {
    if (!std::regex_match(line, match, record)) continue;
    named.insert(static_cast<std::uint32_t>(std::stoul(match[1], nullptr, 16)));
    EXPECT_THAT(match[2].str(), StartsWith("cannot decode: failed to fill whole buffer")) << line;
    if (match[2].str().find("; While parsing field '") != std::string::npos) ++with_context;
  }
  EXPECT_EQ(named, kept_planted) << loud.err;
  EXPECT_GT(with_context, 0u);

  const std::string summary = fmt::format(
      "Warning: {} resource(s) could not be stripped and were stored as read; run with DAT2QPK_LOG=warn to list them\n",
      kept_planted.size());
  const std::size_t done = loud.err.find("Done! Kept ");
  ASSERT_NE(done, std::string::npos);
  const std::string done_line = loud.err.substr(done, loud.err.find('\n', done) + 1 - done);
  EXPECT_THAT(loud.err, ::testing::EndsWith(done_line + summary));
  // Whatever the filter, the count is said and the records are not; the archive is the same.
  for (const char* filter : {"", "off"}) {
    const ProgramResult quiet = convert("quiet.qpk", {{"DAT2QPK_LOG", filter}});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, done_line + summary) << "filter '" << filter << "'";
    EXPECT_EQ(velmora_test::read_bytes(dir.path("quiet.qpk")), velmora_test::read_bytes(dir.path("loud.qpk")));
  }
}

}  // namespace
}  // namespace velmora_tools::testing
