// qpk diff end to end: on hand-built pairs that each show one rule (content, the pruned flag and
// type decide; how an entry is stored does not), on damaged archives, and on the packs of a mkdat
// DAT and its patched twin, whose differences the test works out from the DATs themselves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "qpk/diff.hpp"
#include "support/files.hpp"
#include "support/run_program.hpp"
#include "velmora/dat/archive/reader.hpp"
#include "velmora/dat/archive/writer.hpp"
#include "velmora/dat/database.hpp"
#include "velmora/synth/temp_dir.hpp"

namespace velmora_qpk_test {
namespace {

using velmora_common::binary::Bytes;
using velmora_dat::archive::QpkReader;
using velmora_dat::archive::QpkStreamWriter;
using velmora_test::read_bytes;
using velmora_test::write_bytes;
using ::testing::HasSubstr;
using velmora_tools::qpk::ArchiveDiff;
using velmora_tools::qpk::ChangeKind;
using velmora_tools::qpk::DiffCounts;
using velmora_tools::qpk::EntryChange;
using velmora_tools::qpk::TypeDiff;
using velmora_tools::qpk::diff_archives;
using json = nlohmann::json;

// The entry a change is listed under: the new one, or the old one when it was removed.
const velmora_dat::archive::QpkEntry& shown(const EntryChange& c) { return c.new_entry ? *c.new_entry : *c.old_entry; }

// `word` repeated: compresses well, and differs from another word's repeat at the same length.
Bytes repeated(std::string_view word, std::size_t times) {
  Bytes bytes;
  for (std::size_t i = 0; i < times; ++i) bytes.insert(bytes.end(), word.begin(), word.end());
  return bytes;
}

// Numbers as text: harder work finds a shorter frame for them than level 3 does.
Bytes number_text(std::uint32_t count) {
  std::string text;
  for (std::uint32_t i = 0; i < count; ++i) text += std::to_string(i * i % 9973) + " ";
  return Bytes(text.begin(), text.end());
}

struct Entry {
  std::string ns;
  std::uint32_t id, type;
  Bytes data;
  bool pruned = false;
  int level = 3;
  enum Form { Smaller, AsIs, Checksummed } form = Smaller;  // the frame when shorter, the data, a checksummed frame
};

velmora_dat::archive::StoredPayload stored_form(ZSTD_CCtx* ctx, const Entry& e) {
  using velmora_dat::archive::StoredPayload;
  if (e.form == Entry::AsIs) return StoredPayload::as_is(e.data);
  return StoredPayload::prepare(ctx, e.data, {.level = e.level, .checksum = e.form == Entry::Checksummed});
}

// Each entry in its own form: compressed apart, then handed to the writer as it is stored.
void write_archive(const std::string& path, const std::vector<Entry>& entries) {
  auto writer = QpkStreamWriter::create(path);
  ASSERT_TRUE(writer);
  const velmora_dat::archive::ZstdCCtxPtr ctx = velmora_dat::archive::make_compression_context();
  for (const Entry& e : entries)
    ASSERT_TRUE(writer->write_stored(e.ns, e.id, e.type, stored_form(ctx.get(), e), e.pruned));
  ASSERT_TRUE(std::move(*writer).finish());
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

json run_json(const std::vector<std::string>& args) {
  const Outcome run = run_program("qpk", args);
  EXPECT_EQ(run.status, 0) << run.err;
  return run.status == 0 ? json::parse(run.out) : json();
}

struct GroupCounts {
  std::int64_t added = 0, removed = 0, changed = 0, re_stored = 0, unchanged = 0, bytes_delta = 0, stored_delta = 0;
  auto operator<=>(const GroupCounts&) const = default;
};
GroupCounts counts_of(const json& counts) {
  const auto number = [&](const char* key) { return counts[key].get<std::int64_t>(); };
  return {number("added"),     number("removed"),     number("changed"),           number("re_stored"),
          number("unchanged"), number("bytes_delta"), number("stored_bytes_delta")};
}

// The same counts from the comparison's own struct.
GroupCounts counts_of(const DiffCounts& c) {
  const auto delta = [](std::uint64_t old_value, std::uint64_t new_value) {
    return static_cast<std::int64_t>(new_value) - static_cast<std::int64_t>(old_value);
  };
  return {static_cast<std::int64_t>(c.added),     static_cast<std::int64_t>(c.removed),
          static_cast<std::int64_t>(c.changed),   static_cast<std::int64_t>(c.re_stored),
          static_cast<std::int64_t>(c.unchanged), delta(c.old_side.bytes, c.new_side.bytes),
          delta(c.old_side.stored, c.new_side.stored)};
}

// Every entry of the old archive stays; the new one changes each in one way.
class QpkDiff : public ::testing::Test {
 protected:
  void SetUp() override {
    const Bytes numbers = number_text(1000);
    write_archive(old_, {
                            {"eor/portal", 0x01000001, 1, numbers},                      // recompressed harder
                            {"eor/portal", 0x01000002, 1, repeated("beta", 300)},        // pruned now
                            {"eor/portal", 0x01000003, 1, {1, 2, 3, 4}},                 // stored as is, one byte new
                            {"eor/portal", 0x01000004, 1, repeated("gamma", 300)},       // new content
                            {"eor/portal", 0x01000005, 1, repeated("same", 300)},        // untouched
                            {"eor/portal", 0x01000007, 1, repeated("raw", 300), false, 3, Entry::AsIs},  // compressed now
                            {"eor/portal", 0x01000008, 1, repeated("sum", 300)},         // checksummed now
                            {"eor/portal", 0x01000009, 1, repeated("kappa", 300), false, 3, Entry::AsIs},  // new content, compressed
                            {"eor/portal", 0x02000006, 2, repeated("setup", 100)},       // new type code
                            {"eor/cell", 0xA9B4FFFF, 254, repeated("land", 80)},         // removed
                        });
    write_archive(new_, {
                            {"eor/portal", 0x01000001, 1, numbers, false, 19},
                            {"eor/portal", 0x01000002, 1, repeated("beta", 300), true},
                            {"eor/portal", 0x01000003, 1, {1, 2, 3, 5}},
                            {"eor/portal", 0x01000004, 1, repeated("delta", 300)},
                            {"eor/portal", 0x01000005, 1, repeated("same", 300)},
                            {"eor/portal", 0x01000007, 1, repeated("raw", 300)},
                            {"eor/portal", 0x01000008, 1, repeated("sum", 300), false, 3, Entry::Checksummed},
                            {"eor/portal", 0x01000009, 1, repeated("lamda", 300)},
                            {"eor/portal", 0x02000006, 9, repeated("setup", 100)},
                            {"eor/cell", 0xA9B40100, 253, repeated("cell", 50)},         // added
                        });
  }

  velmora_synth::TempDir dir_;
  std::string old_ = dir_.path("old.qpk"), new_ = dir_.path("new.qpk");
};

TEST_F(QpkDiff, ContentPrunedFlagAndTypeDecideNotTheStoredForm) {
  // The premises of the re-stored entries: the same resource stored in other bytes.
  const auto old_reader = QpkReader::open(old_).value(), new_reader = QpkReader::open(new_).value();
  for (std::uint32_t id : {0x01000001u, 0x01000007u, 0x01000008u}) {
    const auto* was = old_reader.find("eor/portal", id);
    const auto* now = new_reader.find("eor/portal", id);
    ASSERT_EQ(old_reader.read(*was).value(), new_reader.read(*now).value());
    ASSERT_NE(was->stored_size, now->stored_size) << id;
  }

  const ArchiveDiff diff = diff_archives(old_, new_, {}).value();
  std::vector<std::pair<ChangeKind, std::uint32_t>> listed;
  for (const EntryChange& c : diff.changes) listed.emplace_back(c.kind, shown(c).id);
  EXPECT_EQ(listed, (std::vector<std::pair<ChangeKind, std::uint32_t>>{{ChangeKind::Added, 0xA9B40100},
                                                                       {ChangeKind::Removed, 0xA9B4FFFF},
                                                                       {ChangeKind::ReStored, 0x01000001},
                                                                       {ChangeKind::Changed, 0x01000002},
                                                                       {ChangeKind::Changed, 0x01000003},
                                                                       {ChangeKind::Changed, 0x01000004},
                                                                       {ChangeKind::ReStored, 0x01000007},
                                                                       {ChangeKind::ReStored, 0x01000008},
                                                                       {ChangeKind::Changed, 0x01000009},
                                                                       {ChangeKind::Changed, 0x02000006}}));
  const EntryChange& pruned = diff.changes[3];
  EXPECT_FALSE(pruned.old_entry->pruned());
  EXPECT_TRUE(pruned.new_entry->pruned());
  EXPECT_EQ(pruned.old_entry->size, pruned.new_entry->size);
  const EntryChange& compressed_now = diff.changes[6];
  EXPECT_FALSE(compressed_now.old_entry->compressed());
  EXPECT_TRUE(compressed_now.new_entry->compressed());
  EXPECT_EQ(compressed_now.old_entry->size, compressed_now.new_entry->size);
  EXPECT_LT(compressed_now.new_entry->stored_size, compressed_now.old_entry->stored_size);
  EXPECT_EQ(diff.changes[0].old_entry, nullptr);
  EXPECT_EQ(diff.changes[0].new_entry->size, 200u);
  EXPECT_EQ(diff.changes[1].new_entry, nullptr);
  EXPECT_EQ(diff.changes[1].old_entry->size, 320u);

  const DiffCounts& total = diff.totals;
  EXPECT_FALSE(total.same());
  EXPECT_EQ(std::tuple(total.added, total.removed, total.changed, total.re_stored, total.unchanged),
            std::tuple(1u, 1u, 5u, 3u, 1u));
  EXPECT_EQ(static_cast<std::int64_t>(total.new_side.bytes - total.old_side.bytes), 200 - 320);
  // The tables are the same size on both sides, so the stored bytes differ by the files' lengths.
  EXPECT_EQ(total.new_side.stored - total.old_side.stored, new_reader.file_length() - old_reader.file_length());
  // Grouped under the new type code: GfxObj keeps 8 entries, MotionTable has the retyped one.
  const std::vector<TypeDiff>& portal_types = diff.namespaces[1].types;
  ASSERT_EQ(portal_types.size(), 2u);
  EXPECT_EQ(portal_types[0].file_type, 1u);
  EXPECT_EQ(std::tuple(portal_types[0].totals.changed, portal_types[0].totals.re_stored, portal_types[0].totals.unchanged),
            std::tuple(4u, 3u, 1u));
  EXPECT_EQ(portal_types[1].file_type, 9u);
  EXPECT_EQ(portal_types[1].totals.changed, 1u);

  // The JSON forms carry the same, in their own words.
  const json changes = run_json({"diff", old_, new_, "--list", "--json"});
  ASSERT_EQ(changes.size(), diff.changes.size());
  EXPECT_EQ(changes[2]["change"], "re-stored");
  EXPECT_EQ(changes[3]["id_hex"], "0x01000002");
  EXPECT_EQ(changes[3]["old"]["pruned"], false);
  EXPECT_EQ(changes[3]["new"]["pruned"], true);
  EXPECT_EQ(changes[6]["new"]["compressed"], true);
  EXPECT_EQ(changes[0]["old"], nullptr);
  EXPECT_EQ(changes[1]["bytes_delta"], -320);
  const json summary = run_json({"diff", old_, new_, "--json"});
  EXPECT_EQ(summary["same"], false);
  EXPECT_EQ(counts_of(summary["total"]),
            (GroupCounts{1, 1, 5, 3, 1, 200 - 320,
                         static_cast<std::int64_t>(new_reader.file_length()) - static_cast<std::int64_t>(old_reader.file_length())}));
  EXPECT_EQ(summary["namespaces"][1]["types"][0]["type_name"], "GfxObj");
}

// Entries that are only stored otherwise are no difference: the same resources re-stored in
// every form, against the old archive, report the archives the same.
TEST_F(QpkDiff, ReStoredEntriesAloneAreTheSame) {
  const std::vector<Entry> resources{{"eor/portal", 1, 1, number_text(1000)},
                                     {"eor/portal", 2, 1, repeated("raw", 300), false, 3, Entry::AsIs},
                                     {"eor/portal", 3, 1, repeated("sum", 300)},
                                     {"eor/portal", 4, 1, repeated("same", 300)}};
  std::vector<Entry> re_stored = resources;
  re_stored[0].level = 19;
  re_stored[1].form = Entry::Smaller;
  re_stored[2].form = Entry::Checksummed;
  write_archive(old_, resources);
  write_archive(new_, re_stored);
  const Outcome same = run_program("qpk", {"diff", "--exit-code", old_, new_});
  EXPECT_EQ(same.status, 0) << same.out << same.err;
  const DiffCounts total = diff_archives(old_, new_, {}).value().totals;
  EXPECT_TRUE(total.same());
  EXPECT_EQ(std::tuple(total.re_stored, total.unchanged, total.changed), std::tuple(3u, 1u, 0u));
  // Pruning the same bytes is a change.
  re_stored[3].pruned = true;
  write_archive(new_, re_stored);
  EXPECT_EQ(run_program("qpk", {"diff", "--exit-code", old_, new_}).status, 1);
}

TEST_F(QpkDiff, TextFormsShowTheSameAsTheJson) {
  const Outcome summary = run_program("qpk", {"diff", old_, new_});
  ASSERT_EQ(summary.status, 0) << summary.err;
  const auto rows = lines_of(summary.out);
  ASSERT_EQ(rows.size(), 1 + 2 + 1 + 2 + 1 + 1u);  // header, 2 cell types, total, 2 portal types, total, archive
  EXPECT_EQ(words_of(rows[0]), (std::vector<std::string>{"NAMESPACE", "TYPE", "NAME", "ADDED", "REMOVED", "CHANGED",
                                                         "RE-STORED", "UNCHANGED", "BYTES_DELTA", "STORED_DELTA"}));
  const auto stored = QpkReader::open(new_).value().find("eor/cell", 0xA9B40100)->stored_size;
  EXPECT_EQ(words_of(rows[1]), (std::vector<std::string>{"eor/cell", "253", "EnvCell", "1", "0", "0", "0", "0", "+200",
                                                         fmt::format("+{}", stored)}));
  EXPECT_EQ(words_of(rows[3]).at(5), "1");  // eor/cell's total, "(namespace total)" two words: 1 removed
  // GfxObj: 4 changed, 3 re-stored, 1 unchanged.
  const auto gfx_obj = words_of(rows[4]);
  ASSERT_EQ(gfx_obj.size(), 10u) << rows[4];
  EXPECT_EQ(std::vector<std::string>(gfx_obj.begin() + 5, gfx_obj.begin() + 8), (std::vector<std::string>{"4", "3", "1"}));

  const Outcome list = run_program("qpk", {"diff", old_, new_, "--list", "--namespace", "eor/portal", "--type", "1"});
  ASSERT_EQ(list.status, 0) << list.err;
  const auto listed = lines_of(list.out);
  ASSERT_EQ(listed.size(), 8u);
  EXPECT_EQ(words_of(listed[2]), (std::vector<std::string>{"changed", "eor/portal", "0x01000002", "1", "GfxObj", "1200",
                                                           "1200", "0", words_of(listed[2])[8], words_of(listed[2])[8],
                                                           "0", "compressed", "compressed,pruned"}));
  EXPECT_EQ(words_of(listed[3]), (std::vector<std::string>{"changed", "eor/portal", "0x01000003", "1", "GfxObj", "4", "4",
                                                           "0", "4", "4", "0", "-", "-"}));
  const auto compressed_now = words_of(listed[5]);
  ASSERT_EQ(compressed_now.size(), 13u);
  EXPECT_EQ(compressed_now[0], "re-stored");
  EXPECT_EQ(compressed_now[2], "0x01000007");
  EXPECT_EQ(compressed_now[7], "0");  // the resource's bytes are the same
  EXPECT_EQ(compressed_now[8], "900");  // stored as is before
  EXPECT_EQ(compressed_now[11], "-");
  EXPECT_EQ(compressed_now[12], "compressed");
}

TEST_F(QpkDiff, FiltersSelectTheSameEntriesOnBothSides) {
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {{"--namespace", "eor/cell"}, {"0xA9B40100", "0xA9B4FFFF"}},
      {{"--type", "CellLandblock"}, {"0xA9B4FFFF"}},
      {{"--type", "2"}, {"0x02000006"}},  // only the old side has it as type 2
      {{"--namespace", "eor/portal", "--type", "0x0A"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"diff", old_, new_, "--list", "--json"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    std::vector<std::string> ids;
    for (const auto& change : run_json(args)) ids.push_back(change["id_hex"].get<std::string>());
    EXPECT_EQ(ids, c.ids) << ::testing::PrintToString(c.options);
  }
}

TEST_F(QpkDiff, ExitStatusesWithAndWithoutExitCode) {
  const std::string missing = dir_.path("missing.qpk");
  struct Case {
    std::vector<std::string> args;
    int status, with_exit_code;
  };
  const Case cases[] = {
      {{old_, old_}, 0, 0},
      {{old_, new_}, 0, 1},
      {{old_, new_, "--namespace", "eor/portal", "--type", "0x0A"}, 0, 0},  // nothing selected differs
      {{old_, missing}, 1, 2},
      {{old_}, 2, 2},
      {{old_, new_, "--type", "nope"}, 2, 2},
      {{old_, new_, "extra"}, 2, 2},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"diff"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(run_program("qpk", args).status, c.status) << ::testing::PrintToString(args);
    args.push_back("--exit-code");
    EXPECT_EQ(run_program("qpk", args).status, c.with_exit_code) << ::testing::PrintToString(args);
  }
}

TEST_F(QpkDiff, ADamagedArchiveGetsVerifysLines) {
  auto reader = QpkReader::open(new_).value();
  const auto* changed = reader.find("eor/portal", 0x01000004);
  Bytes image = read_bytes(new_);
  image.at(changed->offset + changed->stored_size - 2) ^= 0xFF;  // inside a frame diff must decode
  image.at(reader.header().index_offset + 60 * 0 + 58) = 1;       // a reserved field of the first record
  write_bytes(new_, image);

  const Outcome verify = run_program("qpk", {"verify", new_});
  ASSERT_EQ(verify.status, 1);
  // The table problem alone: frames are checked only when the tables are sound.
  ASSERT_EQ(lines_of(verify.err).size(), 1u) << verify.err;
  // The table problem stops diff before any payload is read.
  const Outcome tables = run_program("qpk", {"diff", old_, new_});
  EXPECT_EQ(tables.status, 1);
  EXPECT_EQ(tables.err, lines_of(verify.err)[0] + "\n");
  EXPECT_EQ(tables.out, "");

  image.at(reader.header().index_offset + 58) = 0;
  write_bytes(new_, image);
  const Outcome frame_verify = run_program("qpk", {"verify", new_});
  ASSERT_EQ(lines_of(frame_verify.err).size(), 1u) << frame_verify.err;
  const Outcome frame = run_program("qpk", {"diff", old_, new_, "--exit-code"});
  EXPECT_EQ(frame.status, 2);
  EXPECT_EQ(frame.err, frame_verify.err);
  EXPECT_EQ(frame.out, "");
  // The damaged entry is the only one whose frame diff decodes: leave it out and the rest compares.
  EXPECT_EQ(run_program("qpk", {"diff", old_, new_, "--type", "2"}).status, 0);

  // The same stored bytes as the old side's, but a size the frame does not decompress to.
  image.at(changed->offset + changed->stored_size - 2) ^= 0xFF;
  image.at(reader.header().index_offset + 60 * 5 + 48) += 1;  // eor/portal:0x01000005's size
  write_bytes(new_, image);
  const Outcome size = run_program("qpk", {"verify", new_});
  ASSERT_EQ(lines_of(size.err).size(), 1u) << size.err;
  EXPECT_THAT(size.err, HasSubstr("0x01000005"));
  EXPECT_EQ(run_program("qpk", {"diff", old_, new_}).err, size.err);
}

// Whatever a damaged archive holds, the comparison ends in a report or in problem lines, never in
// a crash or a hang: every prefix of the new archive (its tables end it, so each one is damaged),
// and every byte of it flipped (some flips leave a sound archive that differs). In process, so
// a thousand archives take a moment; the program's statuses are checked above.
TEST_F(QpkDiff, DamageAnywhereEndsInProblemLinesNeverACrash) {
  // A small pair, so the sweep stays short: an entry changed, one stored as is, one added.
  write_archive(old_, {{"eor/portal", 1, 1, repeated("ab", 40)}, {"eor/portal", 2, 1, {7, 7}}});
  write_archive(new_, {{"eor/portal", 1, 1, repeated("abc", 30)}, {"eor/portal", 2, 1, {7, 7}},
                       {"eor/cell", 3, 253, repeated("c", 30)}});
  const Bytes image = read_bytes(new_);
  const std::string damaged = dir_.path("damaged.qpk");
  for (std::size_t length = 0; length < image.size(); ++length) {
    write_bytes(damaged, Bytes(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(length)));
    const auto diff = velmora_tools::qpk::diff_archives(old_, damaged, {});
    ASSERT_FALSE(diff) << length << "-byte prefix";
    ASSERT_FALSE(diff.error().empty()) << length;
    for (const velmora_tools::qpk::ArchiveProblem& problem : diff.error()) {
      ASSERT_EQ(problem.path, damaged) << length;
      ASSERT_FALSE(problem.text.empty()) << length;
    }
  }
  for (std::size_t at = 0; at < image.size(); ++at) {
    Bytes flipped = image;
    flipped[at] ^= 0x5A;
    write_bytes(damaged, flipped);
    const auto diff = velmora_tools::qpk::diff_archives(damaged, old_, {});
    ASSERT_TRUE(diff || !diff.error().empty()) << "byte " << at;
  }
}

// The packs of a mkdat portal and cell DAT and of their patched twin.
class QpkDiffOfTwins : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new velmora_synth::TempDir();
    const std::vector<std::string> common = {"--scale", "2", "--seed", "7"};
    for (const auto& [name, patch] : {std::pair{"base", std::vector<std::string>{}},
                                      std::pair{"twin", std::vector<std::string>{"--patch", "10", "--patch-seed", "3"}}}) {
      std::vector<std::string> args = common;
      args.insert(args.end(), patch.begin(), patch.end());
      args.insert(args.end(), {path(name, "portal.dat"), path(name, "cell.dat")});
      const Outcome made = run_program("mkdat", args);
      ASSERT_EQ(made.status, 0) << made.err;
      const Outcome packed =
          run_program("dat2qpk", {path(name, "portal.dat"), path(name, "cell.dat"), path(name, "pack.qpk")});
      ASSERT_EQ(packed.status, 0) << packed.err;
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string path(const std::string& name, const std::string& what) { return dir_->path(name + "_" + what); }

  static inline velmora_synth::TempDir* dir_ = nullptr;
};

using GroupKey = std::pair<std::string, std::uint32_t>;  // namespace, type
using ChangeKey = std::tuple<std::string, std::string, std::uint32_t>;  // change, namespace, id

struct Expected {
  std::map<GroupKey, GroupCounts> groups;
  std::set<ChangeKey> changes;
};

// What a full-profile pack of each DAT holds under `ns`: every file's bytes.
void expect_from_dats(const std::string& ns, const std::string& old_path, const std::string& new_path, Expected& out) {
  const auto old_dat = velmora_dat::DatDatabase::new_(old_path).value();
  const auto new_dat = velmora_dat::DatDatabase::new_(new_path).value();
  std::set<std::uint32_t> ids;
  for (const auto* dat : {&old_dat, &new_dat})
    for (std::uint32_t id : dat->sorted_ids()) ids.insert(id);
  for (std::uint32_t id : ids) {
    const bool in_old = old_dat.entries().count(id) != 0, in_new = new_dat.entries().count(id) != 0;
    const auto& kind_dat = in_new ? new_dat : old_dat;
    GroupCounts& g = out.groups[{ns, velmora_dat::DatFileType::from_id_in_dat(id, kind_dat.kind()).code}];
    const Bytes old_bytes = in_old ? old_dat.get_file(id).value() : Bytes{};
    const Bytes new_bytes = in_new ? new_dat.get_file(id).value() : Bytes{};
    g.bytes_delta += static_cast<std::int64_t>(new_bytes.size()) - static_cast<std::int64_t>(old_bytes.size());
    const char* change = !in_old ? "added" : !in_new ? "removed" : old_bytes != new_bytes ? "changed" : nullptr;
    if (change) out.changes.insert({change, ns, id});
    (!in_old ? g.added : !in_new ? g.removed : change ? g.changed : g.unchanged)++;
  }
}

// Stored sizes come from each pack's own table, as qpk ls lists it.
void add_stored_deltas(const std::string& old_pack, const std::string& new_pack, Expected& out) {
  for (const auto& [pack, sign] : {std::pair{old_pack, -1}, std::pair{new_pack, 1}})
    for (const auto& row : run_json({"ls", pack, "--json"}))
      out.groups[{row["namespace"].get<std::string>(), row["type"].get<std::uint32_t>()}].stored_delta +=
          sign * row["stored_size"].get<std::int64_t>();
}

TEST_F(QpkDiffOfTwins, CountsAndDeltasAgreeWithWhatMkdatChanged) {
  Expected expected;
  expect_from_dats("eor/portal", path("base", "portal.dat"), path("twin", "portal.dat"), expected);
  expect_from_dats("eor/cell", path("base", "cell.dat"), path("twin", "cell.dat"), expected);
  // The derived asset changes when a rewritten setup model, motion table or animation changes it.
  const std::string asset = "velmora/core:0x4D4F544B";
  const Outcome old_asset = run_program("qpk", {"cat", path("base", "pack.qpk"), asset});
  const Outcome new_asset = run_program("qpk", {"cat", path("twin", "pack.qpk"), asset});
  const bool asset_changed = old_asset.out != new_asset.out;
  GroupCounts& core = expected.groups[{"velmora/core", 0xFFFFFF01}];
  (asset_changed ? core.changed : core.unchanged) = 1;
  core.bytes_delta = static_cast<std::int64_t>(new_asset.out.size()) - static_cast<std::int64_t>(old_asset.out.size());
  if (asset_changed) expected.changes.insert({"changed", "velmora/core", 0x4D4F544B});
  add_stored_deltas(path("base", "pack.qpk"), path("twin", "pack.qpk"), expected);

  const ArchiveDiff diff = diff_archives(path("base", "pack.qpk"), path("twin", "pack.qpk"), {}).value();
  std::map<GroupKey, GroupCounts> reported;
  GroupCounts sum;
  for (const auto& ns : diff.namespaces) {
    for (const TypeDiff& t : ns.types) {
      const GroupCounts g = counts_of(t.totals);
      reported[{std::string(ns.ns.label()), t.file_type}] = g;
      sum = {sum.added + g.added,         sum.removed + g.removed,         sum.changed + g.changed,
             sum.re_stored + g.re_stored, sum.unchanged + g.unchanged,     sum.bytes_delta + g.bytes_delta,
             sum.stored_delta + g.stored_delta};
    }
  }
  EXPECT_EQ(reported, expected.groups);
  EXPECT_EQ(sum, counts_of(diff.totals));
  // A patch of 10 % leaves most entries as they were, and touches every kind of change.
  EXPECT_GT(sum.unchanged, 5 * sum.changed);
  EXPECT_GT(sum.added, 0);
  EXPECT_GT(sum.removed, 0);

  const std::map<ChangeKind, std::string> words{
      {ChangeKind::Added, "added"}, {ChangeKind::Removed, "removed"}, {ChangeKind::Changed, "changed"}, {ChangeKind::ReStored, "re-stored"}};
  std::set<ChangeKey> listed;
  for (const EntryChange& c : diff.changes) listed.insert({words.at(c.kind), std::string(shown(c).ns.label()), shown(c).id});
  EXPECT_EQ(listed, expected.changes);
}

// The same DATs packed at another level, and with checksums: entries stored as is at one level
// and compressed at the other, or in other frames, are re-stored, never changed.
TEST_F(QpkDiffOfTwins, AnotherLevelOrChecksumsReStoreButChangeNothing) {
  const std::string base = path("base", "pack.qpk");
  const auto base_reader = QpkReader::open(base).value();
  for (const std::vector<std::string>& options : {std::vector<std::string>{"--level", "14"},
                                                  std::vector<std::string>{"--checksum"}}) {
    SCOPED_TRACE(options.front());
    std::vector<std::string> args = options;
    const std::string other = path("base", "other_form.qpk");
    args.insert(args.end(), {path("base", "portal.dat"), path("base", "cell.dat"), other});
    const Outcome packed = run_program("dat2qpk", args);
    ASSERT_EQ(packed.status, 0) << packed.err;
    // The premise: entries stored as is on one side and compressed on the other.
    const auto other_reader = QpkReader::open(other).value();
    std::size_t form_changed = 0;
    for (const auto& entry : other_reader.entries())
      if (entry.flags != base_reader.find(entry.ns.label(), entry.id)->flags) ++form_changed;
    EXPECT_GT(form_changed, 0u);

    const ArchiveDiff diff = diff_archives(base, other, {}).value();
    const DiffCounts& total = diff.totals;
    EXPECT_TRUE(total.same());
    EXPECT_EQ(std::tuple(total.changed, total.added, total.removed), std::tuple(0u, 0u, 0u));
    EXPECT_GE(total.re_stored, form_changed);
    EXPECT_EQ(total.re_stored + total.unchanged, base_reader.entries().size());
    EXPECT_EQ(total.old_side.bytes, total.new_side.bytes);
    for (const EntryChange& c : diff.changes) EXPECT_EQ(c.kind, ChangeKind::ReStored);
    EXPECT_EQ(run_program("qpk", {"diff", "--exit-code", base, other}).status, 0);
  }
}

// Nothing the converter needs from file to file is removed from a twin.
TEST_F(QpkDiffOfTwins, TheTwinConvertsUnderEveryProfile) {
  for (const char* profile : {"pruned", "micro", "boot"}) {
    const Outcome run = run_program(
        "dat2qpk", {"--profile", profile, path("twin", "portal.dat"), path("twin", "cell.dat"), path("twin", "other.qpk")});
    EXPECT_EQ(run.status, 0) << profile << ": " << run.err;
  }
}

TEST_F(QpkDiffOfTwins, ExitCodeSaysWhetherThePacksDiffer) {
  const std::string base = path("base", "pack.qpk"), twin = path("twin", "pack.qpk");
  EXPECT_EQ(run_program("qpk", {"diff", "--exit-code", base, base}).status, 0);
  const Outcome differ = run_program("qpk", {"diff", "--exit-code", base, twin});
  EXPECT_EQ(differ.status, 1);
  EXPECT_EQ(differ.err, "");
  EXPECT_THAT(differ.out, HasSubstr("(archive total)"));
  EXPECT_EQ(run_program("qpk", {"diff", base, twin}).status, 0);
}

}  // namespace
}  // namespace velmora_qpk_test
