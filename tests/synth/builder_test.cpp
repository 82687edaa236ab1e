// The DAT builder is the fixture of every DAT test, so its own guarantees are checked here.
#include "velmora/synth/builder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>

#include "velmora/dat/encoding.hpp"
#include "velmora/synth/lrs.hpp"
#include "velmora/synth/temp_dir.hpp"

namespace velmora_synth {
namespace {

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Reproducible pseudo-random bytes: each step advances a 32-bit linear congruential state and
// keeps its top byte, whose bits vary most. The same seed always gives the same bytes.
Bytes noise(std::size_t n, std::uint32_t seed) {
  Bytes out(n);
  for (auto& b : out) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  return out;
}

// Counts the back-reference tokens of a stream.
std::size_t back_references(const Bytes& stream) {
  std::size_t count = 0;
  std::size_t produced = 0;
  // The first four bytes are the decompressed size, little-endian. The top byte is widened to
  // size_t, so a value of 0x80 or more is not shifted into an int's sign bit.
  const std::size_t declared = stream[0] | stream[1] << 8 | stream[2] << 16 | std::size_t(stream[3]) << 24;
  for (std::size_t i = 4; i < stream.size() && produced < declared;) {
    // Each flag byte covers up to eight tokens, high bit first. A set bit is a two-byte reference
    // whose length, the second byte's low nibble plus 2, runs from 2 to 17; a clear bit is one
    // literal byte.
    const std::uint8_t flags = stream[i++];
    for (std::uint8_t mask = 0x80; mask != 0 && i < stream.size(); mask >>= 1) {
      if (flags & mask) {
        produced += (stream[i + 1] & 0x0F) + 2;
        i += 2;
        ++count;
      } else {
        ++produced;
        ++i;
      }
    }
  }
  return count;
}

TEST(CompressLrs, RoundTripsThroughTheDecoder) {
  Bytes long_repeats;
  // Runs of six 'x' broken by i truncated to eight bits, so matches are frequent but short.
  for (int i = 0; i < 2000; ++i) long_repeats.push_back(static_cast<std::uint8_t>(i % 7 == 0 ? i : 'x'));
  const Bytes inputs[] = {{}, {0x42}, text("ab"), text("abababababababababababab"), Bytes(100000, 0),
                          noise(5000, 1), long_repeats, text("the cat and the hat and the bat sat")};
  for (const Bytes& input : inputs) {
    const Bytes stream = compress_lrs(input);
    EXPECT_EQ(velmora_dat::utils::decompress_lrs(stream), input) << input.size();
  }
}

TEST(CompressLrs, UsesOverlappingAndDistantBackReferences) {
  const Bytes zeros = compress_lrs(Bytes(1700, 0));
  EXPECT_LT(zeros.size(), 250u) << "runs shrink to 17-byte self-overlapping references";
  // 1700 zeros are one literal, 99 references of 17 and one of 16, so exactly 100 references; the
  // stream is 4 + 13 flag bytes + 1 + 200 = 218 bytes.
  EXPECT_EQ(back_references(zeros), 100u);

  // Noise seldom repeats, so the 17 appended bytes are worth a reference only to their source
  // 3,000 bytes back.
  Bytes far = noise(3000, 7);
  const Bytes head(far.begin(), far.begin() + 17);
  far.insert(far.end(), head.begin(), head.end());  // a copy of bytes 3,000 back
  const Bytes stream = compress_lrs(far);
  EXPECT_EQ(velmora_dat::utils::decompress_lrs(stream), far);
  EXPECT_GE(back_references(stream), 1u);
}

// Lists the ids under the node at `offset`, which must be one of layout.nodes, in search order:
// child k then id k for each k, then the last child. A leaf gives its ids alone.
std::vector<std::uint32_t> in_order(const DirectoryLayout& layout, std::uint32_t offset) {
  const auto& node = *std::find_if(layout.nodes.begin(), layout.nodes.end(), [&](const auto& n) { return n.offset == offset; });
  std::vector<std::uint32_t> ids;
  for (std::size_t k = 0; k <= node.ids.size(); ++k) {
    if (!node.children.empty()) {
      const auto below = in_order(layout, node.children[k]);
      ids.insert(ids.end(), below.begin(), below.end());
    }
    if (k < node.ids.size()) ids.push_back(node.ids[k]);
  }
  return ids;
}

TEST(DatBuilder, WritesABalancedSearchTree) {
  struct Case {
    std::size_t max_entries;
    std::uint32_t files;
    std::uint32_t depth;
  };
  // Depth d with m ids per node holds at most (m+1)^d - 1 ids, and each case sits at an edge. 61 +
  // 62 × 61 = 3843 fill two levels and 3844 need three; 4^4 - 1 = 255; and 2^9 - 1 = 511 < 1000 ≤
  // 2^10 - 1.
  for (const Case& c : {Case{61, 61, 1}, Case{61, 62, 2}, Case{61, 3843, 2}, Case{61, 3844, 3}, Case{1, 1000, 10},
                        Case{3, 255, 4}, Case{3, 256, 5}}) {
    DatBuilder dat({.max_entries_per_node = c.max_entries});
    std::vector<std::uint32_t> ids;
    // Multiplying by 7919 modulo the prime 100003 gives distinct ids, added in scrambled order.
    for (std::uint32_t i = 0; i < c.files; ++i) ids.push_back((i * 7919u) % 100003u);
    for (std::uint32_t id : ids) dat.add_file({.id = id});
    const DirectoryLayout layout = dat.write_directory();
    EXPECT_EQ(layout.depth(), c.depth) << c.max_entries << " " << c.files;
    EXPECT_EQ(dat.header().root_offset, layout.root);
    EXPECT_EQ(layout.nodes.front().offset, layout.root);
    for (const auto& node : layout.nodes) {
      EXPECT_LE(node.ids.size(), c.max_entries);
      // An inner node has one child more than it has ids, a leaf none; in_order relies on this.
      EXPECT_TRUE(node.children.empty() || node.children.size() == node.ids.size() + 1);
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(in_order(layout, layout.root), ids);
  }
}

TEST(DatBuilder, ShufflesDeterministicallyAndStreamsTheSameBytes) {
  TempDir dir;
  // The builder is taken and returned by value, so each call builds its own image: 30 files of id
  // × 300 bytes, with odd ids compressed.
  const auto build = [](DatBuilder dat) {
    for (std::uint32_t id = 1; id <= 30; ++id) dat.add_file({.id = id, .data = noise(id * 300, id), .compress = id % 2 == 1});
    dat.write_directory();
    return dat;
  };
  const Bytes seeded = build(DatBuilder({.shuffle_seed = 42})).bytes();
  EXPECT_EQ(build(DatBuilder({.shuffle_seed = 42})).bytes(), seeded);
  EXPECT_NE(build(DatBuilder({.shuffle_seed = 43})).bytes(), seeded);
  EXPECT_NE(build(DatBuilder()).bytes(), seeded);

  // Written straight to a file, the same seed gives the same image, both in memory and on disk
  // after close().
  DatBuilder streamed = build(DatBuilder::create_file(dir.path("s.dat"), {.shuffle_seed = 42}));
  EXPECT_EQ(streamed.bytes(), seeded);
  streamed.close();
  std::ifstream in(dir.path("s.dat"), std::ios::binary);
  EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), {}), seeded);
}

TEST(DatBuilder, PatchesChainBytesAcrossBlockBoundaries) {
  DatBuilder dat({.header = [] { DatHeader h = portal_header(); h.block_size = 6; return h; }()});
  const std::uint32_t first = dat.add_chain(noise(10, 3));
  // Blocks of 6 carry 2 payload bytes each, at offsets 4 and 5 as the checks below read them, so
  // 10 bytes take 5 blocks.
  EXPECT_EQ(dat.chain_blocks(first).size(), 5u);
  dat.write_chain_u32(first, 1, 0xAABBCCDD);  // payload bytes 1 to 4 span three blocks
  const Bytes image = dat.bytes();
  const std::vector<std::uint32_t> blocks = dat.chain_blocks(first);
  // Little-endian: payload byte 1 gets 0xDD at block 0's last offset, bytes 2 and 3 fill block 1,
  // and byte 4 begins block 2.
  EXPECT_EQ(image[blocks[0] + 5], 0xDD);
  EXPECT_EQ(image[blocks[1] + 4], 0xCC);
  EXPECT_EQ(image[blocks[1] + 5], 0xBB);
  EXPECT_EQ(image[blocks[2] + 4], 0xAA);
}

TEST(DatBuilder, RefusesShapesItCannotWrite) {
  // Refused: 4-byte blocks, and nodes of 0 or more than 61 entries, whether set as the limit or
  // built by hand.
  EXPECT_THROW(DatBuilder({.header = [] { DatHeader h; h.block_size = 4; return h; }()}), std::invalid_argument);
  EXPECT_THROW(DatBuilder({.max_entries_per_node = 0}), std::invalid_argument);
  EXPECT_THROW(DatBuilder({.max_entries_per_node = 62}), std::invalid_argument);
  DatBuilder dat;
  EXPECT_THROW(dat.add_node({.entries = std::vector<DatFileEntry>(62)}), std::invalid_argument);
}

}  // namespace
}  // namespace velmora_synth
