/*
 * Builds DAT images into a sink held in memory or in a file: the header at its fixed offset, each
 * file as a chain of blocks whose first four bytes hold the offset of the next block (0 at the
 * end), and a balanced directory tree written last. The constructor checks the layout, sizes the
 * image up to the first block boundary after the header and writes the header. add_file stores
 * data as a contiguous run or as blocks scattered over a pool of free blocks, and write_directory
 * sorts the recorded entries, writes the tree children first and points the header's root at it.
 * next_block_ only grows, and the shuffle and scatter orders come from SplitMix64 states seeded by
 * the layout, so equal layouts and inputs give equal images. The set_ and write_ methods patch
 * bytes already written, following chains to reach a node's fields.
 */
#include "velmora/synth/builder.hpp"

#include <algorithm>
#include <fstream>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <system_error>

#include "sink.hpp"
#include "velmora/synth/lrs.hpp"

namespace velmora_synth {

using velmora_common::binary::OutputBuffer;
using velmora_dat::DatDatabase;

namespace {

// The first block starts at the first multiple of the block size at or after this byte.
constexpr std::uint64_t kHeaderEnd = DatHeader::kOffset + DatHeader::kSize;
// allocate_blocks refuses any run that would end past this.
constexpr std::uint64_t kMaxImage = std::uint64_t{1} << 32;  // offsets are 32-bit
// The entry count follows the branch words, four bytes each, in a node's content.
constexpr std::size_t kCountOffset = 4 * DatDatabase::kBranchCount;

// Little-endian: lowest byte first.
void store_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// SplitMix64: a fixed, platform-independent sequence, unlike the standard distributions.
std::uint64_t next_random(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The smallest height h >= 2 such that a tree of height h with `fanout` children per node holds
// `count` entries, and the capacity of one subtree below its root.
std::uint64_t child_capacity(std::uint64_t count, std::uint64_t fanout) {
  // Example: count 10, fanout 3: 3*3-1 = 8 < 10, so below becomes 9; 26 >= 10 stops, giving 8.
  // Count 100, fanout 62 stops at once and gives 61.
  std::uint64_t below = fanout;  // fanout^(h-1), the capacity of a subtree plus one
  while (below * fanout - 1 < count) below *= fanout;
  return below - 1;
}

Bytes serialize_node(const NodeSpec& node) {
  // Checked before writing, so an oversized spec throws without allocating blocks.
  if (node.entries.size() > DatDatabase::kEntrySlots || node.branches.size() > DatDatabase::kBranchCount)
    throw std::invalid_argument("directory node holds at most 61 entries and 62 branches");
  OutputBuffer out;
  for (std::size_t j = 0; j < DatDatabase::kBranchCount; ++j)
    out.write_u32(j < node.branches.size() ? node.branches[j] : 0);
  // An explicit entry_count is written as given, even when it disagrees with the entries that
  // follow.
  out.write_u32(node.entry_count.value_or(static_cast<std::uint32_t>(node.entries.size())));
  for (const DatFileEntry& e : node.entries) e.write(out);
  // Every node serializes to the same fixed size whatever its entry count.
  out.seek(DatDatabase::kNodeSize);
  out.write_bytes({});  // zero-fill the unused slots
  return std::move(out).take();
}

}  // namespace

namespace {

// Only magic, block size and dataset are set; every other field keeps its default.
DatHeader recognised_header(std::uint32_t block_size, std::uint32_t dataset) {
  DatHeader h;
  h.magic = velmora_dat::kDatMagic;
  h.block_size = block_size;
  h.dataset = dataset;
  return h;
}

}  // namespace

DatHeader portal_header() { return recognised_header(1024, 1); }
DatHeader cell_header() { return recognised_header(256, 2); }

std::uint32_t DirectoryLayout::depth() const {
  std::uint32_t deepest = 0;
  for (const DirectoryNodeInfo& n : nodes) deepest = std::max(deepest, n.depth);
  return deepest;
}

const DirectoryNodeInfo& DirectoryLayout::node_holding(std::uint32_t id) const {
  for (const DirectoryNodeInfo& n : nodes)
    if (std::find(n.ids.begin(), n.ids.end(), id) != n.ids.end()) return n;
  throw std::out_of_range("no directory node holds the id");
}

DatBuilder::DatBuilder(DatLayout layout) : DatBuilder(std::move(layout), detail::memory_sink()) {}

DatBuilder DatBuilder::create_file(const std::string& path, DatLayout layout) {
  return DatBuilder(std::move(layout), detail::file_sink(path));
}

DatBuilder DatBuilder::create_file(velmora_common::UniqueFd file, std::string name, DatLayout layout) {
  return DatBuilder(std::move(layout), detail::file_sink(std::move(file), std::move(name)));
}

// Checks run before anything is written, so a rejected layout leaves the sink holding no header.
DatBuilder::DatBuilder(DatLayout layout, std::unique_ptr<detail::ImageSink> sink)
    : layout_(std::move(layout)), header_(layout_.header), block_size_(header_.block_size), sink_(std::move(sink)) {
  if (block_size_ < DatDatabase::kMinBlockSize) throw std::invalid_argument("block size must be at least 5");
  if (layout_.max_entries_per_node < 1 || layout_.max_entries_per_node > DatDatabase::kEntrySlots)
    throw std::invalid_argument("max_entries_per_node must be 1 to 61");
  if (layout_.scatter_percent > 100) throw std::invalid_argument("scatter_percent must be 0 to 100");
  // Without a shuffle seed placement never draws, so this state goes unused.
  shuffle_state_ = layout_.shuffle_seed.value_or(0);
  scatter_state_ = layout_.scatter_seed;
  // Example: with the header ending at byte 400 and 256-byte blocks, the first block sits at 512.
  next_block_ = (kHeaderEnd + block_size_ - 1) / block_size_ * block_size_;
  // Sizes the image to the header area before write_header writes into it.
  sink_->truncate(next_block_);
  write_header();
}

DatBuilder::DatBuilder(DatBuilder&&) noexcept = default;
DatBuilder& DatBuilder::operator=(DatBuilder&&) noexcept = default;
DatBuilder::~DatBuilder() = default;

// write_directory later overwrites root_offset with the tree it writes.
void DatBuilder::set_header(const DatHeader& header) {
  header_ = header;
  write_header();
}

void DatBuilder::write_header() {
  OutputBuffer out;
  header_.write(out);
  sink_->write_at(DatHeader::kOffset, out.bytes());
}

std::uint64_t DatBuilder::length() const { return sink_->size(); }

DatFileEntry DatBuilder::add_file(const FileSpec& file) {
  DatFileEntry entry;
  entry.id = file.id;
  entry.bit_flags = file.bit_flags;
  entry.timestamp = file.timestamp;
  entry.version = file.version;
  // Kept alive for the whole call, since stored may view it.
  const Bytes compressed = file.compress ? compress_lrs(file.data) : Bytes{};
  const ByteView stored = file.compress ? ByteView(compressed) : file.data;
  // The entry's size is the stored, compressed length, not the size of file.data.
  if (file.compress) entry.bit_flags |= DatFileEntry::kCompressed;
  entry.size = static_cast<std::uint32_t>(stored.size());
  entry.offset = file.scatter ? add_scattered_chain(stored) : add_chain(stored);
  entries_.push_back(entry);
  return entry;
}

// Throws before moving next_block_, so a refused run leaves the allocation state as it was.
std::uint64_t DatBuilder::allocate_blocks(std::size_t count) {
  const std::uint64_t base = next_block_;
  const std::uint64_t end = base + static_cast<std::uint64_t>(count) * block_size_;
  if (end > kMaxImage) throw std::length_error("DAT image would pass the 4 GiB reach of its offsets");
  next_block_ = end;
  return base;
}

// Where each block of a chain of `count` blocks goes: block i of the chain takes slot result[i]
// of the run reserved for it.
std::vector<std::size_t> DatBuilder::placement(std::size_t count) {
  std::vector<std::size_t> slots(count);
  std::iota(slots.begin(), slots.end(), std::size_t{0});
  if (!layout_.shuffle_seed) return slots;
  // Fisher-Yates: each i swaps with a slot in [0, i), so any order of the run can come out.
  for (std::size_t i = count; i > 1; --i) std::swap(slots[i - 1], slots[next_random(shuffle_state_) % i]);
  return slots;
}

std::uint32_t DatBuilder::add_chain(ByteView stored) {
  // Empty data takes no block and records offset 0, the same value that ends a chain.
  if (stored.empty()) return 0;
  const std::size_t payload = block_size_ - 4;
  // Ceiling division: 16-byte blocks carry 12 bytes each, so 30 bytes need 3 blocks, the last
  // holding 6.
  const std::size_t count = (stored.size() + payload - 1) / payload;
  const std::uint64_t base = allocate_blocks(count);
  const std::vector<std::size_t> slots = placement(count);
  const auto block_offset = [&](std::size_t i) { return static_cast<std::uint32_t>(base + slots[i] * block_size_); };
  // The whole run is built zeroed in memory and written once, so unused tail bytes are zero.
  Bytes run(count * block_size_, 0);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t* block = run.data() + slots[i] * block_size_;
    // Links are absolute offsets of the chain's next block in chain order, whatever slot it took.
    store_u32(block, i + 1 < count ? block_offset(i + 1) : 0);
    const ByteView chunk = stored.subspan(i * payload, std::min(payload, stored.size() - i * payload));
    std::copy(chunk.begin(), chunk.end(), block + 4);
  }
  sink_->write_at(base, run);
  // Each contiguous run, directory nodes included, feeds the pool that scattered files draw from.
  leave_free_blocks(count);
  return block_offset(0);
}

// Free blocks in proportion to a run of `run_blocks`: a scattered file of n blocks needs n of
// them, so percent / (100 - percent) of every run keeps the supply level with the demand.
void DatBuilder::leave_free_blocks(std::size_t run_blocks) {
  const std::uint64_t percent = layout_.scatter_percent;
  // At 100 the pool stays empty, and take_free_block allocates fresh blocks at the end.
  if (percent == 0 || percent >= 100) return;
  // Example: at 25 percent a 6-block run adds 150, yields 150 / 75 = 2 free blocks and carries 0;
  // a 1-block run carries 25 and yields none until enough add up.
  free_block_carry_ += run_blocks * percent;
  const std::uint64_t count = free_block_carry_ / (100 - percent);
  free_block_carry_ -= count * (100 - percent);
  const std::uint64_t base = allocate_blocks(static_cast<std::size_t>(count));
  for (std::uint64_t k = 0; k < count; ++k) free_blocks_.push_back(static_cast<std::uint32_t>(base + k * block_size_));
}

std::uint32_t DatBuilder::take_free_block() {
  // An empty pool falls back to a fresh block at the end of the image.
  if (free_blocks_.empty()) return static_cast<std::uint32_t>(allocate_blocks(1));
  const std::size_t pick = static_cast<std::size_t>(next_random(scatter_state_) % free_blocks_.size());
  const std::uint32_t block = free_blocks_[pick];
  // Swap-and-pop removal: constant time, and the pool's order changes.
  free_blocks_[pick] = free_blocks_.back();
  free_blocks_.pop_back();
  return block;
}

std::uint32_t DatBuilder::add_scattered_chain(ByteView stored) {
  if (stored.empty()) return 0;
  const std::size_t payload = block_size_ - 4;
  const std::size_t count = (stored.size() + payload - 1) / payload;
  std::vector<std::uint32_t> blocks(count);
  // All blocks are chosen first, so each written block already knows its successor.
  for (std::uint32_t& block : blocks) block = take_free_block();
  Bytes block_bytes(block_size_);
  for (std::size_t i = 0; i < count; ++i) {
    // Cleared each time so a short last chunk leaves no bytes from the previous one.
    std::fill(block_bytes.begin(), block_bytes.end(), std::uint8_t{0});
    store_u32(block_bytes.data(), i + 1 < count ? blocks[i + 1] : 0);
    const ByteView chunk = stored.subspan(i * payload, std::min(payload, stored.size() - i * payload));
    std::copy(chunk.begin(), chunk.end(), block_bytes.begin() + 4);
    sink_->write_at(blocks[i], block_bytes);
  }
  return blocks.front();
}

// Nodes are stored as chains like files, so a node larger than a block spans several.
std::uint32_t DatBuilder::add_node(const NodeSpec& node) { return add_chain(serialize_node(node)); }

DirectoryLayout DatBuilder::write_directory() {
  std::vector<DatFileEntry> sorted = entries_;
  // Stable: duplicate ids keep the order they were added in. A second call writes a whole new tree
  // in new blocks.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  DirectoryLayout layout;
  // With no entries the root stays 0.
  if (!sorted.empty()) layout.root = write_subtree(sorted, 1, layout);
  header_.root_offset = layout.root;
  write_header();
  return layout;
}

// Children are written before their parent, whose branches need their offsets; the layout
// still lists nodes in walk order because each node takes its slot before its children do.
// The recursion follows the builder's own balanced tree, at most 32 levels for 32-bit ids.
std::uint32_t DatBuilder::write_subtree(std::span<const DatFileEntry> sorted, std::uint32_t depth,
                                        DirectoryLayout& layout) {
  const std::size_t slot = layout.nodes.size();
  // Reserving the slot now keeps nodes in walk order even though the node's bytes are written
  // after its children.
  layout.nodes.emplace_back().depth = depth;
  NodeSpec node;
  const std::size_t max_entries = layout_.max_entries_per_node;
  if (sorted.size() <= max_entries) {
    node.entries.assign(sorted.begin(), sorted.end());
  } else {
    const std::uint64_t capacity = child_capacity(sorted.size(), max_entries + 1);
    // Example: 10 entries, 2 per node: capacity 8, children = 19 / 9 = 2, in_children = 9, so the
    // children take 5 and 4 entries with sorted[5] between them.
    const std::size_t children = static_cast<std::size_t>((sorted.size() + 1 + capacity) / (capacity + 1));
    const std::size_t in_children = sorted.size() - (children - 1);
    std::size_t at = 0;
    for (std::size_t c = 0; c < children; ++c) {
      const std::size_t take = in_children / children + (c < in_children % children ? 1 : 0);
      node.branches.push_back(write_subtree(sorted.subspan(at, take), depth + 1, layout));
      at += take;
      if (c + 1 < children) node.entries.push_back(sorted[at++]);
    }
  }
  const std::uint32_t offset = add_node(node);
  // Fetched only after the recursion, since children's emplace_back may have moved the vector.
  DirectoryNodeInfo& info = layout.nodes[slot];
  info.offset = offset;
  info.children = node.branches;
  for (const DatFileEntry& e : node.entries) info.ids.push_back(e.id);
  return offset;
}

std::vector<std::uint32_t> DatBuilder::chain_blocks(std::uint32_t first_block) const {
  std::vector<std::uint32_t> blocks;
  // Stops at link 0, at a block whose link word would pass the image's end, or at a block already
  // seen, so a looping chain ends.
  for (std::uint32_t block = first_block; block != 0 && std::uint64_t{block} + 4 <= length();) {
    if (std::find(blocks.begin(), blocks.end(), block) != blocks.end()) break;
    blocks.push_back(block);
    std::uint8_t link[4];
    sink_->read_at(block, link);
    block = std::uint32_t(link[0]) | std::uint32_t(link[1]) << 8 | std::uint32_t(link[2]) << 16 |
            std::uint32_t(link[3]) << 24;
  }
  return blocks;
}

std::uint64_t DatBuilder::chain_position(std::uint32_t first_block, std::uint64_t index) const {
  const std::uint64_t payload = block_size_ - 4;
  const std::vector<std::uint32_t> blocks = chain_blocks(first_block);
  if (index / payload >= blocks.size()) throw std::out_of_range("index past the end of the chain");
  // Example: 16-byte blocks carry 12 bytes, so index 248 lies in block 20 at byte 4 + 8.
  return blocks[index / payload] + 4 + index % payload;
}

void DatBuilder::write_u32_at(std::uint64_t offset, std::uint32_t value) {
  std::uint8_t raw[4];
  store_u32(raw, value);
  sink_->write_at(offset, raw);
}

void DatBuilder::write_chain_u32(std::uint32_t first_block, std::uint64_t index, std::uint32_t value) {
  // Byte by byte: with small blocks a field may straddle two of them.
  for (std::uint64_t k = 0; k < 4; ++k) {
    const std::uint8_t byte = static_cast<std::uint8_t>(value >> (8 * k));
    sink_->write_at(chain_position(first_block, index + k), ByteView(&byte, 1));
  }
}

// Overwrites the link word of one block only, not a chain position.
void DatBuilder::set_link(std::uint32_t block, std::uint32_t link) { write_u32_at(block, link); }

// Writes through the chain, so the count lands correctly even when the node spans several blocks.
void DatBuilder::set_entry_count(std::uint32_t node, std::uint32_t count) {
  write_chain_u32(node, kCountOffset, count);
}

void DatBuilder::set_branch(std::uint32_t node, std::size_t branch, std::uint32_t target) {
  if (branch >= DatDatabase::kBranchCount) throw std::out_of_range("a node has 62 branches");
  write_chain_u32(node, 4 * branch, target);
}

void DatBuilder::truncate(std::uint64_t length) { sink_->truncate(length); }

Bytes DatBuilder::bytes() const {
  Bytes image(length());
  sink_->read_at(0, image);
  return image;
}

// Stream errors are checked only after close, so a failure anywhere in writing throws here.
void DatBuilder::save(const std::string& path) const {
  const Bytes image = bytes();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  out.close();
  if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + path);
}

void DatBuilder::close() { sink_->close(); }

}  // namespace velmora_synth
