/*
 * Tests QpkLookup, which answers (namespace, id) queries by reading parts of an archive through a
 * ByteSource rather than loading the whole entry table. CountingSource serves an image from memory
 * and counts read calls, so a test can bound how many reads one find costs. Results are checked
 * against QpkReader, which holds the whole table. The tests also cover a small table fetched whole
 * when the archive is opened, and damage that is reported only when a search reads the damaged
 * page. They also check that opening rejects a bad namespace table with the same message QpkReader
 * gives.
 */
#include "velmora/dat/archive/lookup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include <fmt/format.h>

#include "archive/qpk_fixture.hpp"

namespace velmora_dat::archive {
namespace {

using namespace testing;
using ::testing::HasSubstr;

// An archive in memory that counts the reads made of it, as a server would count requests.
class CountingSource final : public ByteSource {
 public:
  explicit CountingSource(Bytes bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t size() const override { return bytes_.size(); }
  const std::string& validator() const override { return none_; }
  // The bounds are checked without computing offset + size. A request that would pass the end gets
  // an unexpected-EOF error rather than a partial copy, and it is still counted.
  DatResult<void> read(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    ++reads;
    if (offset > bytes_.size() || out.size() > bytes_.size() - offset)
      return tl::unexpected(DatError::Io{IoError::unexpected_eof()});
    std::memcpy(out.data(), bytes_.data() + offset, out.size());
    return {};
  }
  // Mutable because read is const; tests set it to zero just before the calls they measure.
  mutable int reads = 0;

 private:
  Bytes bytes_;
  std::string none_;
};

// Three groups: ids spread evenly over the id space, ids in three tight clusters far apart,
// and a single entry. Both large groups span many pages.
Bytes layered_archive(const ScratchDir& dir) {
  const std::string path = dir.file("layered.qpk");
  auto writer = QpkStreamWriter::create(path);
  EXPECT_TRUE(writer);
  // Ids 7 + i x 200003 for i up to 19999 reach 3,999,860,004, which stays below 2^32, so they are
  // spread evenly with no wrap.
  for (std::uint32_t i = 0; i < 20000; ++i)
    EXPECT_TRUE(writer->write_entry("even", 7 + i * 200003u, 1, Bytes{static_cast<std::uint8_t>(i)}, false));
  // Each cluster holds 4000 ids three apart. For example, the first cluster runs from 0x01000000
  // to 0x01000000 + 11997.
  for (std::uint32_t base : {0x01000000u, 0x80000000u, 0xFFFF0000u})
    for (std::uint32_t i = 0; i < 4000; ++i)
      EXPECT_TRUE(writer->write_entry("clustered", base + i * 3, 2, Bytes{static_cast<std::uint8_t>(i)}, false));
  // This makes 32001 entries in all, which the last test's expected message depends on. Groups
  // sort by label: clustered, even, single.
  EXPECT_TRUE(writer->write_entry("single", 42, 3, compressible(500), false));
  EXPECT_TRUE(std::move(*writer).finish());
  return read_bytes(path);
}

// The source is returned with the lookup so that the test can reset and read its counter.
std::pair<QpkLookup, std::shared_ptr<CountingSource>> open_lookup(const Bytes& image) {
  auto source = std::make_shared<CountingSource>(image);
  auto lookup = QpkLookup::open(source);
  EXPECT_TRUE(lookup) << lookup.error().message();
  return {std::move(*lookup), source};
}

TEST(QpkLookup, FindsWhatTheWholeTableReaderFindsReadingAFewPagesPerEntry) {
  ScratchDir dir;
  const Bytes image = layered_archive(dir);
  write_bytes(dir.file("image.qpk"), image);
  const QpkReader reader = QpkReader::open(dir.file("image.qpk")).value();
  auto [lookup, source] = open_lookup(image);
  for (const QpkNamespaceGroup& group : reader.groups()) {
    // The number of pages the group's records fill, rounded up.
    const double pages = std::ceil(static_cast<double>(group.count) / QpkLookup::kPageRecords);
    // Halving alone would take ceil(log2(pages)) + 1 reads; a guess gone wrong costs one more
    // each time at most.
    const int bound = 2 * (static_cast<int>(std::ceil(std::log2(pages))) + 1);
    int most = 0;
    // Samples the group: its first record, then every 37th record (after a single step of 1 when
    // the index is a multiple of 37). This keeps the 20000-entry group cheap to walk.
    for (std::uint64_t i = group.first; i < group.first + group.count; i += i % 37 == 0 ? 1 : 37) {
      const QpkEntry& e = reader.entries()[i];
      source->reads = 0;
      // A failed read is an error, while an absent id is an empty optional; hence the two
      // assertions.
      auto found = lookup.find(e.ns, e.id);
      ASSERT_TRUE(found) << found.error().message();
      ASSERT_TRUE(found->has_value()) << e.id;
      EXPECT_EQ(std::tie((*found)->id, (*found)->offset, (*found)->size, (*found)->file_type),
                std::tie(e.id, e.offset, e.size, e.file_type));
      most = std::max(most, source->reads);
    }
    EXPECT_LE(most, bound) << group.ns.label();
  }
  const QpkEntry& single = reader.entries().back();
  // The one compressed payload, read through the lookup, must equal what the whole-table reader
  // returns.
  EXPECT_EQ(lookup.read(single).value(), reader.read(single).value());
  // Ids between, below and above those stored, and a namespace the archive lacks.
  for (const auto& [ns, id] : std::vector<std::pair<std::string, std::uint32_t>>{
           {"even", 8}, {"even", 0}, {"even", 0xFFFFFFFF}, {"clustered", 0x01000001}, {"clustered", 0x7FFFFFFF}}) {
    auto found = lookup.find(*ResourceNamespace::new_(ns), id);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_FALSE(found->has_value()) << ns << " " << id;
  }
  source->reads = 0;
  // An unknown namespace is answered from the namespace table read at open, with no further reads.
  EXPECT_FALSE(lookup.find(*ResourceNamespace::new_("absent"), 1).value().has_value());
  EXPECT_EQ(source->reads, 0);
}

TEST(QpkLookup, ASmallTableComesWholeWithTheNamespaceTable) {
  ScratchDir dir;
  const std::string path = dir.file("small.qpk");
  auto writer = QpkStreamWriter::create(path);
  ASSERT_TRUE(writer);
  // 5000 records are expected to be few enough for open to fetch the entry table whole.
  for (std::uint32_t i = 0; i < 5000; ++i) ASSERT_TRUE(writer->write_entry("eor/cell", i * 5, 1, Bytes{1, 2}, false));
  ASSERT_TRUE(std::move(*writer).finish());
  auto [lookup, source] = open_lookup(read_bytes(path));
  EXPECT_EQ(source->reads, 2);  // the header, then both tables
  // 24995 = 4999 x 5 is the last id; the read count below shows that none of these finds reads
  // again.
  for (std::uint32_t id : {0u, 12345u, 24995u}) EXPECT_TRUE(lookup.find(*ResourceNamespace::new_("eor/cell"), id).value());
  EXPECT_EQ(source->reads, 2);
}

// Where record `index`'s bytes lie in the image.
std::size_t record_at(const Bytes& image, std::uint64_t index) {
  ByteCursor cursor(image);
  const QpkHeader header = QpkHeader::read(cursor);
  // Records have a fixed size and start at the header's index_offset, so record i lies at
  // index_offset + i x kEntryRecordSize.
  return static_cast<std::size_t>(header.index_offset + index * kEntryRecordSize);
}

TEST(QpkLookup, APageThatBreaksARuleIsReportedWhenItIsRead) {
  ScratchDir dir;
  const Bytes image = layered_archive(dir);
  // "even" is the second group: its records start after the 12,000 clustered ones.
  const std::uint64_t damaged = 12000 + 15000;
  const std::uint32_t id = 7 + 15000 * 200003u;
  const ResourceNamespace even = *ResourceNamespace::new_("even");
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    std::string reported;
  };
  // In the record layout build_image writes, byte 56 is the flags byte. Bytes 32 to 35 are the id,
  // so swapping them with the next record's id gives the later record the smaller id. Byte 47 is
  // the top byte of the 8-byte payload offset at 40, so 0x7F moves the payload far past the file.
  const Case cases[] = {
      {"unknown flag", [&](Bytes& b) { b[record_at(b, damaged) + 56] = 0x80; },
       fmt::format("entry {} (even:0x{:08X}) has unknown flag bits 0x80", damaged, id)},
      {"swapped ids",
       [&](Bytes& b) {
         std::swap_ranges(b.begin() + static_cast<std::ptrdiff_t>(record_at(b, damaged) + 32),
                          b.begin() + static_cast<std::ptrdiff_t>(record_at(b, damaged) + 36),
                          b.begin() + static_cast<std::ptrdiff_t>(record_at(b, damaged + 1) + 32));
       },
       fmt::format("entry {} (even:0x{:08X}) is out of order after entry {} (even:0x{:08X})", damaged + 1, id,
                   damaged, id + 200003u)},
      {"payload past the region", [&](Bytes& b) { b[record_at(b, damaged) + 47] = 0x7F; }, "outside the payload region"},
  };
  for (const Case& c : cases) {
    Bytes bytes = image;
    c.damage(bytes);
    // Each case opens a fresh lookup on its own damaged copy of the image.
    auto [lookup, source] = open_lookup(bytes);
    auto found = lookup.find(even, id);
    ASSERT_FALSE(found) << c.what;
    EXPECT_THAT(found.error().message(), HasSubstr(c.reported)) << c.what;
    // A page the search never reads is not judged: only verification reads every page.
    EXPECT_TRUE(lookup.find(even, 7).value().has_value()) << c.what;
  }
}

TEST(QpkLookup, OpeningRefusesTheNamespaceTableInTheWholeTableReadersWords) {
  ScratchDir dir;
  Bytes image = layered_archive(dir);
  ByteCursor cursor(image);
  const QpkHeader header = QpkHeader::read(cursor);
  // The last group's count, one too many.
  const std::size_t count_at = static_cast<std::size_t>(header.index_offset - 4);
  // Only the low byte changes, so the count becomes 2 and the group runs one record past the
  // table.
  image[count_at] += 1;
  write_bytes(dir.file("image.qpk"), image);
  const std::string expected = QpkReader::open(dir.file("image.qpk")).error().message();
  EXPECT_THAT(expected, HasSubstr("runs past the 32001-entry table"));
  // The lookup must report the same text, word for word, as the whole-table reader.
  EXPECT_EQ(QpkLookup::open(std::make_shared<CountingSource>(image)).error().message(), expected);
}

}  // namespace
}  // namespace velmora_dat::archive
