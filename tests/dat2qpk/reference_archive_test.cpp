// The converter reads, strips and compresses on the pool, overlaps writing with the next batch
// and buffers its writes; none of it may show in the archive. Here the program's archives, with
// 1, 2 and 8 threads, must equal byte for byte one built the plain way: every file read in turn
// and handed to QpkStreamWriter::add or add_pruned. The inputs are mkdat's synthetic DATs, whose
// graphics objects, setup models and cells really strip, with LRS-compressed and damaged files
// among them, and which span many batches.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "dat2qpk/kinematics.hpp"
#include "dat2qpk/strip.hpp"
#include "fixtures.hpp"
#include "mkdat/plan.hpp"
#include "program.hpp"
#include "velmora/dat/archive/reader.hpp"
#include "velmora/dat/archive/writer.hpp"
#include "velmora/dat/archive/manifest.hpp"
#include "velmora/synth/builder.hpp"
#include "velmora/synth/temp_dir.hpp"

namespace velmora_tools::testing {
namespace {

using velmora_dat::DatDatabase;
using velmora_dat::DatFileType;
using velmora_dat::archive::QpkStreamWriter;
using velmora_dat::manifest::StripperManifest;

constexpr std::uint64_t kSeed = 5;

struct Input {
  std::string ns;
  std::string path;
};

void add_input(QpkStreamWriter& writer, const Input& input, const StripperManifest* manifest) {
  auto db = DatDatabase::new_(input.path);
  ASSERT_TRUE(db) << db.error().message();
  std::vector<std::uint32_t> ids;
  for (const auto& [id, entry] : db->entries()) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  for (std::uint32_t id : ids) {
    const DatFileType type = DatFileType::from_id_in_dat(id, db->kind());
    if (manifest != nullptr && !manifest->should_keep_entry(input.ns, id, type)) continue;
    auto bytes = db->get_file(id);
    if (!bytes) continue;  // the program warns and skips it
    if (manifest == nullptr) {
      ASSERT_TRUE(writer.add(input.ns, id, type.code, std::move(*bytes)));
      continue;
    }
    dat2qpk::StripResult stripped = dat2qpk::strip_resource(type.code, std::move(*bytes));
    const auto added = stripped.pruned ? writer.add_pruned(input.ns, id, type.code, std::move(stripped.data))
                                       : writer.add(input.ns, id, type.code, std::move(stripped.data));
    ASSERT_TRUE(added) << added.error().message();
  }
}

// mkdat's DAT for `plan`, written on this thread: its own writer runs a oneTBB pipeline, whose
// hand-offs ThreadSanitizer cannot see.
void write_planned_dat(const std::string& path, const velmora_dat::DatHeader& header, const mkdat::DatPlan& plan) {
  velmora_synth::DatBuilder dat({.header = header});
  for (const mkdat::PlannedFile& file : plan.files)
    dat.add_file({.id = file.id, .data = mkdat::make_file(file, kSeed, plan.refs), .compress = file.lrs});
  dat.write_directory();
  dat.save(path);
}

// The archive of the plain path: inputs in order, ids ascending, then the kinematics asset.
Bytes reference_archive(const std::string& path, const std::vector<Input>& inputs, const StripperManifest* manifest,
                        velmora_dat::archive::QpkWriterOptions options = {}) {
  auto writer = QpkStreamWriter::create(path, options).value();
  for (const Input& input : inputs) add_input(writer, input, manifest);
  const DatDatabase db = DatDatabase::new_(inputs.front().path).value();
  Bytes asset = dat2qpk::serialize_motion_kinematics(dat2qpk::gather_motion_kinematics(db).value()).value();
  EXPECT_TRUE(writer.add(dat2qpk::kKinematicsNamespace, dat2qpk::kKinematicsFileId, dat2qpk::kKinematicsFileType,
                         std::move(asset)));
  EXPECT_TRUE(std::move(writer).finish());
  return read_bytes(path);
}

TEST(ReferenceArchive, TheProgramWritesWhatPlainAddsWouldWhateverTheThreadCount) {
  velmora_synth::TempDir dir;
  const auto portal_plan = mkdat::plan_portal(kSeed, 3u << 20);
  write_planned_dat(dir.path("portal.dat"), velmora_synth::portal_header(), portal_plan);
  write_planned_dat(dir.path("cell.dat"), velmora_synth::cell_header(),
                    mkdat::plan_cell(kSeed, 1u << 20, portal_plan.refs));
  const std::vector<Input> inputs = {{"eor/portal", dir.path("portal.dat")}, {"eor/cell", dir.path("cell.dat")}};

  const StripperManifest pruned = StripperManifest::logic_only();
  for (const StripperManifest* manifest : {static_cast<const StripperManifest*>(nullptr), &pruned}) {
    const std::string profile = manifest == nullptr ? "full" : "pruned";
    const Bytes expected = reference_archive(dir.path("reference-" + profile + ".qpk"), inputs, manifest);
    ASSERT_GT(expected.size(), 1u << 20);
    if (manifest != nullptr) {
      const ArchiveContents stored = read_archive(dir.path("reference-" + profile + ".qpk"));
      ASSERT_TRUE(std::any_of(stored.begin(), stored.end(), [](const auto& item) { return item.second.flags & 0x04; }))
          << "the pruned reference should hold stripped entries";
    }
    for (const char* threads : {"1", "2", "8"}) {
      const std::string archive = profile + "-" + threads + ".qpk";
      const ProgramResult r =
          run_dat2qpk({{"--profile", profile, "portal.dat", "cell.dat", archive}, dir.root(), {{"DAT2QPK_THREADS", threads}}});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(read_bytes(dir.path(archive)) == expected) << archive << " differs from the plain archive";
    }
  }
}

// --level changes how hard zstd works and nothing else: the program's archive at each level is
// the plain one at that level, and every entry reads back as at the default level.
TEST(ReferenceArchive, EachLevelGivesThePlainArchiveAtThatLevelWithTheSameEntries) {
  velmora_synth::TempDir dir;
  write_planned_dat(dir.path("portal.dat"), velmora_synth::portal_header(), mkdat::plan_portal(kSeed, 1u << 20));
  const std::vector<Input> inputs = {{"eor/portal", dir.path("portal.dat")}};
  reference_archive(dir.path("default.qpk"), inputs, nullptr);
  const ArchiveContents at_default = read_archive(dir.path("default.qpk"));
  std::uint64_t previous_size = 0;
  for (const char* level : {"1", "3", "19"}) {
    const std::string archive = fmt::format("level-{}.qpk", level);
    const ProgramResult r = run_dat2qpk({{"--level", level, "portal.dat", archive}, dir.root(), {{"DAT2QPK_THREADS", "2"}}});
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes expected =
        reference_archive(dir.path(fmt::format("plain-{}.qpk", level)), inputs, nullptr, {.level = std::stoi(level)});
    EXPECT_TRUE(read_bytes(dir.path(archive)) == expected) << "level " << level;
    const ArchiveContents contents = read_archive(dir.path(archive));
    ASSERT_EQ(contents.size(), at_default.size());
    for (const auto& [key, entry] : contents) EXPECT_EQ(entry.data, at_default.at(key).data) << "level " << level;
    if (previous_size != 0) {
      EXPECT_LT(expected.size(), previous_size) << "level " << level;
    }
    previous_size = expected.size();
  }
  EXPECT_TRUE(read_bytes(dir.path("level-3.qpk")) == read_bytes(dir.path("default.qpk")));
}

// --checksum changes how entries are stored and nothing else: the program's archive is the plain
// one written with checksums, every entry in it a frame that carries one (those zstd cannot
// shrink included), and every entry reads back as without the option.
TEST(ReferenceArchive, ChecksumGivesThePlainArchiveWithEveryEntryAChecksummedFrame) {
  velmora_synth::TempDir dir;
  write_planned_dat(dir.path("portal.dat"), velmora_synth::portal_header(), mkdat::plan_portal(kSeed, 1u << 20));
  const std::vector<Input> inputs = {{"eor/portal", dir.path("portal.dat")}};
  const ProgramResult r = run_dat2qpk({{"--checksum", "portal.dat", "checksum.qpk"}, dir.root(), {{"DAT2QPK_THREADS", "2"}}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_bytes(dir.path("checksum.qpk")) ==
              reference_archive(dir.path("plain-checksum.qpk"), inputs, nullptr, {.checksum = true}));

  const auto reader = velmora_dat::archive::QpkReader::open(dir.path("checksum.qpk")).value();
  const velmora_dat::archive::QpkVerification verification = reader.verify();
  EXPECT_TRUE(verification.problems.empty());
  EXPECT_EQ(verification.checksummed, reader.entries().size());
  EXPECT_TRUE(std::any_of(reader.entries().begin(), reader.entries().end(),
                          [](const auto& e) { return e.stored_size >= e.size; }))
      << "some entry should be one zstd cannot shrink";

  reference_archive(dir.path("plain.qpk"), inputs, nullptr);
  const ArchiveContents plain = read_archive(dir.path("plain.qpk"));
  const ArchiveContents checksummed = read_archive(dir.path("checksum.qpk"));
  ASSERT_EQ(checksummed.size(), plain.size());
  for (const auto& [key, entry] : checksummed) {
    EXPECT_EQ(entry.data, plain.at(key).data) << key.first << ":" << key.second;
    EXPECT_EQ(entry.flags, plain.at(key).flags | velmora_dat::archive::kFlagCompressed);
  }
}

}  // namespace
}  // namespace velmora_tools::testing
