/*
 * Tests QpkReader on images written by QpkStreamWriter and on images from the fixture's
 * build_image, which can lay out headers, tables and payloads with any damage. open must refuse a
 * file whose header or tables it cannot read, or whose tables break a rule, with a message naming
 * every problem. load skips those rule checks, so validate can list the problems one per line in a
 * fixed order. read and find are tested on both sound and faulty tables. Expected offsets follow
 * from a 24-byte header, a namespace table of a 4-byte count plus 40 bytes per group, and 60-byte
 * entry records.
 */
#include "velmora/dat/archive/reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "archive/qpk_fixture.hpp"

namespace velmora_dat::archive {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Writes `image` and loads it without judging its tables; the load must succeed.
QpkReader open_image(const ScratchDir& dir, const Bytes& image) {
  // Every helper writes to the same file name, so each call replaces the previous image.
  const std::string path = dir.file("image.qpk");
  write_bytes(path, image);
  // Unlike open, load does not judge the tables, so a faulty image still gives a reader whose
  // validate lists the faults.
  auto reader = QpkReader::load(path);
  EXPECT_TRUE(reader) << reader.error().message();
  return std::move(reader).value();
}

std::string open_error(const ScratchDir& dir, const Bytes& image) {
  const std::string path = dir.file("image.qpk");
  write_bytes(path, image);
  auto reader = QpkReader::open(path);
  // Success is turned into the text "opened", so that a wrong result shows up in the message
  // comparisons.
  return reader ? "opened" : reader.error().message();
}

std::vector<std::string> lines_of(const Problems& problems) {
  std::vector<std::string> lines;
  for (const Problem& problem : problems) lines.push_back(problem_line(problem));
  return lines;
}

std::vector<std::string> problems_of(const ScratchDir& dir, const Bytes& image) {
  return lines_of(open_image(dir, image).validate());
}

TEST(QpkReader, RoundTripsWhatTheWriterStored) {
  ScratchDir dir;
  const std::string path = dir.file("round.qpk");
  // Keyed by (namespace, id), which is the order in which the reader must list entries. Each value
  // holds the payload and the pruned flag it was written with.
  std::map<std::pair<std::string, std::uint32_t>, std::pair<Bytes, bool>> added;
  auto writer = QpkStreamWriter::create(path);
  ASSERT_TRUE(writer);
  const char* namespaces[] = {"eor/portal", "eor/cell", "velmora/core", "eor/portal2", "eor"};
  for (std::uint32_t i = 0; i < 200; ++i) {
    const std::string ns = namespaces[i % 5];
    // The multiplier is odd, so the ids of the 200 values of i are distinct modulo 2^32. The xor
    // flips the top bit, spreading ids on both sides of 0x80000000.
    const std::uint32_t id = (i * 2654435761u) ^ 0x80000000u;
    // Every fourth payload is random bytes (empty for i = 0); the rest are compressible runs of
    // different lengths and seeds.
    Bytes data = i % 4 == 0 ? incompressible(i * 7, i) : compressible(i * 31, static_cast<std::uint8_t>(i));
    const bool pruned = i % 3 == 0;
    added[{ns, id}] = {data, pruned};
    ASSERT_TRUE(writer->write_entry(ns, id, i, std::move(data), pruned));
  }
  ASSERT_TRUE(std::move(*writer).finish());

  auto reader = QpkReader::open(path);
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_THAT(reader->validate(), IsEmpty());
  ASSERT_EQ(reader->entries().size(), added.size());
  ASSERT_EQ(reader->groups().size(), 5u);
  EXPECT_EQ(reader->groups()[0].ns.label(), "eor") << "a label sorts before the longer labels it starts";
  auto expected = added.begin();
  for (const QpkEntry& e : reader->entries()) {
    // The map orders by (label text, id): the same order as 32 zero-padded bytes.
    ASSERT_EQ(std::pair(std::string(e.ns.label()), e.id), expected->first);
    EXPECT_EQ(reader->read(e), expected->second.first);
    EXPECT_EQ(e.pruned(), expected->second.second);
    ++expected;
  }
  // i = 2 went to namespaces[2], "velmora/core", with file type 2.
  const QpkEntry* found = reader->find("velmora/core", (2u * 2654435761u) ^ 0x80000000u);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->file_type, 2u);
  EXPECT_EQ(reader->find("velmora/core", 12345), nullptr);
  // An empty namespace finds nothing rather than failing.
  EXPECT_EQ(reader->find("", 1), nullptr);
}

TEST(QpkReader, OpensTheEmptyArchive) {
  ScratchDir dir;
  auto writer = QpkStreamWriter::create(dir.file("e.qpk"));
  ASSERT_TRUE(writer && std::move(*writer).finish());
  auto reader = QpkReader::open(dir.file("e.qpk"));
  ASSERT_TRUE(reader);
  // 28 = the 24-byte header plus the 4-byte group count of an empty namespace table.
  EXPECT_EQ(reader->header().index_offset, 28u);
  EXPECT_THAT(reader->entries(), IsEmpty());
  EXPECT_THAT(reader->validate(), IsEmpty());
}

TEST(QpkReader, RefusesEveryTruncation) {
  ScratchDir dir;
  const std::string path = dir.file("t.qpk");
  auto writer = QpkStreamWriter::create(path);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->add("a", 1, 0, compressible(200)));
  ASSERT_TRUE(writer->add("b", 2, 0, incompressible(20)));
  ASSERT_TRUE(std::move(*writer).finish());
  const Bytes whole = read_bytes(path);
  // Every proper prefix, down to the empty file, must fail to open.
  for (std::size_t n = 0; n < whole.size(); ++n)
    EXPECT_NE(open_error(dir, Bytes(whole.begin(), whole.begin() + static_cast<long>(n))), "opened") << n;
  EXPECT_EQ(open_error(dir, Bytes(whole.begin(), whole.begin() + 10)),
            "Corruption detected: file of 10 bytes is shorter than the 24-byte header");
  // The two 60-byte records fill the last 120 bytes, so the table starts at size - 120; dropping
  // one byte leaves it one byte short.
  EXPECT_EQ(open_error(dir, Bytes(whole.begin(), whole.end() - 1)),
            fmt::format("Corruption detected: entry table of 2 records at offset {} runs past the end of the "
                        "{}-byte file",
                        whole.size() - 120, whole.size() - 1));
}

TEST(QpkReader, RefusesHeadersAndTablesItCannotRead) {
  ScratchDir dir;
  // Layout: header [0, 24), payload [24, 27), namespace table [27, 71) (count plus one 40-byte
  // group), entry record [71, 131).
  const Bytes sound = build_image({raw("a", 1, Bytes{1, 2, 3})}, {{"a", 0, 1}});
  struct Case {
    std::size_t at, width;
    std::uint64_t value;
    std::string message;
  };
  // Each case overwrites one field of the sound image. The header fields are magic at 0, version
  // at 4, entry count at 8, entry table offset at 12 and namespace table size at 20. The group
  // count sits at 27 and the group's first label byte at 31. Byte 73 is the entry's third label
  // byte, after 'a' and a zero. Worked numbers: a 72-byte table ending at 71 would start at -1,
  // and 2 groups need 4 + 2 x 40 = 84 bytes.
  const Case cases[] = {
      {0, 1, 'X', "Invalid magic for format: QPK"},
      {4, 4, 3, "Unsupported version: 3"},
      {12, 8, 1000, "Corruption detected: entry table offset 1000 lies beyond the end of the 131-byte file"},
      {8, 4, 2, "Corruption detected: entry table of 2 records at offset 71 runs past the end of the 131-byte file"},
      {20, 4, 3, "Corruption detected: namespace table of 3 bytes cannot hold its group count"},
      {20, 4, 72, "Corruption detected: namespace table of 72 bytes ending at offset 71 would start before the file"},
      {27, 4, 2, "Corruption detected: namespace table of 44 bytes cannot hold its 2 groups"},
      {31, 1, 0, "Corruption detected: namespace group 0: Invalid namespace: namespace label cannot be empty"},
      {73, 1, 'x', "Corruption detected: entry 0: namespace field of 'a' has bytes after its zero padding"},
  };
  for (const Case& c : cases) {
    Bytes image = sound;
    put_le(image, c.at, c.value, c.width);
    EXPECT_EQ(open_error(dir, image), c.message);
  }
  auto missing = QpkReader::open(dir.file("missing.qpk"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Failed to open file at " + dir.file("missing.qpk") + ": No such file or directory");
}

TEST(QpkReader, AnUnfinishedHeaderIsNamedAsSuch) {
  ScratchDir dir;
  Bytes image = build_image({raw("a", 1, Bytes{1})}, {{"a", 0, 1}});
  // Zeroes the entry count, the entry table offset and the namespace table size, leaving magic and
  // version intact.
  for (std::size_t i = 8; i < 24; ++i) image[i] = 0;
  EXPECT_EQ(open_error(dir, image), "Corruption detected: unfinished archive");
}

TEST(QpkReader, ReportsOrderRepeatsAndGroupCoverage) {
  ScratchDir dir;
  const Bytes data = {7};
  // Unsorted, with a repeated pair that is not next to its twin.
  EXPECT_THAT(problems_of(dir, build_image({raw("a", 2, data), raw("a", 1, data), raw("a", 2, data)}, {{"a", 0, 3}})),
              ElementsAre("entry 1 (a:0x00000001) is out of order after entry 0 (a:0x00000002)",
                          "entry 2 repeats a:0x00000002 of entry 0"));
  // Overlapping groups, and an entry inside the wrong group.
  EXPECT_THAT(problems_of(dir, build_image({raw("a", 1, data), raw("b", 1, data), raw("b", 2, data)},
                                           {{"a", 0, 2}, {"b", 1, 2}})),
              ElementsAre("entry 1 (b:0x00000001) lies in namespace group 0 (a)",
                          "namespace group 1 (b) starts at entry 1, expected 2"));
  // A gap, an empty group, groups out of order and repeated, and coverage short of the table.
  EXPECT_THAT(problems_of(dir, build_image({raw("a", 1, data), raw("b", 1, data), raw("c", 1, data)},
                                           {{"b", 1, 1}, {"a", 2, 0}, {"b", 2, 0}})),
              ElementsAre("namespace group 0 (b) starts at entry 1, expected 0", "namespace group 1 (a) is empty",
                          "namespace group 1 (a) is out of order after group 0 (b)", "namespace group 2 (b) is empty",
                          "namespace group 2 repeats namespace b",
                          "namespace groups end at entry 2, but the table holds 3 entries"));
  // A group running past the table also leaves coverage ending at 5 rather than 1, and both are
  // reported.
  EXPECT_THAT(problems_of(dir, build_image({raw("a", 1, data)}, {{"a", 0, 5}})),
              ElementsAre("namespace group 0 (a) runs past the 1-entry table",
                          "namespace groups end at entry 5, but the table holds 1 entries"));
}

TEST(QpkReader, ReportsFlagsReservedBytesAndSizes) {
  ScratchDir dir;
  RawEntry flagged = raw("a", 1, Bytes{1, 2});
  // Of the bits 0x0C only 0x08 is reported, so 0x04 is a bit the reader knows.
  flagged.flags = 0x0C;
  RawEntry reserved = raw("a", 2, Bytes{3});
  reserved.reserved16 = 0x100;
  RawEntry short_raw = raw("a", 3, Bytes{4, 5});
  // Claims 3 bytes while 2 are stored uncompressed.
  short_raw.size = 3;
  EXPECT_THAT(
      problems_of(dir, build_image({flagged, reserved, short_raw}, {{"a", 0, 3}})),
      ElementsAre("entry 0 (a:0x00000001) has unknown flag bits 0x08",
                  "entry 1 (a:0x00000002) has non-zero reserved bytes",
                  "entry 2 (a:0x00000003): stored uncompressed, but its stored size 2 differs from its size 3"));
}

TEST(QpkReader, ChecksEveryCompressedFrame) {
  ScratchDir dir;
  const Bytes data = compressible(5000);
  // zstd's one-shot API records the content size in the frame by default, which the "frame holds"
  // check compares against.
  const Bytes frame = reference_frame(data);
  Bytes two_frames = frame;
  two_frames.insert(two_frames.end(), frame.begin(), frame.end());

  RawEntry wrong_size = raw_compressed("a", 1, data);
  // Claims one byte more than the frame records.
  wrong_size.size += 1;
  RawEntry doubled = raw_compressed("a", 2, data);
  // Two frames back to back; the check counts only the first frame's bytes against the stored
  // length.
  doubled.stored = two_frames;
  RawEntry cut = raw_compressed("a", 3, data);
  // Dropping the last byte leaves a frame that zstd rejects as damaged.
  cut.stored.pop_back();
  RawEntry not_zstd = raw("a", 4, compressible(100));
  // Plain bytes marked as compressed.
  not_zstd.flags = kFlagCompressed;

  const std::string n = std::to_string(data.size());
  EXPECT_THAT(problems_of(dir, build_image({wrong_size, doubled, cut, not_zstd}, {{"a", 0, 4}})),
              ElementsAre("entry 0 (a:0x00000001): zstd frame holds " + n + " bytes, the entry " +
                              std::to_string(data.size() + 1),
                          "entry 1 (a:0x00000002): zstd frame covers " + std::to_string(frame.size()) + " of its " +
                              std::to_string(two_frames.size()) + " stored bytes",
                          HasSubstr("entry 2 (a:0x00000003): damaged zstd frame: "),
                          "entry 3 (a:0x00000004): stored bytes are not a zstd frame"));

  // read applies the same size check, naming the entry by namespace and id instead of by its
  // index.
  const QpkReader reader = open_image(dir, build_image({wrong_size}, {{"a", 0, 1}}));
  auto read = reader.read(reader.entries().at(0));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "Corruption detected: entry a:0x00000001: zstd frame holds " + n +
                                        " bytes, the entry " + std::to_string(data.size() + 1));
}

// A frame that does not record its size is bounded by its blocks, then held to `size` exactly.
TEST(QpkReader, FramesWithoutContentSizeAreDecodedAndHeldToSize) {
  ScratchDir dir;
  const Bytes data = compressible(3000, 5);
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  // A content-size flag of 0 leaves the size out of the frame header, as the assertion below
  // confirms.
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_contentSizeFlag, 0);
  Bytes frame(ZSTD_compressBound(data.size()));
  frame.resize(ZSTD_compress2(ctx, frame.data(), frame.size(), data.data(), data.size()));
  ZSTD_freeCCtx(ctx);
  ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);

  // One frame with four claimed sizes: exact, one short, one over, and the largest 32-bit value.
  const QpkReader reader =
      open_image(dir, build_image({raw_frame("a", 1, frame, 3000), raw_frame("a", 2, frame, 2999),
                                   raw_frame("a", 3, frame, 3001), raw_frame("a", 4, frame, 0xFFFFFFFFu)},
                                  {{"a", 0, 4}}));
  // Only the exact claim reads back the data.
  EXPECT_EQ(reader.read(reader.entries()[0]), data);
  EXPECT_THAT(lines_of(reader.validate()),
              ElementsAre(HasSubstr("entry 1 (a:0x00000002): zstd frame does not decompress to 2999 bytes: "),
                          "entry 2 (a:0x00000003): zstd frame decompresses to 3000 bytes, the entry 3001",
                          HasSubstr("entry 3 (a:0x00000004): zstd frame holds at most ")));
}

TEST(QpkReader, ReportsPayloadsOutsideOrOverlappingTheirRegion) {
  ScratchDir dir;
  RawEntry inside_header = raw("a", 1, Bytes{1, 2});
  // Both payloads were stored from 24, giving the region [24, 28); offset 10 falls inside the
  // header.
  inside_header.offset = 10;
  RawEntry into_table = raw("a", 2, Bytes{3, 4});
  // Offset 30 lies past the region's end at 28, inside the namespace table.
  into_table.offset = 30;
  EXPECT_THAT(problems_of(dir, build_image({inside_header, into_table}, {{"a", 0, 2}})),
              ElementsAre("entry 0 (a:0x00000001) stores 2 bytes at offset 10, outside the payload region [24, 28)",
                          "entry 1 (a:0x00000002) stores 2 bytes at offset 30, outside the payload region [24, 28)",
                          "payload bytes [24, 28) belong to no entry"));

  RawEntry first = raw("a", 1, Bytes{1, 2, 3});
  RawEntry overlapping = raw("a", 2, Bytes{4, 5});
  // Its bytes were appended at 27, but the record points at 25, inside entry 0's bytes [24, 27).
  overlapping.offset = 25;
  RawEntry empty = raw("a", 3, Bytes{});
  empty.offset = 25;  // occupies nothing, so overlaps nothing
  EXPECT_THAT(problems_of(dir, build_image({first, overlapping, empty}, {{"a", 0, 3}})),
              ElementsAre("entry 1 (a:0x00000002) at offset 25 overlaps the stored bytes of entry 0 (a:0x00000001)",
                          "payload bytes [27, 29) belong to no entry"));
}

TEST(QpkReader, ReportsTablesThatDoNotFitTheirPlace) {
  ScratchDir dir;
  // 24 + 1 + 44 + 60 = 129 bytes, and one extra byte follows.
  Bytes trailing = build_image({raw("a", 1, Bytes{1})}, {{"a", 0, 1}});
  trailing.push_back(0);
  EXPECT_THAT(problems_of(dir, trailing), ElementsAre("entry table ends at offset 129, but the file is 130 bytes"));

  // A namespace table holding a record more than its count.
  Bytes padded = build_image({raw("a", 1, Bytes{1})}, {{"a", 0, 1}, {"b", 1, 0}});
  // The table starts at 25, after the single payload byte. Its count drops to 1 while it stays 4 +
  // 2 x 40 = 84 bytes long.
  put_le(padded, 25, 1, 4);
  EXPECT_THAT(problems_of(dir, padded), ElementsAre("namespace table is 84 bytes; its 1 groups take 44"));

  // The empty archive with a namespace table reaching back into the header.
  Bytes reaching = build_image({}, {});
  // An empty image's table is [24, 28); claiming 12 bytes that end at 28 moves its start back to
  // 16.
  put_le(reaching, 20, 12, 4);
  EXPECT_THAT(problems_of(dir, reaching), ElementsAre("namespace table starts at offset 16, inside the 24-byte header",
                                                      "namespace table is 12 bytes; its 0 groups take 4"));
}

TEST(QpkReader, OpeningRefusesTablesThatBreakARuleWithEveryProblem) {
  ScratchDir dir;
  // Out of order, and the groups do not follow the labels' order.
  const Bytes unsorted = build_image({raw("b", 1, Bytes{1}), raw("a", 9, Bytes{2})}, {{"b", 0, 1}, {"a", 1, 1}});
  const std::vector<std::string> problems = problems_of(dir, unsorted);
  ASSERT_EQ(problems.size(), 2u);
  // open puts every problem, in validate's order, after its prefix, joined by "; ".
  EXPECT_EQ(open_error(dir, unsorted), fmt::format("Corruption detected: {}; {}", problems[0], problems[1]));
}

TEST(QpkReader, FindsEntriesInAnUnsortedTableToo) {
  ScratchDir dir;
  const QpkReader reader =
      open_image(dir, build_image({raw("b", 1, Bytes{1}), raw("a", 9, Bytes{2})}, {{"b", 0, 1}, {"a", 1, 1}}));
  const QpkEntry* found = reader.find("a", 9);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(reader.read(*found), Bytes{2});
  // b:1 has id 1, but in another namespace, so a:1 is absent.
  EXPECT_EQ(reader.find("a", 1), nullptr);
}

}  // namespace
}  // namespace velmora_dat::archive
