// dat2qpk --reuse OLD end to end: whatever OLD is (the pack of the DATs before a patch, one
// written at another level, the output itself, a damaged file), the archive is byte for byte the
// one a run without the option writes from the same inputs. What OLD gives is counted in process,
// through ReuseSource asked as the driver asks it; the runs are checked for their archives and
// their warnings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include <fmt/format.h>

#include "dat2qpk/reuse.hpp"
#include "program.hpp"
#include "velmora/dat/archive/reader.hpp"
#include "velmora/synth/temp_dir.hpp"

namespace velmora_tools::testing {
namespace {

using velmora_dat::archive::QpkEntry;
using velmora_dat::archive::QpkReader;
using velmora_common::binary::Bytes;
using velmora_test::read_bytes;
using velmora_test::write_bytes;
using ::testing::HasSubstr;
using ::testing::Not;

// What OLD gives a run whose stored bytes are those of `fresh`, the archive a run without the
// option writes: ReuseSource is asked for every entry the run keeps, as the driver asks it, and
// each payload it gives must be the fresh archive's stored bytes. `frames` is check_frames'
// verdict.
struct Reused {
  std::size_t reused = 0, of = 0;
  velmora_cli::Result<void> frames;
};

Reused reuse_through_library(const std::filesystem::path& old, const std::filesystem::path& fresh_path,
                             velmora_dat::archive::FrameOptions frame = {}) {
  auto fresh = QpkReader::open(fresh_path.string());
  EXPECT_TRUE(fresh) << fresh_path;
  if (!fresh) return {};
  dat2qpk::ReuseSource source(old, frame);
  Reused counts{0, 0, source.check_frames([&](std::string_view ns, std::uint32_t id) -> std::optional<Bytes> {
                  const QpkEntry* entry = fresh->find(ns, id);
                  if (entry == nullptr) return std::nullopt;
                  auto bytes = fresh->read(*entry);
                  return bytes ? std::optional(std::move(*bytes)) : std::nullopt;
                })};
  for (const QpkEntry& entry : fresh->entries()) {
    if (entry.ns.label() == "velmora/core") continue;  // the derived asset is never copied
    ++counts.of;
    const auto payload = source.payload_for(entry.ns.label(), entry.id, fresh->read(entry).value());
    if (!payload) continue;
    ++counts.reused;
    EXPECT_EQ(payload->compressed(), entry.compressed()) << entry.ns.label() << " " << entry.id;
    EXPECT_EQ(payload->bytes(), fresh->read_stored(entry).value()) << entry.ns.label() << " " << entry.id;
  }
  EXPECT_EQ(source.reused(), counts.reused);
  return counts;
}

// Warnings about the earlier archive; a pruned run also says which resources it could not strip.
std::size_t warnings_in(const std::string& err) {
  std::size_t count = 0;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("Warning: ") && line.find("could not be stripped") == std::string::npos) ++count;
  return count;
}

// A small mkdat portal and cell DAT pair and its patched twins, shared by every test: making
// them is most of the suite's time.
class ReuseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new velmora_synth::TempDir();
    for (const char* share : {"0", "1", "100"}) make_pair(std::string("p") + share, {"--patch", share});
    make_pair("base", {});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static void make_pair(const std::string& name, std::vector<std::string> patch) {
    std::vector<std::string> args{"--seed", "7", "--scale", "4"};
    args.insert(args.end(), patch.begin(), patch.end());
    args.push_back(dir_->path(name + "_portal.dat"));
    args.push_back(dir_->path(name + "_cell.dat"));
    const ProgramResult made = velmora_test::run_program("mkdat", args);
    ASSERT_EQ(made.status, 0) << made.err;
  }

  static std::filesystem::path path(const std::string& name) { return dir_->path(name); }

  static std::vector<std::string> inputs(const std::string& pair) {
    return {dir_->path(pair + "_portal.dat"), dir_->path(pair + "_cell.dat")};
  }

  // Converts `pair` into `output` (relative to the scratch folder, where the program runs).
  static ProgramResult convert(const std::string& pair, const std::string& output, std::vector<std::string> options,
                               const std::string& threads = "2") {
    std::vector<std::string> args = std::move(options);
    for (const std::string& input : inputs(pair)) args.push_back(input);
    args.push_back(output);
    std::filesystem::create_directories(path(output).parent_path());
    ProgramResult run = run_dat2qpk({.args = args, .cwd = dir_->root(), .env = {{"DAT2QPK_THREADS", threads}}});
    EXPECT_EQ(run.status, 0) << run.err;
    return run;
  }


  // The largest compressed entries of `archive` that `other` holds unchanged, largest first.
  static std::vector<QpkEntry> largest_unchanged(const std::filesystem::path& archive,
                                                 const std::filesystem::path& other, std::size_t count) {
    auto reader = QpkReader::open(archive.string());
    auto other_reader = QpkReader::open(other.string());
    EXPECT_TRUE(reader && other_reader);
    if (!reader || !other_reader) return {};
    std::vector<QpkEntry> compressed;
    for (const QpkEntry& entry : reader->entries()) {
      const QpkEntry* twin = other_reader->find(entry.ns.label(), entry.id);
      if (!entry.compressed() || twin == nullptr) continue;
      auto bytes = reader->read(entry);
      auto twin_bytes = other_reader->read(*twin);
      if (bytes && twin_bytes && *bytes == *twin_bytes) compressed.push_back(entry);
    }
    std::sort(compressed.begin(), compressed.end(), [](const QpkEntry& a, const QpkEntry& b) { return a.size > b.size; });
    if (compressed.size() > count) compressed.erase(compressed.begin() + static_cast<std::ptrdiff_t>(count), compressed.end());
    return compressed;
  }

  static inline velmora_synth::TempDir* dir_ = nullptr;
};

TEST_F(ReuseTest, GivesTheFreshArchiveForFullAndPrunedWhateverShareChanged) {
  for (const std::string profile : {"full", "pruned"}) {
    const std::string old = profile + "/old.qpk";
    convert("base", old, {"--profile", profile});
    for (const std::string share : {"0", "1", "100"}) {
      SCOPED_TRACE(profile + ", " + share + " % changed");
      const std::string pair = "p" + share;
      const std::string fresh_output = profile + "/fresh" + share + ".qpk";
      const std::string reused_output = profile + "/reused" + share + ".qpk";
      const ProgramResult fresh = convert(pair, fresh_output, {"--profile", profile});
      ProgramResult reused = convert(pair, reused_output, {"--profile", profile, "--reuse", old});
      EXPECT_EQ(read_bytes(path(reused_output)), read_bytes(path(fresh_output)));
      // Standard output is not touched by the option: it differs only in the output's name.
      const std::size_t named = reused.out.find(reused_output);
      ASSERT_NE(named, std::string::npos);
      EXPECT_EQ(reused.out.replace(named, reused_output.size(), fresh_output), fresh.out);
      EXPECT_EQ(warnings_in(reused.err), 0u) << reused.err;
      const Reused counts = reuse_through_library(path(old), path(fresh_output));
      EXPECT_TRUE(counts.frames);
      EXPECT_GT(counts.of, 500u);
      // The copying runs on the worker pool: one thread gives the same archive.
      if (share == "1") {
        convert(pair, profile + "/reused1t.qpk", {"--profile", profile, "--reuse", old}, "1");
        EXPECT_EQ(read_bytes(path(profile + "/reused1t.qpk")), read_bytes(path(fresh_output)));
      }
      if (share == "0") {
        EXPECT_EQ(counts.reused, counts.of);
      } else if (share == "1") {
        EXPECT_TRUE(counts.reused > counts.of * 9 / 10 && counts.reused < counts.of) << counts.reused;
      } else {
        EXPECT_EQ(counts.reused, 0u);
      }
    }
  }
}

TEST_F(ReuseTest, OldWrittenAtAnotherLevelWarnsAndIsNotCopied) {
  convert("p1", "level/fresh.qpk", {});
  for (const std::string level : {"1", "9"}) {
    SCOPED_TRACE("old at level " + level);
    convert("base", "level/old" + level + ".qpk", {"--level", level});
    const ProgramResult reused = convert("p1", "level/reused" + level + ".qpk", {"--reuse", "level/old" + level + ".qpk"});
    EXPECT_EQ(read_bytes(path("level/reused" + level + ".qpk")), read_bytes(path("level/fresh.qpk")));
    EXPECT_THAT(reused.err, HasSubstr("was compressed otherwise than this run compresses"));
    EXPECT_EQ(warnings_in(reused.err), 1u) << reused.err;
    const Reused counts = reuse_through_library(path("level/old" + level + ".qpk"), path("level/fresh.qpk"));
    ASSERT_FALSE(counts.frames);
    EXPECT_THAT(counts.frames.error().message(), HasSubstr("was compressed otherwise than this run compresses"));
    EXPECT_EQ(counts.reused, 0u);
  }
  // The same level the other way round: OLD at 9 serves a level-9 run.
  convert("p1", "level/fresh9.qpk", {"--level", "9"});
  const ProgramResult nine = convert("p1", "level/reused9b.qpk", {"--level", "9", "--reuse", "level/old9.qpk"});
  EXPECT_EQ(read_bytes(path("level/reused9b.qpk")), read_bytes(path("level/fresh9.qpk")));
  EXPECT_EQ(warnings_in(nine.err), 0u) << nine.err;
  EXPECT_GT(reuse_through_library(path("level/old9.qpk"), path("level/fresh9.qpk"), {.level = 9}).reused, 0u);
}

// The run says how many entries it copied, in a line of its own: as many as OLD gives in process.
TEST_F(ReuseTest, OldMayBeTheOutputItself) {
  convert("p1", "self/fresh/out.qpk", {});
  convert("base", "self/out.qpk", {});
  const Reused counts = reuse_through_library(path("self/out.qpk"), path("self/fresh/out.qpk"));
  ASSERT_GT(counts.reused, 0u);
  const ProgramResult reused = convert("p1", "self/out.qpk", {"--reuse", "self/out.qpk"});
  EXPECT_EQ(read_bytes(path("self/out.qpk")), read_bytes(path("self/fresh/out.qpk")));
  const std::string line = fmt::format("Reused {} of {} entries from \"self/out.qpk\"\n", counts.reused, counts.of);
  EXPECT_THAT(reused.err, HasSubstr(line));
  EXPECT_EQ(reused.err.find("Reused "), reused.err.rfind("Reused ")) << reused.err;
  EXPECT_EQ(warnings_in(reused.err), 0u) << reused.err;
  EXPECT_EQ(velmora_test::names_under(path("self")), (std::set<std::string>{"fresh", "fresh/out.qpk", "out.qpk"}));
}

struct StoredForm {
  std::vector<std::string> options;   // dat2qpk's options that shape stored bytes
  velmora_dat::archive::FrameOptions frame;  // the same, as the library takes them
  std::string name;
};

// OLD written with and without --checksum, at the run's level or another, for a run with and
// without it. Each run's archive is the fresh one; OLD serves only when it was written exactly
// as this run writes. Through the library each payload OLD gives is compared with the fresh
// archive's entry.
TEST_F(ReuseTest, CopiesOnlyWhatAFreshRunStoresUnderEveryChecksumAndLevel) {
  const std::vector<StoredForm> forms{
      {{}, {}, "plain"},
      {{"--checksum"}, {.checksum = true}, "checksum"},
      {{"--level", "9"}, {.level = 9}, "plain9"},
      {{"--checksum", "--level", "9"}, {.level = 9, .checksum = true}, "checksum9"},
  };
  for (const StoredForm& form : forms) {
    convert("base", "forms/old_" + form.name + ".qpk", form.options);
    convert("p1", "forms/fresh_" + form.name + ".qpk", form.options);
  }
  for (const StoredForm& run : forms) {
    for (const StoredForm& old : forms) {
      SCOPED_TRACE("OLD " + old.name + ", run " + run.name);
      const std::filesystem::path old_path = path("forms/old_" + old.name + ".qpk");
      const std::filesystem::path fresh_path = path("forms/fresh_" + run.name + ".qpk");
      std::vector<std::string> options = run.options;
      options.insert(options.end(), {"--reuse", old_path.string()});
      const ProgramResult reused = convert("p1", "forms/reused.qpk", options);
      EXPECT_EQ(read_bytes(path("forms/reused.qpk")), read_bytes(fresh_path));

      const Reused counts = reuse_through_library(old_path, fresh_path, run.frame);
      const std::size_t copied = counts.reused, entries = counts.of;
      if (run.name == old.name) {
        EXPECT_TRUE(counts.frames);
        EXPECT_TRUE(copied > entries * 9 / 10 && copied < entries) << copied << " of " << entries;
        EXPECT_EQ(warnings_in(reused.err), 0u) << reused.err;
      } else {
        EXPECT_FALSE(counts.frames);
        EXPECT_EQ(copied, 0u);
        EXPECT_THAT(reused.err, HasSubstr("was compressed otherwise than this run compresses"));
      }
      // With checksums every entry is a frame, small ones too.
      if (run.frame.checksum) {
        const auto fresh = QpkReader::open(fresh_path.string()).value();
        EXPECT_TRUE(std::all_of(fresh.entries().begin(), fresh.entries().end(),
                                [](const QpkEntry& entry) { return entry.compressed(); }));
      }
    }
  }
}

// Each case damages a copy of the pack of the unpatched DATs; the run converts the 1 % twin.
TEST_F(ReuseTest, DamagedOldWarnsOnceAndNeverChangesTheArchive) {
  convert("p1", "damaged/fresh.qpk", {});
  convert("base", "damaged/old.qpk", {});
  const velmora_common::binary::Bytes old = read_bytes(path("damaged/old.qpk"));
  const std::vector<QpkEntry> largest = largest_unchanged(path("damaged/old.qpk"), path("damaged/fresh.qpk"), 3);
  ASSERT_EQ(largest.size(), 3u);
  struct Case {
    std::string name;
    std::function<void(velmora_common::binary::Bytes&)> damage;
    std::string warning;  // empty: a warning may or may not come, the archive is what counts
    bool copies;          // some entries are still copied
  };
  const std::vector<Case> cases{
      {"truncated", [](auto& bytes) { bytes.resize(bytes.size() / 2); }, "cannot reuse", false},
      {"cut inside its entry table", [](auto& bytes) { bytes.resize(bytes.size() - 30); }, "cannot reuse", false},
      {"not an archive", [](auto& bytes) { bytes.assign(100, 0x5A); }, "cannot reuse", false},
      {"frame magic flipped in two entries",
       [&](auto& bytes) {
         bytes[largest[0].offset] ^= 0xFF;
         bytes[largest[1].offset] ^= 0xFF;
       },
       "is damaged", true},
      {"a byte flipped inside a frame",
       [&](auto& bytes) { bytes[largest[2].offset + largest[2].stored_size / 2] ^= 0xFF; }, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velmora_common::binary::Bytes damaged = old;
    c.damage(damaged);
    write_bytes(path("damaged/bad.qpk"), damaged);
    const ProgramResult reused = convert("p1", "damaged/reused.qpk", {"--reuse", "damaged/bad.qpk"});
    EXPECT_EQ(read_bytes(path("damaged/reused.qpk")), read_bytes(path("damaged/fresh.qpk")));
    if (!c.warning.empty()) {
      EXPECT_THAT(reused.err, HasSubstr(c.warning));
      EXPECT_EQ(warnings_in(reused.err), 1u) << reused.err;
    }
    EXPECT_EQ(reuse_through_library(path("damaged/bad.qpk"), path("damaged/fresh.qpk")).reused > 0, c.copies);
    EXPECT_EQ(read_bytes(path("damaged/bad.qpk")), damaged);  // OLD is only read
  }
  const ProgramResult missing = convert("p1", "damaged/reused.qpk", {"--reuse", "damaged/none.qpk"});
  EXPECT_EQ(read_bytes(path("damaged/reused.qpk")), read_bytes(path("damaged/fresh.qpk")));
  EXPECT_THAT(missing.err, HasSubstr("cannot reuse"));
  EXPECT_THAT(missing.err, Not(HasSubstr("Error")));
}

}  // namespace
}  // namespace velmora_tools::testing
