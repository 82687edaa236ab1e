// End to end: DATs made with the builder, converted by the built program, the archive read back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "fixtures.hpp"
#include "program.hpp"
#include "velmora/synth/builder.hpp"
#include "velmora/synth/temp_dir.hpp"

namespace velmora_tools::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using velmora_synth::cell_header;
using velmora_synth::portal_header;

constexpr const char* kBanner = "🎨 velmora-tools: starting the glow-up...\n";
constexpr const char* kComplete = "✨ Glow-up complete!\n";
constexpr std::uint8_t kPrunedFlag = 0x04;
// The derived motion-kinematics asset has its own tests; these compare the DAT entries only.
constexpr const char* kDerivedNamespace = "velmora/core";

// Resources that the strip step would re-encode are given a few bytes that no codec can
// decode, so every profile stores them as read.
Bytes undecodable() { return Bytes{0x01, 0x02, 0x03}; }

std::vector<FileData> portal_files() {
  return {
      {0x01000001, undecodable()},                     // GfxObj
      {0x0D000001, undecodable()},                     // indoor cell (13)
      {0x06000001, sample_bytes(1, 2000, true), true},  // type 6, LRS-compressed in the DAT
      {0x0A000001, {}},                                // type 10, empty
      {0x0E000002, sample_bytes(2, 100, false)},       // type 14, the micro set ...
      {0x0E000007, sample_bytes(3, 100, false)},
      {0x0E000004, sample_bytes(4, 100, true)},
      {0x0E000003, sample_bytes(5, 100, false)},  // ... and one outside it
      {0x7FFFFFFF, sample_bytes(6, 50, false)},   // type 0
      {0x80000000, sample_bytes(7, 50, false)},   // type 0
      {0xFFFF0001, sample_bytes(8, 50, false)},   // reserved id
  };
}

std::vector<FileData> cell_files() {
  return {
      {0xA9B4FFFF, sample_bytes(10, 300, true)},   // landblock records of the boot landblock
      {0xA9B4FFFE, sample_bytes(11, 300, false)},
      {0xA9B40100, undecodable()},                 // one of its indoor cells
      {0xA8B3FFFF, sample_bytes(12, 300, true)},   // corner neighbours
      {0xAAB5FFFE, sample_bytes(13, 300, false)},
      {0x1234FFFF, sample_bytes(14, 300, true)},   // far away
      {0x12340001, undecodable()},
      {0xA9B40000, sample_bytes(15, 10, false)},   // type 0
  };
}

// A portal-kind DAT under its own namespace, so the setup model and motion table go through
// entry processing without being picked up by the kinematics derivation.
std::vector<FileData> model_files() {
  return {{0x02000001, undecodable()}, {0x09000001, sample_bytes(20, 100, false)}};
}

// The type each file must be stored with, from the classification rule: in a portal DAT the
// id's top byte (unlisted prefixes give 0), in a cell DAT its low 16 bits (0xFFFF landblock
// 254, 0xFFFE landblock info 255, 1 to 0xFFFD indoor cell 253, 0 gives 0), and 0xFE01 for
// the id 0xFFFF0001 in any DAT.
const std::map<ArchiveKey, std::uint32_t> kExpectedTypes = {
    {{"eor/portal", 0x01000001}, 1},       {{"eor/portal", 0x0D000001}, 13},     {{"eor/portal", 0x06000001}, 6},
    {{"eor/portal", 0x0A000001}, 10},      {{"eor/portal", 0x0E000002}, 14},     {{"eor/portal", 0x0E000007}, 14},
    {{"eor/portal", 0x0E000004}, 14},      {{"eor/portal", 0x0E000003}, 14},     {{"eor/portal", 0x7FFFFFFF}, 0},
    {{"eor/portal", 0x80000000}, 0},       {{"eor/portal", 0xFFFF0001}, 0xFE01}, {{"eor/cell", 0xA9B4FFFF}, 254},
    {{"eor/cell", 0xA9B4FFFE}, 255},       {{"eor/cell", 0xA9B40100}, 253},      {{"eor/cell", 0xA8B3FFFF}, 254},
    {{"eor/cell", 0xAAB5FFFE}, 255},       {{"eor/cell", 0x1234FFFF}, 254},      {{"eor/cell", 0x12340001}, 253},
    {{"eor/cell", 0xA9B40000}, 0},         {{"test/models", 0x02000001}, 2},     {{"test/models", 0x09000001}, 9},
};

class Conversion : public ::testing::Test {
 protected:
  void SetUp() override {
    write_dat(dir_.path("client_portal.dat"), portal_header(), portal_files());
    write_dat(dir_.path("client_cell_1.dat"), cell_header(), cell_files());
    write_dat(dir_.path("models.dat"), portal_header(), model_files());
  }

  ProgramResult convert(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    return run_dat2qpk({std::move(args), dir_.root(), std::move(env)});
  }

  // Every file written into the three inputs, by (namespace, id).
  static std::map<ArchiveKey, Bytes> all_files() {
    std::map<ArchiveKey, Bytes> files;
    const auto add = [&](const std::string& ns, const std::vector<FileData>& list) {
      for (const FileData& file : list) files[{ns, file.id}] = file.data;
    };
    add("eor/portal", portal_files());
    add("eor/cell", cell_files());
    add("test/models", model_files());
    return files;
  }

  // The archive holds exactly `keys` of the inputs' files, each byte-identical, with its type
  // and without the pruned mark.
  void expect_archive_holds(const std::string& archive, const std::set<ArchiveKey>& keys) {
    ArchiveContents stored = read_archive(dir_.path(archive));
    std::erase_if(stored, [](const auto& item) { return item.first.first == kDerivedNamespace; });
    const std::map<ArchiveKey, Bytes> files = all_files();
    std::set<ArchiveKey> stored_keys;
    for (const auto& [key, entry] : stored) stored_keys.insert(key);
    EXPECT_EQ(stored_keys, keys) << archive;
    for (const auto& [key, entry] : stored) {
      ASSERT_TRUE(files.count(key)) << key.first << ":" << key.second;
      EXPECT_EQ(entry.data, files.at(key)) << key.first << ":" << std::hex << key.second;
      EXPECT_EQ(entry.file_type, kExpectedTypes.at(key)) << key.first << ":" << std::hex << key.second;
      EXPECT_EQ(entry.flags & kPrunedFlag, 0) << key.first << ":" << std::hex << key.second;
    }
  }

  velmora_synth::TempDir dir_;
};

std::set<ArchiveKey> keys_of(const std::string& ns, std::initializer_list<std::uint32_t> ids) {
  std::set<ArchiveKey> keys;
  for (std::uint32_t id : ids) keys.insert({ns, id});
  return keys;
}

std::set<ArchiveKey> operator+(std::set<ArchiveKey> a, const std::set<ArchiveKey>& b) {
  a.insert(b.begin(), b.end());
  return a;
}

const std::vector<std::string> kThreeInputs = {"client_portal.dat", "client_cell_1.dat", "test/models=models.dat"};

std::vector<std::string> args_with(std::vector<std::string> options, const std::string& output) {
  options.insert(options.end(), kThreeInputs.begin(), kThreeInputs.end());
  options.push_back(output);
  return options;
}

TEST_F(Conversion, FullProfileStoresEveryFileByteForByte) {
  const ProgramResult r = convert(args_with({}, "out/nested/full.qpk"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kBanner) +
                       "Opening \"client_portal.dat\"...\n"
                       "Using namespace 'eor/portal' for \"client_portal.dat\" (magic=0x00005442, block_size=1024, "
                       "dataset=1)\n"
                       "Opening \"client_cell_1.dat\"...\n"
                       "Using namespace 'eor/cell' for \"client_cell_1.dat\" (magic=0x00005442, block_size=256, "
                       "dataset=2)\n"
                       "Opening \"models.dat\"...\n"
                       "Using namespace 'test/models' for \"models.dat\" (magic=0x00005442, block_size=1024, "
                       "dataset=1)\n"
                       "Packing 3 DAT input(s) into \"out/nested/full.qpk\"\n" +
                       kComplete);
  EXPECT_EQ(r.err, "Done! Kept 21/21 files (Pruned 0, Profile Full)\n");
  std::set<ArchiveKey> every;
  for (const auto& [key, entry] : all_files()) every.insert(key);
  expect_archive_holds("out/nested/full.qpk", every);
}

TEST_F(Conversion, ProfilesKeepWhatTheirManifestsSelect) {
  const auto micro = keys_of("eor/portal", {0x0E000002, 0x0E000007, 0x0E000004});
  const auto boot_cells = keys_of("eor/cell", {0xA9B4FFFF, 0xA9B4FFFE, 0xA8B3FFFF, 0xAAB5FFFE});
  struct Case {
    std::vector<std::string> options;
    std::set<ArchiveKey> keys;
    const char* err;
  };
  const Case cases[] = {
      {{"--profile", "pruned"},
       keys_of("eor/portal", {0x01000001, 0x0D000001, 0x0A000001, 0x0E000002, 0x0E000007, 0x0E000004, 0x0E000003}) +
           keys_of("eor/cell",
                   {0xA9B4FFFF, 0xA9B4FFFE, 0xA9B40100, 0xA8B3FFFF, 0xAAB5FFFE, 0x1234FFFF, 0x12340001}) +
           keys_of("test/models", {0x02000001}),
       "Done! Kept 15/21 files (Pruned 0, Profile Pruned)\n"
       "Warning: 5 resource(s) could not be stripped and were stored as read; run with DAT2QPK_LOG=warn to list "
       "them\n"},
      {{"--profile", "micro"}, micro, "Done! Kept 3/21 files (Pruned 0, Profile Micro)\n"},
      {{"--profile", "boot"}, micro + boot_cells, "Done! Kept 7/21 files (Pruned 0, Profile Boot)\n"},
      // Only the low 16 bits of the landblock count.
      {{"--profile", "boot", "--boot-landblock", "0x7A9B4"}, micro + boot_cells,
       "Done! Kept 7/21 files (Pruned 0, Profile Boot)\n"},
      {{"--boot-landblock", "1234", "--profile=boot"}, micro + keys_of("eor/cell", {0x1234FFFF}),
       "Done! Kept 4/21 files (Pruned 0, Profile Boot)\n"},
      // The landblock is ignored by the other profiles.
      {{"--profile", "micro", "--boot-landblock", "1234"}, micro, "Done! Kept 3/21 files (Pruned 0, Profile Micro)\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string archive = "profile" + std::to_string(n++) + ".qpk";
    const ProgramResult r = convert(args_with(c.options, archive));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(kComplete));
    EXPECT_EQ(r.err, c.err) << archive;
    expect_archive_holds(archive, c.keys);
  }
}

TEST_F(Conversion, ArchivesAreByteIdenticalWhateverTheThreadCount) {
  // More than two batches, ids on both sides of the sign bit, sizes and compressibility mixed.
  std::vector<FileData> files;
  for (std::uint32_t i = 0; i < 700; ++i) {
    const std::uint32_t id = (i % 2 == 0 ? 0x0E000000u : 0x80000000u) + i * 7919u;
    files.push_back({id, sample_bytes(i, 10 + (i * 37) % 3000, i % 3 != 0), i % 5 == 0});
  }
  write_dat(dir_.path("bulk.dat"), portal_header(), files);
  for (const char* profile : {"full", "pruned"}) {
    Bytes first;
    for (const char* threads : {"1", "2", "8"}) {
      const std::string archive = std::string(profile) + "-" + threads + ".qpk";
      const ProgramResult r = convert({"--profile", profile, "bulk.dat", "client_cell_1.dat", archive},
                                      {{"DAT2QPK_THREADS", threads}});
      ASSERT_EQ(r.status, 0) << r.err;
      const Bytes bytes = read_bytes(dir_.path(archive));
      ASSERT_FALSE(bytes.empty());
      if (first.empty()) first = bytes;
      EXPECT_EQ(bytes, first) << archive << " differs from the single-threaded archive";
    }
  }
}

TEST_F(Conversion, EntriesOfEachInputAreAddedInAscendingUnsignedIdOrder) {
  std::vector<FileData> files;
  for (std::uint32_t i = 0; i < 257; ++i) files.push_back({0xFFFFFF00u - i * 0x00800000u, sample_bytes(i, 20, false)});
  write_dat(dir_.path("order.dat"), portal_header(), files);
  ASSERT_EQ(convert({"order.dat", "client_cell_1.dat", "order.qpk"}).status, 0);
  const ArchiveContents stored = read_archive(dir_.path("order.qpk"));
  // Every file of both inputs, plus the kinematics asset derived from the portal input.
  ASSERT_EQ(stored.size(), 257u + cell_files().size() + 1);
  ASSERT_EQ(stored.count({"velmora/core", 0x4D4F544B}), 1u);
  // Payloads lie in the order they were added: by input, then by id as an unsigned number.
  std::uint64_t last_portal = 0, first_cell = UINT64_MAX;
  for (const auto& [key, entry] : stored) {
    if (key.first == "velmora/core") continue;
    if (key.first == "eor/cell") {
      first_cell = std::min(first_cell, entry.offset);
      continue;
    }
    EXPECT_GT(entry.offset, last_portal) << std::hex << key.second;
    last_portal = entry.offset;
  }
  EXPECT_LT(last_portal, first_cell);
}

TEST_F(Conversion, UnreadableFilesAreSkippedWithAWarningOnlyWhenWarningsAreOn) {
  std::vector<FileData> files = {{0x01000001, sample_bytes(1, 3000, false)},
                                 {0x06000002, sample_bytes(2, 3000, false)},
                                 {0x0E000002, sample_bytes(3, 100, false)}};
  write_dat_with_broken_chain(dir_.path("broken.dat"), portal_header(), files, 0x06000002);
  const char* warning =
      " velmora_tools::dat2qpk] Failed to read file 0x06000002 from DAT: IO error: failed to fill whole buffer\n";

  // Without warnings one line still says that something was left out, and how to see what.
  ProgramResult quiet = convert({"broken.dat", "quiet.qpk"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err,
            "Done! Kept 2/3 files (Pruned 0, Profile Full)\n"
            "Warning: 1 file(s) could not be read and were skipped; run with DAT2QPK_LOG=warn to list them\n");

  ProgramResult loud = convert({"broken.dat", "loud.qpk"}, {{"DAT2QPK_LOG", "warn"}});
  EXPECT_EQ(loud.status, 0);
  EXPECT_THAT(loud.err, HasSubstr(warning));
  EXPECT_THAT(loud.err, HasSubstr("warning"));
  EXPECT_THAT(loud.err, HasSubstr("Done! Kept 2/3 files (Pruned 0, Profile Full)\n"));
  const ArchiveContents stored = read_archive(dir_.path("loud.qpk"));
  EXPECT_EQ(stored.count({"eor/portal", 0x06000002}), 0u);
  EXPECT_EQ(stored.count({"eor/portal", 0x01000001}), 1u);
  EXPECT_EQ(stored.count({"eor/portal", 0x0E000002}), 1u);

  // Per-target directives: this target at warn, everything else at the default.
  ProgramResult targeted = convert({"broken.dat", "targeted.qpk"}, {{"DAT2QPK_LOG", "velmora_tools::dat2qpk=warn"}});
  EXPECT_THAT(targeted.err, HasSubstr(warning));
  ProgramResult other = convert({"broken.dat", "other.qpk"}, {{"DAT2QPK_LOG", "velmora_dat::archive=warn"}});
  EXPECT_THAT(other.err, Not(HasSubstr("Failed to read")));

  // A file the manifest drops is never read, so its broken chain goes unnoticed. (The graphics
  // object of sample bytes cannot be stripped, which is said.)
  ProgramResult pruned = convert({"--profile", "pruned", "broken.dat", "pruned.qpk"}, {{"DAT2QPK_LOG", "warn"}});
  EXPECT_EQ(pruned.status, 0);
  EXPECT_THAT(pruned.err, Not(HasSubstr("Failed to read")));
  EXPECT_THAT(pruned.err, HasSubstr("] Failed to strip file 0x01000001, stored as read: cannot decode: "));
  EXPECT_THAT(pruned.err, EndsWith("Done! Kept 2/3 files (Pruned 0, Profile Pruned)\n"
                                   "Warning: 1 resource(s) could not be stripped and were stored as read; run with "
                                   "DAT2QPK_LOG=warn to list them\n"));
}

TEST_F(Conversion, TwoInputsWithOneNamespaceStopTheRunAfterOpeningTheSecond) {
  write_dat(dir_.path("client_cell_2.dat"), cell_header(), cell_files());
  const ProgramResult r = convert({"client_cell_1.dat", "client_cell_2.dat", "dup.qpk"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, std::string(kBanner) +
                       "Opening \"client_cell_1.dat\"...\n"
                       "Using namespace 'eor/cell' for \"client_cell_1.dat\" (magic=0x00005442, block_size=256, "
                       "dataset=2)\n"
                       "Opening \"client_cell_2.dat\"...\n");
  EXPECT_EQ(r.err, "Error: Validation(\"duplicate namespace 'eor/cell' in dat2qpk inputs\")\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.path("dup.qpk")));
}

TEST_F(Conversion, OneFileUnderTwoExplicitNamespacesIsStoredTwice) {
  const ProgramResult r = convert({"a=models.dat", "b=models.dat", "twice.qpk"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Done! Kept 4/4 files (Pruned 0, Profile Full)\n");
  const ArchiveContents stored = read_archive(dir_.path("twice.qpk"));
  EXPECT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored.at({"a", 0x09000001}).data, stored.at({"b", 0x09000001}).data);
}

TEST_F(Conversion, OverlongExplicitNamespaceFailsBeforeItsNamespaceLine) {
  const std::string label(33, 'n');
  const ProgramResult r = convert({label + "=models.dat", "long.qpk"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, std::string(kBanner) + "Opening \"models.dat\"...\n");
  EXPECT_EQ(r.err, "Error: Validation(\"Invalid namespace: namespace label '" + label + "' exceeds 32 bytes\")\n");
}

TEST_F(Conversion, UnwritableOutputIsAQpkWriteError) {
  std::filesystem::create_directory(dir_.path("taken.qpk"));
  const ProgramResult r = convert({"models.dat", "taken.qpk"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("Packing 1 DAT input(s) into \"taken.qpk\"\n"));
  EXPECT_THAT(r.out, Not(HasSubstr(kComplete)));
  EXPECT_EQ(r.err, "Error: QpkWrite(\"taken.qpk\", \"IO error: Is a directory\")\n");
}

TEST_F(Conversion, EmptyDirectoriesConvertToAnEmptyArchive) {
  write_dat(dir_.path("empty_cell.dat"), cell_header(), {});
  const ProgramResult r = convert({"--profile", "pruned", "empty_cell.dat", "empty.qpk"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Done! Kept 0/0 files (Pruned 0, Profile Pruned)\n");
  EXPECT_TRUE(read_archive(dir_.path("empty.qpk")).empty());
}

TEST_F(Conversion, InputsStayUntouchedAndOnlyTheOutputIsCreated) {
  const Bytes portal = read_bytes(dir_.path("client_portal.dat"));
  const Bytes cell = read_bytes(dir_.path("client_cell_1.dat"));
  ASSERT_EQ(convert({"client_portal.dat", "client_cell_1.dat", "deep/er/out.qpk"}).status, 0);
  EXPECT_EQ(read_bytes(dir_.path("client_portal.dat")), portal);
  EXPECT_EQ(read_bytes(dir_.path("client_cell_1.dat")), cell);
  std::set<std::string> created;
  for (const auto& item : std::filesystem::recursive_directory_iterator(dir_.root()))
    created.insert(std::filesystem::relative(item.path(), dir_.root()).string());
  EXPECT_EQ(created, (std::set<std::string>{"client_portal.dat", "client_cell_1.dat", "models.dat", "deep", "deep/er",
                                            "deep/er/out.qpk"}));
}

// A FIFO would hold a blocking open for ever and /dev/zero reads without end; sockets and
// folders are no DATs either. Each is refused before anything is written.
TEST_F(Conversion, InputsThatAreNotRegularFilesAreRefusedAtOnce) {
  // Each input goes between models.dat and the output.
  for (const auto& [kind, path, args, r] :
       velmora_test::run_with_not_regular_inputs("dat2qpk", {{"models.dat", "out.qpk"}}, dir_.root())) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, fmt::format("Error: DatOpen(\"{0}\", \"Failed to open file at {0}: not a regular file but {1}\")\n",
                                 path, kind));
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.path("out.qpk")));
}

// Any header is accepted, but one without the DAT magic is worth a word.
TEST_F(Conversion, AnInputWithoutTheDatMagicIsConvertedWithAWarning) {
  velmora_dat::DatHeader header = portal_header();
  header.magic = 0x4D42;
  write_dat(dir_.path("other.dat"), header, model_files());
  const ProgramResult r = convert({"x=other.dat", "other.qpk"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "Warning: \"other.dat\" has magic 0x00004D42, not a DAT's 0x00005442; it is read as a DAT all the same\n"
            "Done! Kept 2/2 files (Pruned 0, Profile Full)\n");
  EXPECT_EQ(read_archive(dir_.path("other.qpk")).size(), 2u);
}

TEST_F(Conversion, OnATerminalTheBarIsDrawnAndEndsWithTheDoneMessage) {
  VELMORA_SKIP_WITH_WINDOWS_PROGRAMS(velmora_test::kNoTerminalUnderWine);
  for (const bool colour : {false, true}) {
    std::map<std::string, std::string> env;
    if (!colour) env["NO_COLOR"] = "1";
    const ProgramResult r = run_dat2qpk({{"client_portal.dat", "tty.qpk"}, dir_.root(), env, true});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string cells = colour ? "\x1b[36m" + std::string(40, '#') + "\x1b[0m" : std::string(40, '#');
    // The pseudo-terminal turns each line break into CR LF.
    EXPECT_THAT(r.err, HasSubstr("] [" + cells + "] 11/11 (0s) Done! Kept 11/11 files (Pruned 0, Profile Full)\r\n"));
    EXPECT_THAT(r.err, HasSubstr("\r\x1b[2K"));  // the line is erased before each redraw
    EXPECT_EQ(r.err.find("\x1b[3") != std::string::npos, colour);
  }
}

}  // namespace
}  // namespace velmora_tools::testing
