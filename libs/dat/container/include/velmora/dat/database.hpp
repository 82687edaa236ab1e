// DatDatabase: one opened DAT file, its header and its whole directory.
//
// On disk a DAT is a sequence of fixed-size blocks. The 80-byte header sits at offset 320.
// Each stored file (directory nodes included) is a chain of blocks: a 4-byte link to the next
// block (0 ends the chain) followed by block_size - 4 payload bytes. The directory is a tree of
// 1,716-byte nodes: 62 branch offsets, an entry count n and 61 slots of 24-byte entries.
//
// Opening reads the header and the directory only; file bytes are read on request with
// positioned reads, so any number of threads may call read_file_data and get_file at once. A
// chain takes at most one read per block, link and payload together, and a run of consecutive
// blocks is read in one call.
//
// Damaged files end in an error, never a hang or a huge allocation: a block size below 5 leaves
// no payload and is refused whenever a chain must be read; a chain may not visit more blocks
// than the file can hold, nor gather more bytes than the file has; and the directory walk keeps
// its own stack and refuses a node reached twice or nested deeper than kMaxDirectoryDepth.
// Entries whose sizes (those within the file) add up to more than the file's length must share
// blocks, which no real DAT does; such a directory is refused as corruption, so that reading
// every entry never yields much more than the file holds.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "velmora/common/binary.hpp"
#include "velmora/common/unique_fd.hpp"
#include "velmora/dat/error.hpp"
#include "velmora/dat/file_type.hpp"

namespace velmora_dat {

using velmora_common::binary::Bytes;
using velmora_common::binary::ByteView;

struct DatHeader {
  static constexpr std::uint64_t kOffset = 320;
  static constexpr std::size_t kSize = 80;

  std::uint32_t magic = 0;
  std::uint32_t block_size = 0;
  std::uint32_t file_size = 0;
  std::uint32_t dataset = 0;
  std::uint32_t subset = 0;
  std::uint32_t free_head = 0;
  std::uint32_t free_tail = 0;
  std::uint32_t free_count = 0;
  std::uint32_t root_offset = 0;
  std::uint32_t new_lru = 0;
  std::uint32_t old_lru = 0;
  std::uint32_t use_lru = 0;
  std::uint32_t master_map_id = 0;
  std::uint32_t engine_version = 0;
  std::uint32_t game_version = 0;
  std::array<std::uint8_t, 16> version_string{};
  std::uint32_t version_minor = 0;

  // The 80 bytes as stored at kOffset, fields in declaration order.
  void write(velmora_common::binary::OutputBuffer& out) const;

  friend bool operator==(const DatHeader&, const DatHeader&) = default;
};

struct DatFileEntry {
  static constexpr std::size_t kSize = 24;
  static constexpr std::uint32_t kCompressed = 0x1;

  std::uint32_t bit_flags = 0;
  std::uint32_t id = 0;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t version = 0;

  bool compressed() const { return (bit_flags & kCompressed) != 0; }

  // One 24-byte slot; a short read names the field ("While parsing field 'bit_flags' in
  // DatFileEntry") and leaves the cursor at the slot's start.
  static DatFileEntry read(velmora_common::binary::ByteCursor& cursor);
  void write(velmora_common::binary::OutputBuffer& out) const;

  friend bool operator==(const DatFileEntry&, const DatFileEntry&) = default;
};

// The directory tree as it was loaded: how deep it nests and how many nodes it has.
struct DirectoryShape {
  std::uint32_t depth = 0;  // 0 for an empty directory, 1 for a root alone
  std::uint32_t nodes = 0;
};

class DatDatabase {
 public:
  static constexpr std::size_t kNodeSize = 1716;
  static constexpr std::size_t kBranchCount = 62;
  static constexpr std::size_t kEntrySlots = 61;
  // A block holds its 4-byte link and at least one payload byte.
  static constexpr std::uint32_t kMinBlockSize = 5;
  // Far deeper than any directory of 32-bit ids gets; only a damaged tree nests this far.
  static constexpr std::uint32_t kMaxDirectoryDepth = 64;

  // Opens the file read-only, reads the header and loads the whole directory.
  [[nodiscard]] static DatResult<DatDatabase> new_(const std::string& path);


  const DatHeader& header() const { return header_; }
  const std::unordered_map<std::uint32_t, DatFileEntry>& entries() const { return entries_; }
  // Every file id of the directory, ascending: the order files are converted and listed in.
  std::vector<std::uint32_t> sorted_ids() const;
  DatKind kind() const { return dat_kind_of(header_); }
  const DirectoryShape& directory_shape() const { return directory_shape_; }
  std::uint64_t file_length() const { return file_length_; }

  // Gathers `size` bytes from the block chain starting at `offset`.
  [[nodiscard]] DatResult<Bytes> read_file_data(std::uint32_t offset, std::uint32_t size) const;
  // The bytes of file `id`, LRS-decompressed when its entry says so.
  [[nodiscard]] DatResult<Bytes> get_file(std::uint32_t id) const;
  // The same bytes, gathered in `buffer`, which the caller keeps from file to file (one per
  // thread): it grows to the largest file read and is never shrunk or zero-filled again, so
  // reading a file allocates nothing and touches no fresh pages. The view lies in `buffer` and
  // holds until the buffer's next use.
  [[nodiscard]] DatResult<ByteView> get_file(std::uint32_t id, Bytes& buffer) const;
  // The offsets of the blocks read_file_data(offset, size) takes its bytes from, in chain
  // order, found by following the links alone. A last block (link 0) that supplies more than
  // one payload counts once. Fails where read_file_data would fail on the links.
  [[nodiscard]] DatResult<std::vector<std::uint32_t>> chain_blocks(std::uint32_t offset, std::uint32_t size) const;

 private:
  DatDatabase() = default;
  [[nodiscard]] DatResult<void> read_directory();
  [[nodiscard]] DatResult<void> check_declared_sizes() const;
  // Gathers a chain into the front of `out`, which grows to hold it and the reader's slack.
  std::optional<DatError> gather(std::uint32_t offset, std::uint32_t size, Bytes& out) const;

  velmora_common::UniqueFd fd_;
  std::uint64_t file_length_ = 0;
  DatHeader header_;
  DirectoryShape directory_shape_;
  std::unordered_map<std::uint32_t, DatFileEntry> entries_;
};

}  // namespace velmora_dat
