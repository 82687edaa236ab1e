/*
 * Tests for the QPK archive writer, which produces a 24-byte header, then the payloads in the
 * order they were added, then a namespace table of 40-byte group records, and finally the entry
 * table of 60-byte records sorted by namespace and id. Each test builds an archive in a scratch
 * directory and checks it either byte by byte, through the fixture's `le` and `label_at` readers,
 * or by opening it again with `QpkReader`. The tests cover namespace and duplicate checks, the
 * format and configured limits, and I/O failures forced through a file-size limit, `/dev/full` and
 * a FIFO. They also cover how `StoredPayload` chooses between raw and compressed bytes, whether
 * `compress_frame` output is repeatable, and compression warnings sent to the
 * `velmora_dat::archive` logger.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif
#include <sys/stat.h>

#include <csignal>

#include <sstream>

#include <fmt/format.h>

#include "archive/qpk_fixture.hpp"
#include "velmora/dat/archive/writer.hpp"
#include "velmora/dat/archive/reader.hpp"

namespace velmora_dat::archive {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Field offsets inside one 60-byte entry record and one 40-byte group record.
constexpr std::size_t kId = 32, kType = 36, kOffset = 40, kSize = 48, kStored = 52, kFlags = 56;

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros only compile in functions returning
// void.
QpkStreamWriter must_create(const std::string& path, QpkLimits limits = {}) {
  auto writer = QpkStreamWriter::create(path, {.limits = limits});
  EXPECT_TRUE(writer) << writer.error().message();
  return std::move(writer).value();
}

// `finish` is called on an rvalue, so the writer is consumed. A failed ASSERT here returns only
// from this helper, and the calling test goes on.
void must_finish(QpkStreamWriter& writer) {
  auto finished = std::move(writer).finish();
  ASSERT_TRUE(finished) << finished.error().message();
}

// Label fields are a fixed 32 bytes padded with NULs. The label ends at the first NUL, and if
// there is none `find` returns npos and `substr` keeps all 32 bytes.
std::string label_at(const Bytes& file, std::size_t at) {
  std::string label(reinterpret_cast<const char*>(file.data() + at), 32);
  return label.substr(0, label.find('\0'));
}

// With no entries the namespace table is only its 4-byte group count, so it follows the 24-byte
// header directly. As in the layout test below, the index offset is then 24 + 4 = 28 and the table
// size is 4.
TEST(QpkStreamWriter, EmptyArchiveIsHeaderAndZeroGroupCount) {
  ScratchDir dir;
  auto writer = must_create(dir.file("empty.qpk"));
  must_finish(writer);
  const Bytes expected = {'Q', 'P', 'K', 0, 2, 0, 0, 0, 0, 0, 0, 0, 28, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(read_bytes(dir.file("empty.qpk")), expected);
}

// Until `finish` runs, the count, index-offset and table-size fields of the header stay zero.
TEST(QpkStreamWriter, PlaceholderHeaderUntilFinished) {
  ScratchDir dir;
  const std::string path = dir.file("open.qpk");
  {
    auto writer = must_create(path);
    ASSERT_TRUE(writer.add("eor/portal", 1, 0, compressible(100)));
  }  // dropped unfinished
  const Bytes file = read_bytes(path);
  ASSERT_GT(file.size(), 24u);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 24),
            (Bytes{'Q', 'P', 'K', 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  auto reader = QpkReader::open(path);
  ASSERT_FALSE(reader);
  // The reader sees the zeroed placeholder fields and refuses the file instead of reading an empty
  // index.
  EXPECT_EQ(reader.error().message(), "Corruption detected: unfinished archive");
}

// Entries added as (eor/portal, 5), (eor/cell, 9), (eor/portal, 1): the table is sorted, the
// payloads stay in adding order.
TEST(QpkStreamWriter, LaysOutPayloadsGroupsAndSortedEntries) {
  ScratchDir dir;
  const std::string path = dir.file("order.qpk");
  const Bytes portal5 = compressible(4000, 1), cell9 = incompressible(300), portal1 = compressible(500, 2);
  auto writer = must_create(path);
  ASSERT_TRUE(writer.add("eor/portal", 5, 0x0E, portal5));
  ASSERT_TRUE(writer.add_pruned("eor/cell", 9, 253, cell9));
  ASSERT_TRUE(writer.add("eor/portal", 1, 0x01, portal1));
  must_finish(writer);

  const Bytes file = read_bytes(path);
  const Bytes frame5 = reference_frame(portal5), frame1 = reference_frame(portal1);
  // Only the cell payload is raw, because it is incompressible, so the payload area is the two
  // portal frames plus the 300 cell bytes.
  const std::uint64_t payload_end = 24 + frame5.size() + cell9.size() + frame1.size();
  // The 4-byte group count and two 40-byte group records follow the payloads. For example,
  // payloads ending at P put the entry table at P + 84.
  const std::uint64_t index_offset = payload_end + 4 + 2 * 40;
  ASSERT_EQ(file.size(), index_offset + 3 * 60) << "the entry table ends the file";
  // Header fields: the entry count (3) at offset 8, the 8-byte index offset at 12, and the
  // namespace table size, 4 + 2 * 40 = 84, at 20.
  EXPECT_EQ(le(file, 8, 4), 3u);
  EXPECT_EQ(le(file, 12, 8), index_offset);
  EXPECT_EQ(le(file, 20, 4), 84u);

  // Payloads in adding order from offset 24; compressed ones are exactly zstd's level-3 frame.
  EXPECT_EQ(Bytes(file.begin() + 24, file.begin() + 24 + static_cast<long>(frame5.size())), frame5);
  // The pruned cell entry was added second, so its raw bytes start right after the first portal
  // frame.
  const std::size_t cell_at = 24 + frame5.size();
  EXPECT_EQ(Bytes(file.begin() + static_cast<long>(cell_at), file.begin() + static_cast<long>(cell_at + cell9.size())),
            cell9);

  // Groups are sorted by label, so "eor/cell" comes before "eor/portal" even though a portal entry
  // was added first.
  const std::size_t groups = payload_end;
  EXPECT_EQ(le(file, groups, 4), 2u);
  EXPECT_EQ(label_at(file, groups + 4), "eor/cell");
  // After each 32-byte label come two u32 values. Here they are 0 then 1 for cell and 1 then 2 for
  // portal, which matches each group's first row in the sorted entry table and its number of
  // entries.
  EXPECT_EQ(le(file, groups + 36, 4), 0u);
  EXPECT_EQ(le(file, groups + 40, 4), 1u);
  EXPECT_EQ(label_at(file, groups + 44), "eor/portal");
  EXPECT_EQ(le(file, groups + 76, 4), 1u);
  EXPECT_EQ(le(file, groups + 80, 4), 2u);

  struct Expected {
    std::string ns;
    std::uint32_t id, type;
    std::uint64_t offset;
    std::size_t size, stored;
    std::uint8_t flags;
  };
  // Rows follow (namespace, id) order, while offsets keep the adding order. That is why portal id
  // 1, which was added last, sits after the cell bytes, and portal id 5 sits at 24.
  const Expected rows[] = {
      {"eor/cell", 9, 253, cell_at, cell9.size(), cell9.size(), kFlagPruned},
      {"eor/portal", 1, 1, cell_at + cell9.size(), portal1.size(), frame1.size(), kFlagCompressed},
      {"eor/portal", 5, 0x0E, 24, portal5.size(), frame5.size(), kFlagCompressed},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    // Entry records are 60 bytes each and start at the index offset.
    const std::size_t at = index_offset + 60 * i;
    SCOPED_TRACE(i);
    EXPECT_EQ(label_at(file, at), rows[i].ns);
    EXPECT_EQ(le(file, at + kId, 4), rows[i].id);
    EXPECT_EQ(le(file, at + kType, 4), rows[i].type);
    EXPECT_EQ(le(file, at + kOffset, 8), rows[i].offset);
    EXPECT_EQ(le(file, at + kSize, 4), rows[i].size);
    EXPECT_EQ(le(file, at + kStored, 4), rows[i].stored);
    EXPECT_EQ(le(file, at + kFlags, 4), rows[i].flags) << "flags, then three reserved zero bytes";
  }
}

TEST(QpkStreamWriter, FlagsCombineCompressionAndPruning) {
  struct Case {
    bool pruned, compressible;
    std::uint8_t flags;
  };
  // Compression sets 0x01 and pruning sets 0x04, independently. Incompressible data is stored raw,
  // so it never gets 0x01.
  for (const Case c :
       {Case{true, true, 0x05}, Case{false, false, 0x00}, Case{false, true, 0x01}, Case{true, false, 0x04}}) {
    ScratchDir dir;
    auto writer = must_create(dir.file("flags.qpk"));
    ASSERT_TRUE(writer.write_entry("ns", 7, 0, c.compressible ? compressible(1000) : incompressible(1000), c.pruned));
    must_finish(writer);
    auto reader = QpkReader::open(dir.file("flags.qpk"));
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->entries().at(0).flags, c.flags) << "pruned=" << c.pruned << " compressible=" << c.compressible;
  }
}

// A zero-byte entry gets no frame and no flags, and it takes the current write position. The next
// entry then starts at the same offset, 24.
TEST(QpkStreamWriter, EmptyEntryIsStoredRawAtTheNextEntrysOffset) {
  ScratchDir dir;
  auto writer = must_create(dir.file("e.qpk"));
  ASSERT_TRUE(writer.add("ns", 1, 0, Bytes{}));
  ASSERT_TRUE(writer.add("ns", 2, 0, incompressible(10)));
  must_finish(writer);
  auto reader = QpkReader::open(dir.file("e.qpk"));
  ASSERT_TRUE(reader);
  const QpkEntry& empty = reader->entries().at(0);
  EXPECT_EQ(empty.size, 0u);
  EXPECT_EQ(empty.stored_size, 0u);
  EXPECT_EQ(empty.flags, 0u);
  EXPECT_EQ(empty.offset, 24u);
  EXPECT_EQ(reader->entries().at(1).offset, 24u);
}

TEST(QpkStreamWriter, RejectsRepeatedPairsAndBadNamespacesWithoutWriting) {
  ScratchDir dir;
  const std::string path = dir.file("dup.qpk");
  auto writer = must_create(path);
  ASSERT_TRUE(writer.add("eor/portal", 42, 1, compressible(64)));
  ASSERT_TRUE(writer.add("eor/cell", 42, 1, compressible(64))) << "same id, other namespace";
  // The size is taken after two accepted entries, so any bytes a rejected call wrote would show up
  // in the comparison at the end.
  const std::size_t before = read_bytes(path).size();

  auto dup = writer.add_pruned("eor/portal", 42, 9, incompressible(50));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().is<DatError::DuplicateNamespacedId>());
  // The id appears as eight uppercase hex digits, so 42 is printed as 0000002A.
  EXPECT_EQ(dup.error().message(), "Duplicate namespaced file eor/portal:0000002A detected");

  // Checks for an empty label, a label longer than 32 bytes (33 here), and an embedded NUL, which
  // would cut the fixed label field short.
  const std::pair<std::string, std::string> bad[] = {
      {"", "Invalid namespace: namespace label cannot be empty"},
      {std::string(33, 'a'), "Invalid namespace: namespace label '" + std::string(33, 'a') + "' exceeds 32 bytes"},
      {std::string("a\0b", 3),
       "Invalid namespace: namespace label '" + std::string("a\0b", 3) + "' contains a NUL byte"},
  };
  for (const auto& [ns, message] : bad) {
    auto added = writer.add(ns, 1, 0, compressible(64));
    ASSERT_FALSE(added);
    EXPECT_TRUE(added.error().is<DatError::InvalidNamespace>());
    EXPECT_EQ(added.error().message(), message);
  }
  EXPECT_EQ(read_bytes(path).size(), before) << "rejected entries write nothing";
  ASSERT_TRUE(writer.add("eor/portal", 43, 1, compressible(64))) << "the writer stays usable";
  must_finish(writer);
  auto reader = QpkReader::open(path);
  ASSERT_TRUE(reader);
  // Three entries are kept: portal 42, cell 42 and portal 43. The duplicate and the three bad
  // namespaces added nothing.
  EXPECT_EQ(reader->entries().size(), 3u);
  EXPECT_THAT(reader->validate(), IsEmpty());
}

TEST(QpkStreamWriter, CatchesRepeatedIdsWhateverOrderTheyComeIn) {
  ScratchDir dir;
  auto writer = must_create(dir.file("order.qpk"));
  struct Step {
    const char* ns;
    std::uint32_t id;
    bool accepted;
  };
  // Ascending at first, then out of order, with another namespace in between.
  const Step steps[] = {{"a", 1, true},  {"a", 5, true},  {"a", 9, true},          {"a", 9, false},
                        {"b", 5, true},  {"a", 5, false}, {"a", 3, true},          {"a", 3, false},
                        {"a", 10, true}, {"a", 1, false}, {"b", 0xFFFFFFFF, true}, {"b", 5, false},
                        {"b", 0, true},  {"b", 0, false}};
  for (const Step& step : steps) {
    auto added = writer.add(step.ns, step.id, 0, compressible(16));
    EXPECT_EQ(added.has_value(), step.accepted) << step.ns << ":" << step.id;
    if (!step.accepted) {
      EXPECT_TRUE(added.error().is<DatError::DuplicateNamespacedId>()) << step.id;
    }
  }
  must_finish(writer);
  auto reader = QpkReader::open(dir.file("order.qpk"));
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->entries().size(), 8u);
  EXPECT_THAT(reader->validate(), IsEmpty());
}

// Payloads of every size around the write buffer's: each lands at its offset in adding order.
TEST(QpkStreamWriter, PayloadsOfAnySizeLandInAddingOrder) {
  ScratchDir dir;
  const std::string path = dir.file("sizes.qpk");
  const std::size_t buffer = QpkStreamWriter::kPayloadBufferSize;
  // Sizes fall just below, at, and above the payload buffer's size, including zero and several
  // buffers' worth. This exercises partial fills, exact fills, and payloads larger than the
  // buffer.
  const std::size_t sizes[] = {10, buffer - 20, 30, buffer, 1, buffer + 1, 0, 3 * buffer, 5, buffer / 2, buffer / 2 + 1};
  std::vector<Bytes> data;
  auto writer = must_create(path);
  for (std::uint32_t i = 0; i < std::size(sizes); ++i) {
    // The data is incompressible, so each payload is stored raw and its stored size equals its
    // data size.
    data.push_back(incompressible(sizes[i], i));
    ASSERT_TRUE(writer.add("ns", i, 0, data.back()));
  }
  must_finish(writer);
  auto reader = QpkReader::open(path);
  ASSERT_TRUE(reader);
  EXPECT_THAT(reader->validate(), IsEmpty());
  // Ids rise in adding order inside the single namespace, so the sorted table keeps adding order.
  // Each offset is therefore the running sum of the stored sizes before it.
  std::uint64_t offset = 24;
  for (const QpkEntry& entry : reader->entries()) {
    EXPECT_EQ(entry.offset, offset) << entry.id;
    EXPECT_EQ(reader->read(entry), data[entry.id]) << entry.id;
    offset += entry.stored_size;
  }
}

#ifndef _WIN32
// Makes writes past `bytes` fail with "File too large" while alive (the signal that would end
// the process is ignored meanwhile).
class FileSizeLimit {
 public:
  // Only the soft limit is changed. Ignoring SIGXFSZ makes a write past the limit fail with EFBIG
  // instead of killing the test process.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Restores the saved limit and the previous handler, so later tests can write files of any size.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_handler_);
  }

 private:
  rlimit saved_{};
  void (*previous_handler_)(int) = nullptr;
};
#endif

TEST(QpkStreamWriter, AFailedPayloadWriteFailsEveryLaterAddAndFinish) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no file-size limit (RLIMIT_FSIZE) to make a write fail";
#else
  ScratchDir dir;
  const std::string path = dir.file("limited.qpk");
  // Each entry is a quarter of the buffer and the file may hold only half a buffer, so the first
  // flush of a full buffer goes past the limit. Eight entries are enough to fill two buffers.
  const std::size_t entry = QpkStreamWriter::kPayloadBufferSize / 4;
  std::optional<DatError> failure;
  {
    FileSizeLimit limit(QpkStreamWriter::kPayloadBufferSize / 2);
    auto writer = must_create(path);
    // Entries that were accepted into the buffer are lost with it, so nothing more may follow.
    std::uint32_t id = 0;
    // Which add fails depends on when the buffer flushes, so the loop stops at the first error.
    for (; id < 8 && !failure; ++id)
      if (auto added = writer.add("ns", id, 0, incompressible(entry, id)); !added) failure = added.error();
    ASSERT_TRUE(failure.has_value()) << "the buffer should have been written, and failed";
    EXPECT_EQ(failure->message(), "IO error: File too large");
    // After a failed write, the writer keeps returning the same error, because the entries that
    // were lost in the buffer would leave later offsets wrong.
    auto later = writer.add("ns", 100, 0, compressible(10));
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message(), "IO error: File too large");
    auto finished = std::move(writer).finish();
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().message(), "IO error: File too large");
  }
  // The header was never rewritten, so the file stays marked as unfinished.
  auto reader = QpkReader::open(path);
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().message(), "Corruption detected: unfinished archive");
#endif
}

TEST(EntryLimits, FormatLimitsAreTheThirtyTwoBitFields) {
  const QpkLimits limits;
  // The arguments are the entry size, the number of entries so far, the number of namespaces so
  // far, and whether the entry opens a new namespace. 0xFFFFFFFF bytes is the largest size a u32
  // field can hold.
  EXPECT_EQ(entry_limit_violation(limits, 0xFFFFFFFFull, 0, 0, true), std::nullopt);
  EXPECT_EQ(entry_limit_violation(limits, 0x100000000ull, 0, 0, true),
            "its 4294967296 bytes exceed the 4294967295-byte limit of an archive entry");
  // One more entry is allowed while the count is below 0xFFFFFFFF, so the header's u32 count
  // cannot overflow.
  EXPECT_EQ(entry_limit_violation(limits, 1, 0xFFFFFFFEull, 1, false), std::nullopt);
  EXPECT_EQ(entry_limit_violation(limits, 1, 0xFFFFFFFFull, 1, false),
            "the archive already holds 4294967295 entries, the most its header can count");
  // 4 + 40 * 107374182 = 4294967284 fits a u32 table size; one more group would not.
  EXPECT_EQ(entry_limit_violation(limits, 1, 200000000, 107374181, true), std::nullopt);
  // At the namespace maximum, an entry for a namespace that already exists still fits. Only a new
  // namespace is refused.
  EXPECT_EQ(entry_limit_violation(limits, 1, 200000000, 107374182, false), std::nullopt);
  EXPECT_EQ(entry_limit_violation(limits, 1, 200000000, 107374182, true),
            "the archive already holds 107374182 namespaces, the most its namespace table can record");
}

TEST(QpkStreamWriter, RejectsEntriesBeyondItsLimitsBeforeWriting) {
  ScratchDir dir;
  const std::string path = dir.file("limits.qpk");
  // Going by the error messages below, this allows 8 bytes per entry, 4 entries and 2 namespaces.
  auto writer = must_create(path, QpkLimits{8, 4, 2});
  ASSERT_TRUE(writer.add("a", 1, 0, incompressible(8)));
  auto big = writer.add("a", 2, 0, incompressible(9));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(),
            "Other error: cannot store a:0x00000002: its 9 bytes exceed the 8-byte limit of an archive entry");
  // The refused 9-byte entry did not reserve id 2, so it can be added again with data that fits.
  ASSERT_TRUE(writer.add("a", 2, 0, incompressible(3))) << "a rejected entry claims no pair";
  ASSERT_TRUE(writer.add("b", 1, 0, incompressible(1)));
  auto third_namespace = writer.add("c", 1, 0, incompressible(1));
  ASSERT_FALSE(third_namespace);
  EXPECT_EQ(third_namespace.error().message(),
            "Other error: cannot store c:0x00000001: the archive already holds 2 namespaces, the most its "
            "namespace table can record");
  ASSERT_TRUE(writer.add("b", 2, 0, incompressible(1))) << "known namespaces still take entries";
  auto fifth = writer.add("a", 3, 0, incompressible(1));
  ASSERT_FALSE(fifth);
  EXPECT_THAT(fifth.error().message(), HasSubstr("the archive already holds 4 entries"));
  must_finish(writer);
  auto reader = QpkReader::open(path);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->entries().size(), 4u);
  // The payloads end where the namespace table begins. That is the 24-byte header plus the raw 8,
  // 3, 1 and 1 bytes of the four accepted entries, which is 37.
  EXPECT_EQ(reader->header().index_offset - reader->header().namespace_table_size, 24u + 8 + 3 + 1 + 1)
      << "rejected entries left no bytes behind";
  EXPECT_THAT(reader->validate(), IsEmpty());
}

TEST(QpkStreamWriter, CreateReportsFileAndHeaderFailures) {
  ScratchDir dir;
  // The parent directory does not exist, so opening the file fails with ENOENT before anything is
  // written.
  auto missing = QpkStreamWriter::create(dir.file("no/such/dir.qpk"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<DatError::Io>());
  EXPECT_EQ(missing.error().message(), "IO error: No such file or directory");

  // `dir.file("")` names the scratch directory itself, which cannot be opened as a file to write.
  auto is_dir = QpkStreamWriter::create(dir.file(""));
  ASSERT_FALSE(is_dir);
  EXPECT_EQ(is_dir.error().message(), "IO error: Is a directory");

#ifndef _WIN32  // Windows has no /dev/full
  // /dev/full accepts the open and refuses every write: the header record fails.
  auto full = QpkStreamWriter::create("/dev/full");
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is<DatError::BinWrite>());
  // The failure is reported at 0x0 because the placeholder header is written first, at the start
  // of the file.
  EXPECT_EQ(full.error().message(), "Binary write error: No space left on device at 0x0");
#endif
}

TEST(QpkStreamWriter, CreatesTheFileWithDefaultPermissions) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows files have no permission bits or umask";
#else
  ScratchDir dir;
  // Fixing the umask at 022 makes the expected mode 0644 whatever the test environment uses. The
  // old mask is restored before any assertion can return early.
  const mode_t old_mask = ::umask(022);
  auto writer = QpkStreamWriter::create(dir.file("mode.qpk"));
  ::umask(old_mask);
  ASSERT_TRUE(writer);
  EXPECT_EQ(fs::status(dir.file("mode.qpk")).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
#endif
}

// A pipe takes the header but has no position: payload and table writes fail with Io.
TEST(QpkStreamWriter, FailureToTakeThePositionIsAnIoError) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no named FIFOs in the file system";
#else
  ScratchDir dir;
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening the read end without blocking lets the writer's later open of the write end succeed,
  // because a FIFO blocks a writer only while there is no reader.
  const int reader_end = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader_end, 0);
  auto writer = must_create(fifo);
  auto added = writer.add("ns", 1, 0, compressible(10));
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().is<DatError::Io>());
  // Writing the header succeeds, but taking the write position on a pipe fails with ESPIPE.
  EXPECT_EQ(added.error().message(), "IO error: Illegal seek");
  auto finished = std::move(writer).finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().message(), "IO error: Illegal seek");
  // `writer` was consumed by `finish`, and calling it afterwards must return an error rather than
  // crash.
  auto again = writer.add("ns", 2, 0, compressible(10));
  ASSERT_FALSE(again) << "a finished writer refuses entries instead of crashing";
  EXPECT_EQ(again.error().message(), "IO error: Bad file descriptor");
  ::close(reader_end);
#endif
}

// Checksummed frames are kept whatever their length: the data stored as is would carry none.
TEST(StoredPayload, KeepsTheFrameOnlyWhenStrictlyShorterUnlessItCarriesAChecksum) {
  const Bytes data = {1, 2, 3, 4};
  struct Case {
    FrameResult frame;
    bool checksum;
    bool compressed;
    Bytes stored;
    std::string error;
  };
  // Without a checksum, the data is kept raw unless the frame is strictly shorter: 3 < 4 keeps the
  // frame, while 4 and 5 keep the data. With a checksum, the frame is kept at any length. A
  // compression failure always keeps the data and records the error text.
  const Case cases[] = {
      {Bytes{9, 9, 9}, false, true, Bytes{9, 9, 9}, ""},
      {Bytes{9, 9, 9, 9}, false, false, data, ""},
      {Bytes{9, 9, 9, 9, 9}, false, false, data, ""},
      {tl::unexpected(CompressionFailure{"Allocation error"}), false, false, data, "Allocation error"},
      {Bytes{9, 9, 9}, true, true, Bytes{9, 9, 9}, ""},
      {Bytes{9, 9, 9, 9}, true, true, Bytes{9, 9, 9, 9}, ""},
      {Bytes{9, 9, 9, 9, 9}, true, true, Bytes{9, 9, 9, 9, 9}, ""},
      {tl::unexpected(CompressionFailure{"Allocation error"}), true, false, data, "Allocation error"},
  };
  for (const Case& c : cases) {
    const StoredPayload payload = StoredPayload::choose(data, c.frame, {.checksum = c.checksum});
    EXPECT_EQ(payload.compressed(), c.compressed);
    EXPECT_EQ(payload.bytes(), c.stored);
    // `size()` is always the original data length (4), whether the raw bytes or the frame are
    // stored.
    EXPECT_EQ(payload.size(), 4u);
    EXPECT_EQ(payload.compression_error(), c.error);
  }
}

// With checksums every entry, empty and incompressible ones too, is zstd's own frame with a
// checksum, reads back, and is counted as checksummed; without, none is.
TEST(QpkStreamWriter, WithChecksumsEveryEntryIsAFrameCarryingOne) {
  ScratchDir dir;
  const Bytes entries[] = {compressible(5000), incompressible(300), Bytes{}};
  for (const bool checksum : {true, false}) {
    const std::string path = dir.file(checksum ? "checksum.qpk" : "plain.qpk");
    // The same three entries are written twice: once with checksummed frames, once with the
    // default storage.
    auto writer = QpkStreamWriter::create(path, {.checksum = checksum}).value();
    for (std::uint32_t id = 0; id < std::size(entries); ++id) ASSERT_TRUE(writer.add("ns", id, 0, entries[id]));
    must_finish(writer);
    const QpkReader reader = QpkReader::open(path).value();
    const Bytes image = read_bytes(path);
    for (const QpkEntry& e : reader.entries()) {
      const Bytes& data = entries[e.id];
      EXPECT_EQ(reader.read(e).value(), data) << e.id;
      if (!checksum) continue;
      // With checksums, even the empty and incompressible entries are stored as frames, so the
      // only flag is compression.
      EXPECT_EQ(e.flags, kFlagCompressed) << e.id;
      const auto stored = image.begin() + static_cast<std::ptrdiff_t>(e.offset);
      EXPECT_EQ(Bytes(stored, stored + e.stored_size), reference_frame(data, true)) << e.id;
    }
    // `verify` counts checksummed entries: all 3 in the checksummed archive and none in the plain
    // one.
    EXPECT_EQ(reader.verify().checksummed, checksum ? 3u : 0u);
  }
}

// A checksummed frame may outgrow its data, and so the limit of an entry; it is refused rather
// than stored with a truncated size.
TEST(QpkStreamWriter, RefusesAChecksummedFrameBeyondTheEntryLimit) {
  ScratchDir dir;
  const std::string path = dir.file("limit.qpk");
  // Entries are limited to 64 bytes. The compressible first entry fits because its frame is
  // shorter than its data.
  auto writer = QpkStreamWriter::create(path, {.limits = QpkLimits{64, 10, 10}, .checksum = true}).value();
  ASSERT_TRUE(writer.add("a", 1, 0, compressible(64)));
  const Bytes frame = reference_frame(incompressible(64), true);
  // An incompressible frame carries a header and a checksum on top of the data, so it is larger
  // than the 64 input bytes.
  ASSERT_GT(frame.size(), 64u);
  for (const bool prepared : {false, true}) {
    // The limit is checked for both paths: a frame compressed inside `add`, and a payload prepared
    // outside the writer and passed to `write_stored`.
    auto refused =
        prepared ? writer.write_stored("a", 3, 0, StoredPayload::prepare(make_compression_context().get(),
                                                                        incompressible(64), {.checksum = true}),
                                       false)
                 : writer.add("a", 2, 0, incompressible(64));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              fmt::format("Other error: cannot store a:0x{:08X}: its {}-byte frame exceeds the 64-byte limit of an "
                          "archive entry",
                          prepared ? 3 : 2, frame.size()));
  }
  must_finish(writer);
  const QpkReader reader = QpkReader::open(path).value();
  EXPECT_EQ(reader.entries().size(), 1u);
  EXPECT_THAT(reader.validate(), IsEmpty()) << "a refused frame left no bytes behind";
}

TEST(CompressFrame, GivesTheSameFrameWhateverTheContextDidBefore) {
  ZstdCCtxPtr ctx = make_compression_context();
  ASSERT_TRUE(ctx);
  const Bytes data = compressible(10000, 3);
  // These parameters differ from the level-3, checksum-free reference frame. `compress_frame` must
  // reset them before every frame, or the output would depend on earlier calls.
  ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel, 19);
  ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_checksumFlag, 1);
  ASSERT_TRUE(compress_frame(ctx.get(), incompressible(777)));
  auto frame = compress_frame(ctx.get(), data);
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, reference_frame(data));
  // The frame header records the content size, which the reader can check.
  EXPECT_EQ(ZSTD_getFrameContentSize(frame->data(), frame->size()), data.size());
}

TEST(CompressFrame, AScratchBufferGivesTheSameFramesWhateverItHeldBefore) {
  ZstdCCtxPtr ctx = make_compression_context();
  ASSERT_TRUE(ctx);
  Bytes scratch;
  // Large then small (the scratch holds the large frame's bytes), empty, and one too large to
  // keep a scratch for.
  const Bytes inputs[] = {compressible(200000, 1), incompressible(300, 2), compressible(50, 3), Bytes{},
                          incompressible(kMaxScratchSize + 100, 4)};
  for (const Bytes& data : inputs) {
    auto frame = compress_frame(ctx.get(), data, scratch);
    ASSERT_TRUE(frame) << data.size();
    EXPECT_EQ(*frame, reference_frame(data)) << data.size();
    // Whatever input went through it, the scratch never stays larger than `kMaxScratchSize`.
    EXPECT_LE(scratch.size(), kMaxScratchSize);
  }
}

class CapturedArchiveLog {
 public:
  // Any logger already registered under this name is dropped first, so that this one, which writes
  // to the string stream, takes its place. The pattern prints the level, the logger name and the
  // message, and the level lets warnings through.
  CapturedArchiveLog() {
    spdlog::drop("velmora_dat::archive");
    auto logger = std::make_shared<spdlog::logger>("velmora_dat::archive",
                                                   std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_));
    logger->set_pattern("%l %n %v");
    logger->set_level(spdlog::level::warn);
    spdlog::register_logger(logger);
  }
  // Dropping the logger on destruction means later tests start without it.
  ~CapturedArchiveLog() { spdlog::drop("velmora_dat::archive"); }
  std::string text() const { return stream_.str(); }

 private:
  std::ostringstream stream_;
};

TEST(QpkStreamWriter, CompressionFailureIsLoggedAndTheDataStoredRaw) {
  ScratchDir dir;
  CapturedArchiveLog log;
  auto writer = must_create(dir.file("warn.qpk"));
  const Bytes data = compressible(300);
  // `choose` is given a failed compression, so the data is stored raw. The warning is logged when
  // the entry is written, and it names the entry as namespace:0x plus eight hex digits.
  ASSERT_TRUE(writer.write_stored("eor/portal", 0x2A, 0,
                                  StoredPayload::choose(data, tl::unexpected(CompressionFailure{"Boom"})), true));
  ASSERT_TRUE(writer.add("eor/portal", 0x2B, 0, compressible(300)));
  must_finish(writer);
  // The log must hold exactly one line. The second entry compresses normally and logs nothing.
  EXPECT_EQ(log.text(), "warning velmora_dat::archive Compression failed for eor/portal:0x0000002A: Boom\n");
  auto reader = QpkReader::open(dir.file("warn.qpk"));
  ASSERT_TRUE(reader);
  const QpkEntry& entry = reader->entries().at(0);
  // Only the pruned flag is set, because the stored bytes are the raw 300 bytes of data.
  EXPECT_EQ(entry.flags, kFlagPruned);
  EXPECT_EQ(entry.stored_size, 300u);
  EXPECT_EQ(reader->read(entry), data);
}

// The logger it registers itself follows the process-wide level, as loggers the program sets up do.
TEST(QpkStreamWriter, RegistersItsLoggerWhenNobodyDid) {
  // The logger is dropped and the process-wide level set to err. The level seen on a logger the
  // writer registers can then come only from the global setting.
  spdlog::drop("velmora_dat::archive");
  const spdlog::level::level_enum old_level = spdlog::get_level();
  spdlog::set_level(spdlog::level::err);
  ScratchDir dir;
  auto writer = must_create(dir.file("log.qpk"));
  // The compression failure makes the writer log a warning, and it registers its logger when it
  // does so.
  ASSERT_TRUE(
      writer.write_stored("ns", 1, 0, StoredPayload::choose(Bytes{1}, tl::unexpected(CompressionFailure{"x"})), false));
  auto logger = spdlog::get("velmora_dat::archive");
  ASSERT_NE(logger, nullptr);
  EXPECT_EQ(logger->level(), spdlog::level::err);
  spdlog::drop("velmora_dat::archive");
  // Restores the global level and the registry so that later tests are not affected.
  spdlog::set_level(old_level);
}

// Payloads prepared elsewhere (as worker threads would) give the very same archive.
TEST(QpkStreamWriter, PreparedPayloadsGiveAByteIdenticalArchive) {
  ScratchDir dir;
  std::vector<Bytes> data;
  // Every third payload is incompressible, so the direct and staged paths both have raw entries
  // and frames to agree on.
  for (std::uint32_t i = 0; i < 40; ++i)
    data.push_back(i % 3 == 0 ? incompressible(i * 37, i) : compressible(i * 113, static_cast<std::uint8_t>(i)));

  auto direct = must_create(dir.file("direct.qpk"));
  // Ids run downward (40 to 1), so the sorted table differs from adding order. Types follow i, and
  // every other entry is pruned.
  for (std::uint32_t i = 0; i < data.size(); ++i) ASSERT_TRUE(direct.write_entry("ns", 40 - i, i, data[i], i % 2));
  must_finish(direct);

  std::vector<StoredPayload> prepared;
  ZstdCCtxPtr worker = make_compression_context();
  // One compression context prepares every payload, as a worker thread would, before the staged
  // writer exists.
  for (const Bytes& d : data) prepared.push_back(StoredPayload::prepare(worker.get(), d));
  auto staged = must_create(dir.file("staged.qpk"));
  for (std::uint32_t i = 0; i < data.size(); ++i)
    ASSERT_TRUE(staged.write_stored("ns", 40 - i, i, std::move(prepared[i]), i % 2));
  must_finish(staged);

  // The two files must match byte for byte, so preparing payloads outside the writer cannot change
  // offsets, flags or frames.
  EXPECT_EQ(read_bytes(dir.file("direct.qpk")), read_bytes(dir.file("staged.qpk")));
}

}  // namespace
}  // namespace velmora_dat::archive
