// DatBuilder: writes DAT files, well-formed or deliberately damaged, for tests and tools.
//
// The image grows from the front: the header at offset 320, then blocks of block_size bytes
// from the first multiple of block_size at or after offset 400. Every stored file and every
// directory node is one block chain appended at the end. Files are written as they are added,
// and the directory (a B-tree over the added ids) once at the end, so a builder writing to a
// file holds only the 24-byte entries in memory and can produce files of gigabytes.
//
//   DatBuilder dat;                                   // in memory; DatBuilder::create_file streams
//   DatFileEntry e = dat.add_file({.id = 0x01000001, .data = bytes, .compress = true});
//   DirectoryLayout dir = dat.write_directory();      // also sets header().root_offset
//   dat.set_link(dat.chain_blocks(e.offset).back(), e.offset);   // damage: a chain cycle
//   dat.save(path);
//
// The header is written whenever it changes, so the image is complete after any call and
// damage can be applied last. Builder misuse and file-system failures throw.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velmora/common/binary.hpp"
#include "velmora/common/unique_fd.hpp"
#include "velmora/dat/database.hpp"

namespace velmora_synth {

using velmora_common::binary::Bytes;
using velmora_common::binary::ByteView;
using velmora_dat::DatFileEntry;
using velmora_dat::DatHeader;

// Headers the conversion driver recognises as a portal (block size 1024, dataset 1) and a cell
// (block size 256, dataset 2) DAT.
DatHeader portal_header();
DatHeader cell_header();

struct DatLayout {
  // Written as given, except root_offset, which write_directory sets.
  DatHeader header = portal_header();
  // Entries per directory node, 1 to 61: small values give deep trees.
  std::size_t max_entries_per_node = 61;
  // When set, the blocks of each chain are placed in a seeded permutation of the run reserved
  // for it, so links jump forwards and backwards; the same seed gives the same image.
  std::optional<std::uint64_t> shuffle_seed{};
  // The share (0 to 100) of files the caller will add with `scatter`. After every file stored in
  // one run, free blocks in that proportion are left behind it, so that scattered files find
  // free blocks all through the image written so far, as new versions of files do in a DAT
  // patched for years. Free blocks left over stay zero.
  std::uint32_t scatter_percent = 0;
  std::uint64_t scatter_seed = 0;  // which free blocks a scattered file takes
};

struct FileSpec {
  std::uint32_t id = 0;
  ByteView data{};  // the bytes get_file returns; borrowed for the call only
  // Store the bytes LRS-compressed and set bit 0 of bit_flags. Without it the bytes are stored
  // as given, whatever bit_flags says (a ready-made or damaged LRS stream, for instance).
  bool compress = false;
  std::uint32_t bit_flags = 0;
  // Store each block in a free block picked at random (see DatLayout::scatter_percent), or at
  // the end when none is free, instead of in one run.
  bool scatter = false;
  std::uint32_t timestamp = 0;
  std::uint32_t version = 0;
};

// One directory node exactly as it will be stored.
struct NodeSpec {
  std::vector<DatFileEntry> entries{};  // at most 61
  std::vector<std::uint32_t> branches{};  // at most 62 child offsets, 0 = none; empty for a leaf
  std::optional<std::uint32_t> entry_count{};  // the stored count; entries.size() when absent
};

struct DirectoryNodeInfo {
  std::uint32_t offset = 0;
  std::uint32_t depth = 1;  // the root is at depth 1
  std::vector<std::uint32_t> ids{};
  std::vector<std::uint32_t> children{};  // offsets, empty for a leaf
};

struct DirectoryLayout {
  std::uint32_t root = 0;  // 0 when there are no entries
  std::vector<DirectoryNodeInfo> nodes{};  // in the reader's walk order (pre-order)

  std::uint32_t depth() const;
  const DirectoryNodeInfo& node_holding(std::uint32_t id) const;
};

namespace detail {
class ImageSink;
}

class DatBuilder {
 public:
  explicit DatBuilder(DatLayout layout = {});
  // Streams the image into `path` (created or truncated) instead of memory.
  static DatBuilder create_file(const std::string& path, DatLayout layout = {});
  // The same into `file`, an empty file open for reading and writing; `name` is what failures
  // mention.
  static DatBuilder create_file(velmora_common::UniqueFd file, std::string name, DatLayout layout = {});

  DatBuilder(DatBuilder&&) noexcept;
  DatBuilder& operator=(DatBuilder&&) noexcept;
  ~DatBuilder();

  const DatHeader& header() const { return header_; }
  void set_header(const DatHeader& header);
  std::uint32_t block_size() const { return block_size_; }
  std::uint64_t length() const;

  // Stores one file and records its entry for the directory.
  DatFileEntry add_file(const FileSpec& file);
  const std::vector<DatFileEntry>& entries() const { return entries_; }
  // Writes every recorded entry, sorted by id, as a B-tree (internal nodes of n entries and n + 1
  // children) and points the header at its root.
  DirectoryLayout write_directory();

  // Low level: one block chain holding `stored` (offset 0 for no bytes), one directory node.
  std::uint32_t add_chain(ByteView stored);
  std::uint32_t add_node(const NodeSpec& node);
  // The block offsets of a chain in link order; stops at a link of 0, a block seen before or a
  // block past the end.
  std::vector<std::uint32_t> chain_blocks(std::uint32_t first_block) const;
  // The file offset of byte `index` of a chain's payload.
  std::uint64_t chain_position(std::uint32_t first_block, std::uint64_t index) const;

  // Damage.
  void write_u32_at(std::uint64_t offset, std::uint32_t value);
  void write_chain_u32(std::uint32_t first_block, std::uint64_t index, std::uint32_t value);
  void set_link(std::uint32_t block, std::uint32_t link);
  void set_entry_count(std::uint32_t node, std::uint32_t count);
  void set_branch(std::uint32_t node, std::size_t branch, std::uint32_t target);
  void truncate(std::uint64_t length);

  // The whole image as it stands; save writes it to a file. For a streamed builder, close
  // flushes nothing (every write went straight to the file) but releases it early.
  Bytes bytes() const;
  void save(const std::string& path) const;
  void close();

 private:
  DatBuilder(DatLayout layout, std::unique_ptr<detail::ImageSink> sink);
  std::uint64_t allocate_blocks(std::size_t count);
  std::vector<std::size_t> placement(std::size_t count);
  std::uint32_t add_scattered_chain(ByteView stored);
  std::uint32_t take_free_block();
  void leave_free_blocks(std::size_t run_blocks);
  std::uint32_t write_subtree(std::span<const DatFileEntry> sorted, std::uint32_t depth, DirectoryLayout& layout);
  void write_header();

  DatLayout layout_;
  DatHeader header_;
  std::uint32_t block_size_ = 0;
  std::unique_ptr<detail::ImageSink> sink_;
  std::uint64_t next_block_ = 0;
  std::uint64_t shuffle_state_ = 0;
  std::uint64_t scatter_state_ = 0;
  std::uint64_t free_block_carry_ = 0;  // run blocks times the percent, not yet paid in free blocks
  std::vector<std::uint32_t> free_blocks_;
  std::vector<DatFileEntry> entries_;
};

}  // namespace velmora_synth
