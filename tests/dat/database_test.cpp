/*
 * Builds synthetic dat images with DatBuilder, saves them to numbered files in a temporary
 * directory, and opens them through DatDatabase::new_ to check how the reader handles the header,
 * block chains, the directory tree and file contents. The fixture's open and open_ok are the
 * single path from a built image to a database; write_raw bypasses the builder to produce
 * truncated images. HandBuiltTree adds a shared builder whose nodes each test lays out by hand,
 * pointing unused branches at an offset beyond any file so that any read of them would fail.
 */
#include "velmora/dat/database.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "velmora/synth/builder.hpp"
#include "velmora/synth/temp_dir.hpp"

namespace velmora_dat {
namespace {

using velmora_synth::DatBuilder;
using velmora_synth::DatLayout;
using velmora_synth::NodeSpec;
using velmora_synth::TempDir;

// Bytes that differ from position to position and from seed to seed, so a block read from the
// wrong place shows.
Bytes pattern(std::size_t n, std::uint32_t seed) {
  Bytes out(n);
  // The (i >> 8) term shifts each 256-byte run by one, so two runs never repeat. For example, with
  // seed 1, byte 0 is 7, byte 1 is 138 and byte 256 is 8.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
  return out;
}

// Only the block size differs from a default layout.
DatLayout layout_with_block_size(std::uint32_t block_size) {
  DatLayout layout;
  layout.header.block_size = block_size;
  return layout;
}

class DatDatabaseTest : public ::testing::Test {
 protected:
  // Every call saves to a new file name, so a database opened earlier never sees its file
  // overwritten by a later save.
  DatResult<DatDatabase> open(const DatBuilder& dat) {
    const std::string path = dir_.path(fmt::format("test{}.dat", ++saved_));
    dat.save(path);
    return DatDatabase::new_(path);
  }
  // Throwing turns a failed open into a test error that carries the reader's own message.
  DatDatabase open_ok(const DatBuilder& dat) {
    DatResult<DatDatabase> db = open(dat);
    if (!db) throw std::runtime_error(db.error().message());
    return std::move(*db);
  }
  // Writes the bytes exactly as given, so a test can hand the reader an image the builder would
  // not produce, such as one cut short.
  std::string write_raw(const Bytes& bytes) {
    const std::string path = dir_.path(fmt::format("raw{}.dat", ++saved_));
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  TempDir dir_;
  int saved_ = 0;
};

// ---- Header ----

TEST_F(DatDatabaseTest, ReadsEveryHeaderFieldAsStoredAndAcceptsNonsense) {
  DatBuilder dat;
  // The bytes before the header are set to all ones, so the result cannot depend on what lies
  // there.
  for (std::uint32_t at = 0; at < DatHeader::kOffset; at += 4) dat.write_u32_at(at, 0xFFFFFFFF);
  DatHeader h;
  std::uint32_t next = 0x11111111;
  // Each field gets a different value: 0x11111111, then 0x11111112, and so on. A field read into
  // the wrong place therefore fails the comparison.
  for (std::uint32_t* field : {&h.magic, &h.block_size, &h.file_size, &h.dataset, &h.subset, &h.free_head,
                               &h.free_tail, &h.free_count, &h.new_lru, &h.old_lru, &h.use_lru, &h.master_map_id,
                               &h.engine_version, &h.game_version, &h.version_minor})
    *field = next++;
  // Holds zeros and high bytes, so the string must come back as 16 raw bytes and not be cut at a
  // NUL.
  h.version_string = {'v', 0, 0xFF, '1', 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x80};
  // A zero root offset means there is no directory to read, so the nonsense values are never
  // followed.
  h.root_offset = 0;
  dat.set_header(h);

  const DatDatabase db = open_ok(dat);
  EXPECT_EQ(db.header(), h);
  EXPECT_TRUE(db.entries().empty());
  EXPECT_EQ(db.kind(), DatKind::Unrecognized);
}

TEST_F(DatDatabaseTest, AFileShorterThanItsHeaderNamesTheFirstFieldItCannotSupply) {
  const Bytes image = DatBuilder().bytes();
  const char* fields[] = {"magic",       "block_size", "file_size",     "dataset",        "subset",
                          "free_head",   "free_tail",  "free_count",    "root_offset",    "new_lru",
                          "old_lru",     "use_lru",    "master_map_id", "engine_version", "game_version"};
  for (std::size_t length = 0; length < 400; ++length) {
    // This list gives the on-disk order, with root_offset after free_count. The header starts at
    // byte 320, and each field there takes 4 bytes. For example, length 333 gives (333 - 320) / 4
    // = 3, which names "dataset". Lengths below 320 fail on magic. Lengths from 380 to 395 fail
    // inside the 16-byte version string, and 396 to 399 fail inside version_minor.
    const std::string field = length < 380 ? fields[length < 320 ? 0 : (length - 320) / 4]
                              : length < 396 ? "version_string"
                                             : "version_minor";
    const auto db = DatDatabase::new_(write_raw(Bytes(image.begin(), image.begin() + length)));
    ASSERT_FALSE(db.has_value()) << length;
    EXPECT_TRUE(db.error().is<DatError::BinRead>());
    EXPECT_EQ(db.error().message(),
              "Binary read error: failed to fill whole buffer; While parsing field '" + field + "' in DatHeader")
        << length;
  }
  // At 400 bytes the whole header is present, and with no directory that is enough to open.
  EXPECT_TRUE(DatDatabase::new_(write_raw(Bytes(image.begin(), image.begin() + 400))).has_value());
}

TEST_F(DatDatabaseTest, AMissingFileIsAPathError) {
  const std::string path = dir_.path("missing.dat");
  const auto db = DatDatabase::new_(path);
  ASSERT_FALSE(db.has_value());
  EXPECT_TRUE(db.error().is<DatError::PathError>());
  // The message ends with the system's text for the missing-file errno.
  EXPECT_EQ(db.error().message(), "Failed to open file at " + path + ": No such file or directory");
}

TEST_F(DatDatabaseTest, ADirectoryIsRefusedWhenOpened) {
  const auto db = DatDatabase::new_(dir_.root());
  ASSERT_FALSE(db.has_value());
  EXPECT_TRUE(db.error().is<DatError::PathError>());
  EXPECT_EQ(db.error().message(), "Failed to open file at " + dir_.root() + ": not a regular file but a directory");
}

// ---- Block chains ----

TEST_F(DatDatabaseTest, SizeZeroReadsNothingWhateverTheOffset) {
  const DatDatabase db = open_ok(DatBuilder());
  for (std::uint32_t offset : {0u, 1u, 0xFFFFFFFFu}) {
    // A zero size returns an empty result before the offset is used, so even 0xFFFFFFFF is
    // accepted.
    const auto bytes = db.read_file_data(offset, 0);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_TRUE(bytes->empty());
  }
}

TEST_F(DatDatabaseTest, GathersAFileAcrossShuffledBlocks) {
  DatLayout layout;
  // The shuffle places blocks out of file order, so the reader must follow each link and cannot
  // rely on block adjacency.
  layout.shuffle_seed = 3;
  DatBuilder dat(layout);
  const Bytes two_blocks = pattern(2000, 1);
  // Twenty full payloads of 1020 bytes plus 17 more make 21 blocks.
  const Bytes many_blocks = pattern(20 * 1020 + 17, 2);
  const DatFileEntry a = dat.add_file({.id = 1, .data = two_blocks});
  const DatFileEntry b = dat.add_file({.id = 2, .data = many_blocks});
  dat.write_directory();
  ASSERT_EQ(dat.chain_blocks(a.offset).size(), 2u) << "1,020 bytes in the first block, 980 in the second";
  const std::vector<std::uint32_t> blocks = dat.chain_blocks(b.offset);
  ASSERT_EQ(blocks.size(), 21u);
  EXPECT_FALSE(std::is_sorted(blocks.begin(), blocks.end())) << "the chain should jump backwards somewhere";

  const DatDatabase db = open_ok(dat);
  EXPECT_EQ(db.read_file_data(a.offset, a.size), two_blocks);
  EXPECT_EQ(db.read_file_data(b.offset, b.size), many_blocks);
  // A size shorter than the entry's own size reads just the first three payloads.
  EXPECT_EQ(db.read_file_data(b.offset, 1020 * 3), Bytes(many_blocks.begin(), many_blocks.begin() + 1020 * 3));
}

TEST_F(DatDatabaseTest, DataEndingWithAPayloadDoesNotFollowTheLink) {
  DatBuilder dat;
  const Bytes data = pattern(2040, 5);
  const std::uint32_t first = dat.add_chain(data);
  // 2040 bytes fill exactly two 1020-byte payloads, so the reader stops at the end of the second
  // block and never looks at its link.
  dat.set_link(dat.chain_blocks(first)[1], 0xFFFFFF00);  // would fail if followed
  const DatDatabase db = open_ok(dat);
  EXPECT_EQ(db.read_file_data(first, 2040), data);
  EXPECT_EQ(db.read_file_data(first, 1020), Bytes(data.begin(), data.begin() + 1020));
}

TEST_F(DatDatabaseTest, ALastBlockSuppliesTheRestContiguously) {
  DatBuilder dat;
  const std::uint32_t first = dat.add_chain(pattern(3000, 6));
  // A zero link on the first block ends the chain there, yet 3000 bytes are still wanted.
  dat.set_link(first, 0);
  const Bytes image = dat.bytes();
  const DatDatabase db = open_ok(dat);
  // Past its payload the read runs on through the next blocks' links and payloads alike.
  EXPECT_EQ(db.read_file_data(first, 3000), Bytes(image.begin() + first + 4, image.begin() + first + 3004));
}

TEST_F(DatDatabaseTest, ALinkOrPayloadPastTheEndIsAnUnexpectedEndOfFile) {
  DatBuilder dat;
  const DatFileEntry linked = dat.add_file({.id = 1, .data = pattern(3000, 1)});
  const DatFileEntry cut = dat.add_file({.id = 2, .data = pattern(1500, 2)});
  dat.write_directory();
  // The first file's second block is placed 4096 bytes past the end. The second entry below claims
  // a size that runs its chain past the end.
  dat.set_link(linked.offset, static_cast<std::uint32_t>(dat.length()) + 4096);
  const DatDatabase db = open_ok(dat);
  for (const DatFileEntry& e : {linked, DatFileEntry{.offset = cut.offset, .size = 0xFFFFFFFF}}) {
    const auto bytes = db.read_file_data(e.offset, e.size);
    ASSERT_FALSE(bytes.has_value());
    EXPECT_TRUE(bytes.error().is<DatError::Io>());
    EXPECT_EQ(bytes.error().message(), "IO error: failed to fill whole buffer");
  }
  // get_file passes the chain error through unchanged.
  EXPECT_EQ(db.get_file(1).error().message(), "IO error: failed to fill whole buffer");

  DatBuilder truncated;
  const std::uint32_t first = truncated.add_chain(pattern(1500, 2));
  // The file is cut 100 bytes into the second block, so that block's payload cannot be filled.
  truncated.truncate(truncated.chain_blocks(first)[1] + 100);
  EXPECT_EQ(open_ok(truncated).read_file_data(first, 1500).error().message(), "IO error: failed to fill whole buffer");
}

TEST_F(DatDatabaseTest, AChainThatCyclesPastTheFileLengthIsCorruption) {
  DatBuilder dat(layout_with_block_size(16));
  const Bytes data = pattern(200, 9);
  const std::uint32_t first = dat.add_chain(data);
  // Linking the last block back to the first turns the chain into a loop. With 16-byte blocks, 200
  // bytes take 17 payloads of 12 bytes before the loop closes.
  dat.set_link(dat.chain_blocks(first).back(), first);
  const DatDatabase db = open_ok(dat);
  EXPECT_EQ(db.read_file_data(first, 200), data) << "a cycle the data never reaches is harmless";
  // As many bytes as the file holds take more 12-byte payloads than 16-byte blocks fit in it.
  const auto looped = db.read_file_data(first, static_cast<std::uint32_t>(dat.length()));
  ASSERT_FALSE(looped.has_value());
  EXPECT_TRUE(looped.error().is<DatError::Corruption>());
  EXPECT_EQ(looped.error().message(),
            fmt::format("Corruption detected: block chain at offset 0x{:08X} is longer than the file", first));
}

TEST_F(DatDatabaseTest, ABlockSizeWithoutPayloadIsRefusedWhenAChainMustBeRead) {
  // A block size of 4 or less leaves no payload after the 4-byte link, so a chain could never
  // advance.
  for (std::uint32_t block_size : {0u, 1u, 3u, 4u}) {
    DatBuilder dat;
    dat.add_file({.id = 1, .data = pattern(10, 1)});
    dat.write_directory();
    DatHeader h = dat.header();
    h.block_size = block_size;
    dat.set_header(h);
    // The open fails because the root node is stored in a chain that cannot be read.
    const auto db = open(dat);
    ASSERT_FALSE(db.has_value()) << block_size;
    EXPECT_TRUE(db.error().is<DatError::Corruption>());
    EXPECT_EQ(db.error().message(),
              fmt::format("Corruption detected: block size {} leaves no room for block payload", block_size));

    h.root_offset = 0;  // nothing to read: the header alone is accepted
    dat.set_header(h);
    const DatDatabase empty = open_ok(dat);
    // With no root, open succeeds. A zero-size read still returns empty, but any read of one byte
    // or more needs a payload and fails.
    EXPECT_TRUE(empty.read_file_data(1024, 0).has_value());
    EXPECT_TRUE(empty.read_file_data(1024, 1).error().is<DatError::Corruption>());
  }
  // Five bytes leave a 1-byte payload, which is slow but valid.
  DatBuilder five(layout_with_block_size(5));
  five.add_file({.id = 1, .data = pattern(10, 1)});
  five.write_directory();
  EXPECT_EQ(open_ok(five).get_file(1), pattern(10, 1));
}

// ---- Directory ----

struct TreeCase {
  const char* name;
  velmora_synth::DatHeader header;
  std::size_t max_entries;
  std::uint32_t files;
};

TEST_F(DatDatabaseTest, LoadsDeepDirectoriesWithThousandsOfIds) {
  const TreeCase cases[] = {
      {"portal, full nodes", velmora_synth::portal_header(), 61, 5000},
      {"cell, small nodes", velmora_synth::cell_header(), 4, 3000},
  };
  for (const auto& c : cases) {
    // Four entries per node make the cell tree deep. Sixty-one per node is the most a node holds,
    // as a later test shows.
    DatBuilder dat({.header = c.header, .max_entries_per_node = c.max_entries, .shuffle_seed = 11});
    std::unordered_map<std::uint32_t, DatFileEntry> expected;
    for (std::uint32_t i = 0; i < c.files; ++i) {
      // Ids step by 0x10001, so they are distinct and spread over a wide range.
      const std::uint32_t id = 0x01000000 + i * 0x10001;
      // Every entry field varies from file to file, so comparing entries() checks each field.
      // bit_flags is shifted by one so bit 0, which entry 3 of the compression test sets to
      // request decompression, stays clear.
      const DatFileEntry e = dat.add_file({.id = id, .data = pattern(i % 1500, i), .compress = i % 3 == 0,
                                           .bit_flags = (i % 5) << 1, .timestamp = i, .version = ~i});
      expected.emplace(id, e);
    }
    const auto layout = dat.write_directory();
    EXPECT_GE(layout.depth(), 3u) << c.name;
    const DatDatabase db = open_ok(dat);
    EXPECT_EQ(db.entries(), expected) << c.name;
    // Every seventh file is read back, including compressed ones and those of size 0.
    for (std::uint32_t i = 0; i < c.files; i += 7) {
      const auto bytes = db.get_file(0x01000000 + i * 0x10001);
      ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
      EXPECT_EQ(*bytes, pattern(i % 1500, i)) << c.name << " file " << i;
    }
  }
}

TEST_F(DatDatabaseTest, AnEmptyDirectoryFindsNothing) {
  // One image has no root; the other has a root node with no entries and no branches. Both must
  // behave as an empty directory.
  DatBuilder no_root;
  DatBuilder empty_leaf;
  DatHeader h = empty_leaf.header();
  h.root_offset = empty_leaf.add_node({});
  empty_leaf.set_header(h);
  for (const DatBuilder* dat : {&no_root, &empty_leaf}) {
    const DatDatabase db = open_ok(*dat);
    EXPECT_TRUE(db.entries().empty());
    const auto missing = db.get_file(0x2A);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().is<DatError::NotFound>());
    // The id appears as eight uppercase hex digits.
    EXPECT_EQ(missing.error().message(), "File ID 0000002A not found in provider");
  }
}

// Builds a directory entry with only an id and a version; its offset and size stay zero.
DatFileEntry entry(std::uint32_t id, std::uint32_t version = 0) { return {.id = id, .version = version}; }

class HandBuiltTree : public DatDatabaseTest {
 protected:
  void set_root(std::uint32_t root) {
    DatHeader h = dat_.header();
    h.root_offset = root;
    dat_.set_header(h);
  }
  std::vector<std::uint32_t> loaded_ids() {
    const DatDatabase db = open_ok(dat_);
    return db.sorted_ids();
  }

  DatBuilder dat_;
  // No test image reaches this offset, so a branch set to it would fail the open if it were
  // followed.
  const std::uint32_t past_end_ = 0x7FFFFFF0;
};

TEST_F(HandBuiltTree, FollowsBranchesZeroToN) {
  const std::uint32_t c0 = dat_.add_node({.entries = {entry(1)}});
  const std::uint32_t c2 = dat_.add_node({.entries = {entry(5)}});
  // n = 2: branches 0 to 2 count, the zero branch 1 is skipped, branch 3 is never read.
  set_root(dat_.add_node({.entries = {entry(2), entry(4)}, .branches = {c0, 0, c2, past_end_}}));
  EXPECT_EQ(loaded_ids(), (std::vector<std::uint32_t>{1, 2, 4, 5}));
}

TEST_F(HandBuiltTree, ANonLeafWithoutEntriesVisitsOnlyBranchZero) {
  const std::uint32_t c0 = dat_.add_node({.entries = {entry(1)}});
  // A node with no entries has n = 0, so only branch 0 is visited and the branch past the end is
  // ignored.
  set_root(dat_.add_node({.branches = {c0, past_end_}}));
  EXPECT_EQ(loaded_ids(), (std::vector<std::uint32_t>{1}));
}

TEST_F(HandBuiltTree, AZeroFirstBranchMakesALeaf) {
  // A zero in branch 0 marks a leaf, so the other branches are never read, even though they point
  // past the end.
  set_root(dat_.add_node({.entries = {entry(1), entry(2)}, .branches = {0, past_end_, past_end_}}));
  EXPECT_EQ(loaded_ids(), (std::vector<std::uint32_t>{1, 2}));
}

TEST_F(HandBuiltTree, TheEntryMetLastInTheWalkWins) {
  // The walk visits a node's entries and then its branches in order. For id 9 it meets versions 1,
  // 2 and 3 in turn; for id 8 it meets 1, 3 and then 4.
  const std::uint32_t grandchild = dat_.add_node({.entries = {entry(9, 3), entry(8, 3)}});
  const std::uint32_t c0 = dat_.add_node({.entries = {entry(9, 2)}, .branches = {grandchild, 0}});
  const std::uint32_t c1 = dat_.add_node({.entries = {entry(8, 4)}});
  set_root(dat_.add_node({.entries = {entry(9, 1), entry(8, 1)}, .branches = {c0, c1, 0}}));
  const DatDatabase db = open_ok(dat_);
  EXPECT_EQ(db.entries().at(9).version, 3u) << "a child's entry replaces its parent's, the deeper one last";
  EXPECT_EQ(db.entries().at(8).version, 4u) << "a later branch replaces an earlier one";
}

TEST_F(HandBuiltTree, AFullNodeIsReadAndOneEntryMoreFails) {
  NodeSpec full;
  for (std::uint32_t id = 1; id <= 61; ++id) full.entries.push_back(entry(id));
  const std::uint32_t root = dat_.add_node(full);
  set_root(root);
  EXPECT_EQ(open_ok(dat_).entries().size(), 61u);
  for (std::uint32_t count : {62u, 0xFFFFFFFFu}) {
    // With 62 or more, the next entry would start where the node's space ends. Its first field,
    // bit_flags, cannot be filled, and a huge count fails in the same way.
    dat_.set_entry_count(root, count);
    const auto db = open(dat_);
    ASSERT_FALSE(db.has_value());
    EXPECT_TRUE(db.error().is<DatError::BinRead>());
    EXPECT_EQ(db.error().message(),
              "Binary read error: failed to fill whole buffer; While parsing field 'bit_flags' in DatFileEntry");
  }
}

TEST_F(HandBuiltTree, ANodeReachedTwiceIsCorruption) {
  enum class Damage { None, BranchBackToRoot, NodeOnItself, TwoBranchesShareAChild };
  for (Damage damage : {Damage::None, Damage::BranchBackToRoot, Damage::NodeOnItself, Damage::TwoBranchesShareAChild}) {
    DatBuilder dat;
    const std::uint32_t child = dat.add_node({.entries = {entry(1)}});
    const std::uint32_t root = dat.add_node({.entries = {entry(2)}, .branches = {child, 0}});
    DatHeader h = dat.header();
    h.root_offset = root;
    dat.set_header(h);
    // The offset the error names is the node reached a second time. It is the root, unless two
    // branches share the child, in which case the assignment on the next lines changes it to the
    // child.
    std::uint32_t repeated = root;
    // The child becomes a non-leaf whose branch 0 leads back to the root.
    if (damage == Damage::BranchBackToRoot) dat.set_branch(child, 0, root);
    if (damage == Damage::NodeOnItself) dat.set_branch(root, 0, root);
    if (damage == Damage::TwoBranchesShareAChild) dat.set_branch(root, 1, repeated = child);

    const auto db = open(dat);
    if (damage == Damage::None) {
      EXPECT_TRUE(db.has_value());
      continue;
    }
    ASSERT_FALSE(db.has_value());
    EXPECT_TRUE(db.error().is<DatError::Corruption>());
    EXPECT_EQ(db.error().message(),
              fmt::format("Corruption detected: directory node at offset 0x{:08X} is reached more than once", repeated));
  }
}

TEST_F(HandBuiltTree, NestingDeeperThanTheLimitIsCorruption) {
  std::uint32_t node = dat_.add_node({.entries = {entry(1)}});
  // Builds a straight chain exactly kMaxDirectoryDepth nodes deep, which still opens. One more
  // parent node above it fails.
  for (std::uint32_t depth = 2; depth <= DatDatabase::kMaxDirectoryDepth; ++depth)
    node = dat_.add_node({.branches = {node}});
  set_root(node);
  EXPECT_EQ(open_ok(dat_).entries().size(), 1u);
  set_root(dat_.add_node({.branches = {node}}));
  const auto db = open(dat_);
  ASSERT_FALSE(db.has_value());
  EXPECT_TRUE(db.error().is<DatError::Corruption>());
  EXPECT_NE(db.error().message().find("nested deeper than 64 levels"), std::string::npos) << db.error().message();
}

// A 5 MB file whose directory pointed 309 entries at one 5 MB chain made the converter hold
// 1.3 GB and write 1.5 GB. Declared sizes are now bounded by the
// file's length; sizes beyond the file do not count, as reading them fails anyway.
TEST_F(HandBuiltTree, EntriesDeclaringMoreBytesThanTheFileAreCorruption) {
  const Bytes data = pattern(3000, 1);
  // All three entries point at the same chain. Entry 3's size of 0xFFFFFFFF lies beyond the file,
  // so it is left out of the total.
  const std::uint32_t chain = dat_.add_chain(data);
  const auto sharing = [&](std::uint32_t id, std::uint32_t size) { return DatFileEntry{.id = id, .offset = chain, .size = size}; };
  const std::uint32_t root = dat_.add_node({.entries = {sharing(1, 3000), sharing(2, 1000), sharing(3, 0xFFFFFFFF)}});
  set_root(root);
  const std::uint64_t length = dat_.length();
  // Byte offset of entry 2's size in the node: 62 branches, the count, one entry, then the
  // size's place in an entry.
  const std::uint64_t second_size = 62 * 4 + 4 + DatFileEntry::kSize + 12;

  const DatDatabase shared = open_ok(dat_);
  EXPECT_EQ(shared.get_file(2), Bytes(data.begin(), data.begin() + 1000)) << "sharing within the file's length opens";
  // Entry 1 keeps 3000 bytes, so entry 2 set to length - 3000 makes the total exactly length.
  // Setting one byte more makes it length + 1, which is refused.
  dat_.write_chain_u32(root, second_size, static_cast<std::uint32_t>(length - 3000));
  EXPECT_TRUE(open(dat_).has_value()) << "declaring exactly the file's length";

  dat_.write_chain_u32(root, second_size, static_cast<std::uint32_t>(length - 3000 + 1));
  const auto db = open(dat_);
  ASSERT_FALSE(db.has_value());
  EXPECT_TRUE(db.error().is<DatError::Corruption>());
  EXPECT_EQ(db.error().message(),
            fmt::format("Corruption detected: directory entries declare {} bytes of files, more than the file's {} bytes",
                        length + 1, length));
}

TEST_F(HandBuiltTree, ANodeThatCannotBeReadFailsTheOpen) {
  set_root(past_end_);
  EXPECT_EQ(open(dat_).error().message(), "IO error: failed to fill whole buffer");
  const std::uint32_t root = dat_.add_node({.entries = {entry(1)}});
  set_root(root);
  dat_.truncate(root + 1000);  // the node needs a second block
  EXPECT_EQ(open(dat_).error().message(), "IO error: failed to fill whole buffer");
}

// ---- Files ----

TEST_F(DatDatabaseTest, CompressedEntriesAreDecompressedOthersReturnedAsStored) {
  DatBuilder dat;
  const Bytes text = pattern(5000, 4);
  const Bytes damaged_stream = {10, 0, 0, 0, 0x40, 'a', 0x00, 0x00};  // ends after one byte
  dat.add_file({.id = 1, .data = text, .compress = true});
  // Bit 0x2 alone does not mark compression, so the stored bytes come back as they are.
  dat.add_file({.id = 2, .data = text, .bit_flags = 0x2});
  // Bit 0x1 marks the entry compressed. The damaged stream yields just 'a' instead of failing the
  // read.
  dat.add_file({.id = 3, .data = damaged_stream, .bit_flags = 0x1});
  dat.add_file({.id = 4, .data = {}});
  dat.write_directory();
  const DatDatabase db = open_ok(dat);
  EXPECT_TRUE(db.entries().at(1).compressed());
  // The stored size is the compressed size, which is smaller than the text.
  EXPECT_LT(db.entries().at(1).size, text.size());
  EXPECT_EQ(db.get_file(1), text);
  EXPECT_EQ(db.get_file(2), text);
  EXPECT_EQ(db.get_file(3), Bytes{'a'});
  EXPECT_EQ(db.get_file(4), Bytes{});
}

// One buffer reused from file to file, large to small to large, compressed or not, scattered or
// not, failing or not: every read gives what get_file gives, and nothing of an earlier file shows.
TEST_F(DatDatabaseTest, ReadingThroughAKeptBufferGivesWhatGetFileGives) {
  DatBuilder dat({.header = velmora_synth::cell_header(), .scatter_percent = 30, .scatter_seed = 2});
  // The sizes mix zero, one and large files. They are given in a non-monotonic order, so the
  // buffer grows and shrinks between reads.
  const std::vector<std::uint32_t> sizes = {9000, 0, 1, 252, 253, 4000, 3, 20000, 500};
  for (std::uint32_t id = 1; id <= sizes.size(); ++id)
    dat.add_file({.id = id, .data = pattern(sizes[id - 1], id), .compress = id % 3 == 0, .scatter = id % 2 == 0});
  const DatFileEntry broken = dat.add_file({.id = 100, .data = pattern(3000, 100)});
  dat.write_directory();
  // File 100's chain is broken, and id 404 does not exist, so both failure kinds are compared as
  // well.
  dat.set_link(broken.offset, static_cast<std::uint32_t>(dat.length()) + 4096);
  const DatDatabase db = open_ok(dat);
  Bytes buffer;
  for (std::uint32_t id : {1u, 2u, 3u, 100u, 4u, 5u, 8u, 6u, 7u, 9u, 1u, 404u}) {
    const DatResult<Bytes> expected = db.get_file(id);
    // The view points into buffer, so it is checked before the next iteration reuses the buffer.
    const DatResult<ByteView> read = db.get_file(id, buffer);
    ASSERT_EQ(read.has_value(), expected.has_value()) << id;
    if (expected) {
      EXPECT_EQ(Bytes(read->begin(), read->end()), *expected) << id;
    } else {
      EXPECT_EQ(read.error().message(), expected.error().message()) << id;
    }
  }
}

TEST_F(DatDatabaseTest, ManyThreadsReadOneDatabase) {
  DatBuilder dat({.header = velmora_synth::cell_header(), .shuffle_seed = 5});
  for (std::uint32_t id = 1; id <= 200; ++id) dat.add_file({.id = id, .data = pattern(id * 37, id), .compress = id % 2 == 0});
  dat.write_directory();
  const DatDatabase db = open_ok(dat);
  // Each thread counts in its own slot, so the threads never write to the same counter.
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (std::uint32_t id = 1; id <= 200; ++id)
        if (db.get_file(id) != pattern(id * 37, id)) ++mismatches[t];
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST_F(DatDatabaseTest, AMovedDatabaseKeepsItsFile) {
  DatBuilder dat;
  dat.add_file({.id = 1, .data = pattern(10, 1)});
  dat.write_directory();
  DatDatabase first = open_ok(dat);
  DatDatabase second = std::move(first);
  DatDatabase third = open_ok(DatBuilder());
  // Move assignment replaces the database third had opened; afterwards third must still read from
  // the first file.
  third = std::move(second);
  EXPECT_EQ(third.get_file(1), pattern(10, 1));
}

}  // namespace
}  // namespace velmora_dat
