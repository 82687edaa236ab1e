// The qpk program end to end, on archives written by the library's writer and then, for the
// failure cases, damaged by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/files.hpp"
#include "support/run_program.hpp"
#include "velmora/dat/archive/writer.hpp"
#include "velmora/dat/archive/reader.hpp"
#include "velmora/synth/temp_dir.hpp"

namespace velmora_qpk_test {
namespace {

namespace fs = std::filesystem;
using velmora_common::binary::Bytes;
using velmora_dat::archive::QpkReader;
using velmora_test::read_bytes;
using velmora_test::write_bytes;
using velmora_dat::archive::QpkStreamWriter;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each value fills a run of 8 bytes and the values cycle 0..4: bytes 0-7 are 0, bytes 8-15 are 1,
// and byte 40 is 0 again. zstd shrinks this repetition, so entries built from it are stored
// compressed and ls shows a ratio below 1.
Bytes compressible(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i / 8) % 5);
  return b;
}

// A byte sequence zstd cannot shrink.
Bytes noise(std::size_t n) {
  Bytes b(n);
  // A fixed seed makes every run produce the same bytes, so the stored sizes of the noise entries
  // are the same each time.
  std::uint32_t x = 2463534242u;
  for (auto& byte : b) {
    // One xorshift step with shifts 13, 17 and 5. Only the low byte of the state is kept for each
    // output byte.
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    byte = static_cast<std::uint8_t>(x);
  }
  return b;
}

// Splits the program's output into lines and each line into whitespace-separated words. Columns
// are compared word by word, so padding does not matter. A field that contains a space splits into
// two words, as "(namespace total)" does in the stat rows.
std::vector<std::vector<std::string>> rows_of(const std::string& table) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    // An empty line gives an empty row rather than being skipped.
    rows.emplace_back(std::istream_iterator<std::string>(words), std::istream_iterator<std::string>());
  }
  return rows;
}

// One entry to hand to the writer. pruned is passed straight through, and ls shows it in FLAGS and
// JSON shows it as "pruned".
struct Sample {
  std::string ns;
  std::uint32_t id, type;
  Bytes data;
  bool pruned;
};

// Added out of order on purpose: the table lists them sorted.
const std::vector<Sample>& samples() {
  // Built once on first use, so every call returns the same vector. The lookup by id in the
  // checksum test depends on this. The empty entry 0xA9B40100 gives the case with zero size, and
  // type 0xFFFFFF01 checks that types print unsigned (4294967041).
  static const std::vector<Sample> list = {
      {"eor/portal", 0x01000001, 1, compressible(1000), true},
      {"eor/portal", 0x0A000002, 10, noise(64), false},
      {"eor/cell", 0xA9B4FFFF, 254, compressible(300), false},
      {"eor/cell", 0xA9B40100, 253, {}, false},
      {"velmora/core", 0x4D4F544B, 0xFFFFFF01, noise(16), false},
  };
  return list;
}

class QpkProgram : public ::testing::Test {
 protected:
  // Every test starts from a freshly written sample.qpk with all five samples. A fatal assertion
  // in write_archive fails SetUp, and the test body is then skipped.
  void SetUp() override { write_archive(archive_, samples()); }

  // Static and returning void, because ASSERT_* can only be used in a function that returns void.
  static void write_archive(const std::string& path, const std::vector<Sample>& list) {
    auto writer = QpkStreamWriter::create(path);
    ASSERT_TRUE(writer);
    for (const Sample& s : list) ASSERT_TRUE(writer->write_entry(s.ns, s.id, s.type, s.data, s.pruned));
    // finish consumes the writer and must come after the last entry. A writer dropped without
    // finish leaves the placeholder header that the unfinished-archive test checks.
    ASSERT_TRUE(std::move(*writer).finish());
  }

  // Reopens the archive on each call, so it sees whatever is on disk at that moment. It matches on
  // id alone, because all sample ids are distinct. It returns 0 when no entry has the id.
  std::uint32_t stored_size(std::uint32_t id) const {
    const QpkReader reader = QpkReader::open(archive_).value();
    for (const auto& e : reader.entries())
      if (e.id == id) return e.stored_size;
    return 0;
  }

  // Must stay declared before archive_: members are initialised in declaration order, and
  // archive_'s initialiser calls dir_.path.
  velmora_synth::TempDir dir_;
  std::string archive_ = dir_.path("sample.qpk");
};

// The expected rows are sorted by namespace and then by id, whatever the order of writing.
// Compressed sizes are read back rather than hard-coded. RATIO is stored/size to three places, and
// "-" when the size is 0. The noise entries are stored as they are, so STORED equals SIZE and
// RATIO is 1.000.
TEST_F(QpkProgram, LsListsEveryEntryInTableOrder) {
  const Outcome run = run_program("qpk", {"ls", archive_});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string portal_stored = std::to_string(stored_size(0x01000001));
  const std::string cell_stored = std::to_string(stored_size(0xA9B4FFFF));
  using Row = std::vector<std::string>;
  EXPECT_EQ(rows_of(run.out),
            (std::vector<Row>{
                {"NAMESPACE", "ID", "TYPE", "NAME", "SIZE", "STORED", "RATIO", "FLAGS"},
                {"eor/cell", "0xA9B40100", "253", "EnvCell", "0", "0", "-", "-"},
                {"eor/cell", "0xA9B4FFFF", "254", "CellLandblock", "300", cell_stored,
                 fmt::format("{:.3f}", std::stod(cell_stored) / 300), "compressed"},
                {"eor/portal", "0x01000001", "1", "GfxObj", "1000", portal_stored,
                 fmt::format("{:.3f}", std::stod(portal_stored) / 1000), "compressed,pruned"},
                {"eor/portal", "0x0A000002", "10", "Wave", "64", "64", "1.000", "-"},
                {"velmora/core", "0x4D4F544B", "4294967041", "MotionKinematics", "16", "16", "1.000", "-"},
            }));
  // Columns line up: every row has its id where the header has ID.
  std::istringstream lines(run.out);
  // Each data row must put its "0x" at the column where the header has "ID". That only holds if
  // the namespace column is padded to its widest value, "velmora/core".
  std::string header, line;
  std::getline(lines, header);
  while (std::getline(lines, line)) EXPECT_EQ(line.find("0x"), header.find("ID")) << line;
}

// The type filter takes decimal, hex or a type name in any case ("envcell" finds EnvCell). Filters
// combine, so eor/cell with type 1 matches nothing. An empty result still exits with status 0.
TEST_F(QpkProgram, LsFiltersByNamespaceAndType) {
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {{"--namespace", "eor/portal"}, {"0x01000001", "0x0A000002"}},
      {{"--type", "254"}, {"0xA9B4FFFF"}},
      {{"--type", "0xFFFFFF01"}, {"0x4D4F544B"}},
      {{"--type", "envcell"}, {"0xA9B40100"}},
      {{"--namespace", "eor/cell", "--type", "1"}, {}},
      {{"--namespace", "mods"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"ls", archive_};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Outcome run = run_program("qpk", args);
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> ids;
    // The header row is recognised by its "ID" word, and ids are collected in output order.
    for (const auto& row : rows_of(run.out))
      if (row.at(1) != "ID") ids.push_back(row.at(1));
    EXPECT_EQ(ids, c.ids) << c.options.front() << " " << c.options.at(1);
  }
}

// Only eor/portal is selected, so rows[0] is GfxObj (0x01000001) and rows[1] is Wave (0x0A000002),
// in id order.
TEST_F(QpkProgram, LsJsonCarriesEveryColumnAsData) {
  const Outcome run = run_program("qpk", {"ls", archive_, "--json", "--namespace", "eor/portal"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto rows = nlohmann::json::parse(run.out);
  ASSERT_EQ(rows.size(), 2u);
  const auto& gfx = rows[0];
  EXPECT_EQ(gfx["namespace"], "eor/portal");
  EXPECT_EQ(gfx["id"], 0x01000001);
  EXPECT_EQ(gfx["id_hex"], "0x01000001");
  EXPECT_EQ(gfx["type"], 1);
  EXPECT_EQ(gfx["type_name"], "GfxObj");
  EXPECT_EQ(gfx["size"], 1000);
  EXPECT_EQ(gfx["stored_size"], stored_size(0x01000001));
  EXPECT_DOUBLE_EQ(gfx["ratio"].get<double>(), stored_size(0x01000001) / 1000.0);
  // GfxObj was written first, so its stored bytes start at byte 24 of the file.
  EXPECT_EQ(gfx["offset"], 24);
  // The raw flags value, next to the two booleans derived from it.
  EXPECT_EQ(gfx["flags"], 5);
  EXPECT_EQ(gfx["compressed"], true);
  EXPECT_EQ(gfx["pruned"], true);
  EXPECT_EQ(rows[1]["compressed"], false);
}

// Row count: 1 header + 5 type rows (each sample has its own namespace/type pair) + 3 namespace
// totals + 1 grand total + 1 file-size row = 11.
TEST_F(QpkProgram, StatSumsPerNamespaceAndTypeWithTotals) {
  const Outcome text = run_program("qpk", {"stat", archive_});
  ASSERT_EQ(text.status, 0) << text.err;
  const auto rows = rows_of(text.out);
  ASSERT_EQ(rows.size(), 1 + 5 + 3 + 1 + 1u);  // header, 5 types, 3 namespace totals, total, file size
  // Row 3 comes after the header and eor/cell's two type rows (253, 254), so it is that
  // namespace's total. Its columns are 2 entries, 300 bytes (0 + 300), the stored size of the only
  // non-empty entry, the ratio, and 0 pruned.
  EXPECT_EQ(rows[3], (std::vector<std::string>{"eor/cell", "*", "(namespace", "total)", "2", "300",
                                               std::to_string(stored_size(0xA9B4FFFF)),
                                               fmt::format("{:.3f}", stored_size(0xA9B4FFFF) / 300.0), "0"}));

  const Outcome json_run = run_program("qpk", {"stat", archive_, "--json"});
  ASSERT_EQ(json_run.status, 0) << json_run.err;
  const auto stats = nlohmann::json::parse(json_run.out);
  ASSERT_EQ(stats["namespaces"].size(), 3u);
  // Namespaces are sorted: eor/cell, eor/portal, velmora/core, so index 1 is eor/portal.
  const auto& portal = stats["namespaces"][1];
  EXPECT_EQ(portal["namespace"], "eor/portal");
  EXPECT_EQ(portal["total"]["entries"], 2);
  // 1000 + 64, the two portal entries.
  EXPECT_EQ(portal["total"]["bytes"], 1064);
  EXPECT_EQ(portal["total"]["stored_bytes"], stored_size(0x01000001) + 64);
  EXPECT_EQ(portal["total"]["pruned_entries"], 1);
  // Within a namespace the types are in numeric order, so 1 (GfxObj) comes before 10 (Wave).
  EXPECT_EQ(portal["types"][1]["type_name"], "Wave");
  EXPECT_EQ(stats["total"]["entries"], 5);
  // 1000 + 64 + 300 + 0 + 16.
  EXPECT_EQ(stats["total"]["bytes"], 1380);
  EXPECT_EQ(stats["file_bytes"], fs::file_size(archive_));
  EXPECT_TRUE(stats["namespaces"][0]["types"][0]["ratio"].is_null());  // the empty cell
}

TEST_F(QpkProgram, CatWritesOneEntrysBytes) {
  for (const Sample& s : samples()) {
    // The id is given as eight lowercase hex digits without "0x", while the missing case below
    // uses "0x": both spellings are accepted. The empty entry must produce empty output.
    const Outcome run = run_program("qpk", {"cat", archive_, fmt::format("{}:{:08x}", s.ns, s.id)});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Bytes(run.out.begin(), run.out.end()), s.data) << s.ns;
  }
  const Outcome missing = run_program("qpk", {"cat", archive_, "eor/portal:0x01000002"});
  // An absent entry is a runtime failure (status 1), with nothing on stdout.
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: " + archive_ + ": no entry eor/portal:0x01000002\n");
  EXPECT_EQ(missing.out, "");
}

TEST_F(QpkProgram, ExtractWritesOneFilePerEntryUnderItsNamespaceFolder) {
  const fs::path out = dir_.path("out");
  const Outcome run = run_program("qpk", {"extract", archive_, out.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, fmt::format("Extracted 5 entries (1380 bytes) to {}\n", out.string()));
  for (const Sample& s : samples()) {
    // A slash in a namespace becomes %2F, so each namespace is one folder directly under DIR and
    // not a tree of folders.
    const std::string folder = s.ns == "eor/portal" ? "eor%2Fportal" : s.ns == "eor/cell" ? "eor%2Fcell" : "velmora%2Fcore";
    // Each file is named with the id as eight uppercase hex digits plus ".bin".
    EXPECT_EQ(read_bytes(out / folder / fmt::format("{:08X}.bin", s.id)), s.data) << s.ns;
  }
  const Outcome one = run_program("qpk", {"extract", archive_, dir_.path("only"), "--namespace", "eor/cell"});
  ASSERT_EQ(one.status, 0) << one.err;
  // With only eor/cell selected, 3 paths are created: the folder and its two entry files.
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(dir_.path("only")), fs::recursive_directory_iterator()), 3);
}

TEST_F(QpkProgram, ExtractNeverWritesOutsideItsFolderWhateverTheLabels) {
  // Each label would name a parent, the current folder, an absolute path, a nested path or a
  // terminal escape if it were used as a path. Extraction must still give each label one folder of
  // its own inside out.
  const std::vector<std::string> hostile = {"..", ".", "/abs", "../escape", "a/../../b", "\x1b[0m", "x/y", "..\\..", "~"};
  std::vector<Sample> list;
  // All entries share id 7, so each folder must hold exactly 00000007.bin. The sizes differ (10 +
  // i) so the entries are not identical.
  for (std::size_t i = 0; i < hostile.size(); ++i) list.push_back({hostile[i], 7, 0, compressible(10 + i), false});
  const std::string archive = dir_.path("hostile.qpk");
  write_archive(archive, list);
  // out sits one level down, so an escape through ".." would land in deep, which the full listing
  // below would show.
  const fs::path out = fs::path(dir_.path("deep")) / "out";
  fs::create_directories(out);

  const Outcome run = run_program("qpk", {"extract", archive, out.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  std::set<fs::path> everything;
  // Every path under the temporary root is listed, so a file written anywhere outside out breaks
  // the set equality.
  for (const auto& entry : fs::recursive_directory_iterator(dir_.root())) everything.insert(entry.path());
  std::set<fs::path> expected = {archive_, archive, fs::path(dir_.path("deep")), out};
  for (const auto& entry : fs::directory_iterator(out)) {
    ASSERT_TRUE(entry.is_directory() && !entry.is_symlink()) << entry.path();
    expected.insert(entry.path());
    expected.insert(entry.path() / "00000007.bin");
  }
  EXPECT_EQ(everything, expected);
  // Nine folders for nine labels: no two labels are encoded to the same name.
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), static_cast<long>(hostile.size()));
}

// Links planted inside DIR, a namespace folder or an entry's file pointing outside it, are
// never followed and nothing outside DIR changes: a linked folder fails the extraction, while a
// linked entry file is replaced whole by the entry, as any earlier file of that name would be.
TEST_F(QpkProgram, ExtractFollowsNoLinkPlantedInItsFolder) {
  struct Case {
    const char* what;
    // The link's path relative to DIR. Its parent folders are created first.
    std::string link;    // under DIR
    std::string target;  // outside DIR
    std::string message;  // the failure's start; empty: the extraction succeeds
  };
  const fs::path outside = dir_.path("outside");
  const fs::path out = dir_.path("planted");
  const Case cases[] = {
      {"namespace folder", "eor%2Fcell", (outside / "folder").string(), "cannot open folder " + (out / "eor%2Fcell").string()},
      {"entry file", "eor%2Fcell/A9B40100.bin", (outside / "victim.bin").string(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Wine shows a Linux symbolic link to a folder as the folder itself, not as a reparse point.
    if (velmora_test::windows_programs() && !c.message.empty()) continue;
    // Both trees are rebuilt for each case, because the previous case leaves a link or a replaced
    // file behind.
    fs::remove_all(out);
    fs::remove_all(outside);
    fs::create_directories(outside / "folder");
    write_bytes(outside / "victim.bin", Bytes{'k', 'e', 'e', 'p'});
    fs::create_directories((out / c.link).parent_path());
    fs::create_symlink(c.target, out / c.link);
    // A snapshot of the names under outside, to prove afterwards that nothing appeared there or
    // was removed.
    const auto before = velmora_test::names_under(outside);

    const Outcome run = run_program("qpk", {"extract", archive_, out.string(), "--namespace", "eor/cell"});
    EXPECT_EQ(velmora_test::names_under(outside), before);
    EXPECT_EQ(read_bytes(outside / "victim.bin"), (Bytes{'k', 'e', 'e', 'p'}));
    if (c.message.empty()) {
      EXPECT_EQ(run.status, 0) << run.err;
      // The entry file case: the link itself is replaced by a regular file holding the entry, and
      // the victim keeps its "keep" bytes.
      EXPECT_FALSE(fs::is_symlink(out / c.link));
      EXPECT_TRUE(fs::is_regular_file(out / c.link));
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_THAT(run.err, StartsWith("Error: " + c.message + ": ")) << run.err;
      // The folder case: the extraction stops and leaves the link where it was.
      EXPECT_TRUE(fs::is_symlink(out / c.link));
    }
  }
}

// Without checksums verify vouches for the structure alone, and says so.
TEST_F(QpkProgram, VerifyAcceptsASoundArchiveAndSaysWhatItCouldNotCheck) {
  const Outcome run = run_program("qpk", {"verify", archive_});
  EXPECT_EQ(run.status, 0) << run.err;
  // Three stdout lines: the OK line, the count with a checksum (0), and a warning for the 5
  // entries without one.
  EXPECT_EQ(run.out, archive_ + ": OK\n" + archive_ + ": 0 entries carry a checksum\n" + archive_ +
                         ": 5 entries carry none: damage inside them may go unnoticed; dat2qpk --checksum protects "
                         "them\n");
  EXPECT_EQ(run.err, "");
}

// With checksums every entry is a frame, the incompressible and the empty ones too, and no
// flipped bit in any entry's stored bytes goes unreported while changing the entry: each flip
// is reported, or hit one of the few bits zstd ignores (a frame header's unused bits, reserved
// bits inside a block) and the entry still reads back exact. Round k flips bit k % 8 of byte k
// of every entry at once (the last byte when the entry is shorter), so the rounds together reach
// every stored byte: frame header, blocks and checksum.
TEST_F(QpkProgram, VerifyReportsEveryFlippedBitOfAChecksummedArchiveThatChangesAnEntry) {
  {
    // Overwrites the SetUp archive at the same path, now with checksums.
    auto writer = QpkStreamWriter::create(archive_, {.checksum = true});
    ASSERT_TRUE(writer);
    for (const Sample& s : samples()) ASSERT_TRUE(writer->write_entry(s.ns, s.id, s.type, s.data, s.pruned));
    ASSERT_TRUE(std::move(*writer).finish());
  }
  const Outcome sound = run_program("qpk", {"verify", archive_});
  ASSERT_EQ(sound.status, 0) << sound.err;
  // Once every entry carries a checksum, the warning line is gone.
  EXPECT_EQ(sound.out, archive_ + ": OK\n" + archive_ + ": 5 entries carry a checksum\n");

  const QpkReader reader = QpkReader::open(archive_).value();
  std::uint32_t longest = 0;
  for (const auto& e : reader.entries()) {
    // Every entry is a frame, so its stored_size is at least 1 and e.stored_size - 1 below cannot
    // wrap.
    EXPECT_TRUE(e.compressed());
    // The longest stored entry sets the number of rounds, so every byte of every entry is hit at
    // least once.
    longest = std::max(longest, e.stored_size);
  }
  const auto data_of = [](std::uint32_t id) {
    return std::find_if(samples().begin(), samples().end(), [&](const Sample& s) { return s.id == id; })->data;
  };
  const Bytes image = read_bytes(archive_);
  const std::string damaged = dir_.path("damaged.qpk");
  std::size_t reported = 0, harmless = 0;
  for (std::uint32_t k = 0; k < longest; ++k) {
    Bytes flipped = image;
    // Example: an entry of 9 stored bytes in round 12 gets byte 8 flipped at bit 12 % 8 = 4,
    // because the index is capped at its last byte.
    for (const auto& e : reader.entries()) flipped.at(e.offset + std::min(k, e.stored_size - 1)) ^= 1u << (k % 8);
    write_bytes(damaged, flipped);
    const Outcome run = run_program("qpk", {"verify", damaged});
    for (std::size_t i = 0; i < reader.entries().size(); ++i) {
      const auto& e = reader.entries()[i];
      const std::string name = velmora_dat::archive::entry_name(e);
      // A report is a stderr line that starts with the damaged path, the entry's table index and
      // its name. The index follows the table order, which is the sorted order ls shows.
      if (run.err.find(fmt::format("{}: entry {} ({}): ", damaged, i, name)) != std::string::npos) {
        ++reported;
        continue;
      }
      ++harmless;
      // An entry that went unreported must still be readable by cat and give back exactly the
      // original bytes.
      const Outcome cat = run_program("qpk", {"cat", damaged, name});
      EXPECT_EQ(cat.status, 0) << "round " << k << " " << name;
      EXPECT_TRUE(Bytes(cat.out.begin(), cat.out.end()) == data_of(e.id))
          << "round " << k << ": " << name << " changed and verify said nothing";
    }
    // verify exits 1 exactly when it printed any problem, and 0 otherwise.
    EXPECT_EQ(run.status, run.err.empty() ? 0 : 1) << "round " << k;
  }
  // Unreported flips may exist, but they must be rare: more than twenty reports for each one.
  EXPECT_GT(reported, 20 * harmless) << "nearly every flip should be reported";
}

TEST_F(QpkProgram, VerifyReportsAnUnfinishedArchiveAsUnfinished) {
  const std::string path = dir_.path("unfinished.qpk");
  {
    auto writer = QpkStreamWriter::create(path);
    ASSERT_TRUE(writer);
    // add is used here instead of write_entry. The writer is destroyed when the scope ends, with
    // no finish call.
    ASSERT_TRUE(writer->add("eor/portal", 1, 1, compressible(100)));
  }  // dropped without finish
  const Outcome run = run_program("qpk", {"verify", path});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, path + ": unfinished archive: the header still holds the placeholder values written before the tables\n");
  // ls refuses the unfinished archive too, not only verify.
  EXPECT_EQ(run_program("qpk", {"ls", path}).status, 1);
}

TEST_F(QpkProgram, VerifyReportsOneLinePerProblem) {
  auto reader = QpkReader::open(archive_);
  ASSERT_TRUE(reader);
  const auto* gfx = reader->find("eor/portal", 0x01000001);
  ASSERT_NE(gfx, nullptr);
  // Entry records are 60 bytes each, in table order: EnvCell 0, CellLandblock 1, GfxObj 2, Wave 3,
  // so Wave's record starts at 3 × 60. The offset is taken before the damaged image is written.
  const std::uint64_t wave_record = reader->header().index_offset + 60 * 3;  // eor/portal:0x0A000002
  Bytes image = read_bytes(archive_);
  image.at(gfx->offset + gfx->stored_size - 2) ^= 0xFF;  // inside the frame's compressed block
  write_bytes(archive_, image);

  const Outcome run = run_program("qpk", {"verify", archive_});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, StartsWith(archive_ + ": entry 2 (eor/portal:0x01000001): "));
  // Exactly one line: one damaged entry gives one problem.
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;

  // extract goes on past the damaged entry and fails at the end.
  const Outcome extract = run_program("qpk", {"extract", archive_, dir_.path("out")});
  EXPECT_EQ(extract.status, 1);
  EXPECT_THAT(extract.err, HasSubstr("eor/portal:0x01000001"));
  // 1380 - 1000: every entry except the damaged GfxObj.
  EXPECT_EQ(extract.out, fmt::format("Extracted 4 entries (380 bytes) to {}\n", dir_.path("out")));

  // A table problem refuses the archive: verify lists it, and the frames wait until the
  // tables are sound, as opening has it.
  image.at(wave_record + 57) = 1;  // a reserved byte
  write_bytes(archive_, image);
  const Outcome tables = run_program("qpk", {"verify", archive_});
  // Only the table problem is listed: frames are not checked while a table is unsound, so the
  // GfxObj damage stays unreported.
  EXPECT_EQ(tables.err, archive_ + ": entry 3 (eor/portal:0x0A000002) has non-zero reserved bytes\n");
  EXPECT_EQ(run_program("qpk", {"ls", archive_}).status, 1);

  // The tables end at the end of the file, so dropping the last byte cuts the entry table short.
  image.resize(image.size() - 1);  // the entry table now runs past the end
  write_bytes(archive_, image);
  const Outcome truncated = run_program("qpk", {"verify", archive_});
  EXPECT_EQ(truncated.status, 1);
  EXPECT_THAT(truncated.err, StartsWith(archive_ + ": Corruption detected: entry table of 5 records"));
}

TEST_F(QpkProgram, CommandLineErrorsExitWithTwoAndHelpWithZero) {
  // Each case should be a usage error: no command, an unknown command, a missing archive, a type
  // name that does not exist, an empty namespace, a cat target without an id, a missing output
  // folder, or an extra argument.
  const std::vector<std::vector<std::string>> rejected = {
      {}, {"frob"}, {"ls"}, {"ls", archive_, "--type", "nope"}, {"ls", archive_, "--namespace", ""},
      {"cat", archive_, "eor/portal"}, {"cat", archive_}, {"extract", archive_}, {"verify", archive_, "extra"},
  };
  for (const auto& args : rejected) {
    const Outcome run = run_program("qpk", args);
    EXPECT_EQ(run.status, 2) << ::testing::PrintToString(args);
    EXPECT_THAT(run.err, HasSubstr("Usage: qpk")) << ::testing::PrintToString(args);
  }
  // Help goes to stdout with status 0, both at the top level and for a single command.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"extract", "--help"}}) {
    const Outcome run = run_program("qpk", args);
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(run.out, HasSubstr("Usage: qpk"));
  }
  const Outcome missing = run_program("qpk", {"stat", dir_.path("none.qpk")});
  // A missing archive is a runtime error, status 1 and not 2, and the system's message is passed
  // on.
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: " + dir_.path("none.qpk") + ": Failed to open file at " + dir_.path("none.qpk") +
                             ": No such file or directory\n");
}

// A FIFO would hold a blocking open for ever and /dev/zero reads without end: every command
// refuses them, and sockets and folders, before reading anything.
TEST_F(QpkProgram, ArchivesThatAreNotRegularFilesAreRefusedAtOnce) {
  const std::vector<std::vector<std::string>> commands = {
      {"ls"}, {"stat"}, {"cat", "eor/portal:0x01000001"}, {"extract", dir_.path("out")}, {"verify"},
      {"serve", "--port", "0"}};
  // Each result carries the kind of input, its path, the arguments used and the outcome.
  for (const auto& [kind, path, args, run] : velmora_test::run_with_not_regular_inputs("qpk", commands, dir_.root())) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // A Windows build without qpk serve says so before it opens anything.
    if (velmora_test::windows_programs() && run.err.find("serve is not available in this build") != std::string::npos)
      continue;
    // Not timing out shows that no command blocked on a FIFO or read without end.
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 1);
    // verify reports it as a problem line, the other commands as an error line.
    EXPECT_THAT(run.err, HasSubstr(path + ": Failed to open file at " + path + ": not a regular file but " + kind + "\n"));
  }
  // extract refused before it created its output folder.
  EXPECT_FALSE(fs::exists(dir_.path("out")));
}

}  // namespace
}  // namespace velmora_qpk_test
