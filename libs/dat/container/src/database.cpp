#include "velmora/dat/database.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "velmora/common/input_file.hpp"
#include "velmora/common/posix_file.hpp"
#include "velmora/dat/encoding.hpp"

namespace velmora_dat {

using velmora_common::binary::ByteCursor;
using velmora_common::binary::ByteView;
using velmora_common::binary::OutputBuffer;
using velmora_common::binary::read_field;
using velmora_common::binary::RecordReader;
using velmora_common::posix::Delivered;
using velmora_common::posix::read_available_at;

namespace {

using MutableBytes = std::span<std::uint8_t>;

std::uint32_t load_u32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// Fills `first` then `second` from the bytes at `offset`; a file that ends first gives the
// unexpected-end-of-file error.
std::optional<IoError> read_exact_at(int fd, std::uint64_t file_length, std::uint64_t offset, MutableBytes first,
                                     MutableBytes second = {}) {
  iovec parts[2] = {{first.data(), first.size()}, {second.data(), second.size()}};
  const Delivered delivered = read_available_at(fd, file_length, offset, parts, 2);
  if (delivered.bytes == first.size() + second.size()) return std::nullopt;
  return delivered.shortfall();
}

// Reads the header one field at a time, each an exact read at its own offset, so a short or
// unreadable file is reported against the first field it could not supply.
class HeaderFieldReader {
 public:
  explicit HeaderFieldReader(int fd) : fd_(fd) {}

  std::uint32_t u32(const char* field) {
    std::uint8_t raw[4];
    bytes(field, raw);
    return load_u32(raw);
  }

  void bytes(const char* field, MutableBytes out) {
    read_field("DatHeader", field, [&] {
      if (std::optional<IoError> err = read_exact_at(fd_, kUnknownLength, offset_, out)) {
        if (err->code() == 0) throw BinaryError::unexpected_end();
        throw BinaryError::custom(offset_, err->message());
      }
    });
    offset_ += out.size();
  }

 private:
  // Whatever the file's kind (a device has no length), the header is read until the file
  // itself says it ended.
  static constexpr std::uint64_t kUnknownLength = std::numeric_limits<std::uint64_t>::max();
  int fd_;
  std::uint64_t offset_ = DatHeader::kOffset;
};

DatHeader read_header(int fd) {
  HeaderFieldReader r(fd);
  DatHeader h;
  h.magic = r.u32("magic");
  h.block_size = r.u32("block_size");
  h.file_size = r.u32("file_size");
  h.dataset = r.u32("dataset");
  h.subset = r.u32("subset");
  h.free_head = r.u32("free_head");
  h.free_tail = r.u32("free_tail");
  h.free_count = r.u32("free_count");
  h.root_offset = r.u32("root_offset");
  h.new_lru = r.u32("new_lru");
  h.old_lru = r.u32("old_lru");
  h.use_lru = r.u32("use_lru");
  h.master_map_id = r.u32("master_map_id");
  h.engine_version = r.u32("engine_version");
  h.game_version = r.u32("game_version");
  r.bytes("version_string", h.version_string);
  h.version_minor = r.u32("version_minor");
  return h;
}

struct NodeLinks {
  std::array<std::uint32_t, DatDatabase::kBranchCount> branches{};
  std::uint32_t entry_count = 0;

  bool is_leaf() const { return branches[0] == 0; }
};

// Copies a node's entries into `entries` (a later entry replaces an earlier one with the same
// id) and returns its branches. A count above the 61 slots runs off the node's end and fails on
// the first field of the missing slot.
NodeLinks read_node_into(ByteView node, std::unordered_map<std::uint32_t, DatFileEntry>& entries) {
  ByteCursor cursor(node);
  NodeLinks links;
  for (std::uint32_t& branch : links.branches) branch = cursor.read_u32();
  links.entry_count = cursor.read_u32();
  for (std::uint32_t k = 0; k < links.entry_count; ++k) {
    const DatFileEntry entry = DatFileEntry::read(cursor);
    entries.insert_or_assign(entry.id, entry);
  }
  return links;
}

tl::unexpected<DatError> io_failure(IoError error) { return tl::unexpected<DatError>(DatError::Io{std::move(error)}); }
tl::unexpected<DatError> corrupt(std::string description) {
  return tl::unexpected<DatError>(DatError::Corruption{std::move(description)});
}

// Gathers one chain into `out` by the block-by-block rules: each block gives its 4-byte link,
// then the smaller of the bytes still missing and its payload; the chain ends as soon as the
// data is complete, whatever the link says; a link of 0 makes its block supply everything still
// missing, read straight on past the payload.
//
// Files are mostly stored in consecutive blocks, so the reader bets that every link points to
// the very next block and fetches a whole predicted run with one positioned read, straight into
// `out`: the first link aside, then the run's bytes as they lie in the file, the later links
// between the payloads. Walking the run, it takes each link and moves each payload down to close
// the gap its link left (that is why `out` has run_slack() spare bytes at its end). The blocks
// up to the first link that breaks the bet are exactly what block-by-block reads would give;
// anything read past it lands on bytes that the reads along the true link overwrite. A broken
// bet shortens the next run to the blocks just confirmed and a kept one doubles it, so a
// scattered chain costs one read per block and little wasted copying.
class ChainReader {
 public:
  // A run is one read; its length is capped to keep the bytes read on a wrong bet bounded.
  static constexpr std::size_t kMaxRunBlocks = 256;

  // The spare bytes `out` needs past the data: the links inside the longest run.
  static std::size_t run_slack(std::size_t size, std::size_t payload) {
    const std::size_t blocks = (size + payload - 1) / payload;
    return 4 * (std::min(blocks, kMaxRunBlocks) - 1);
  }

  // `out` holds `size` bytes plus run_slack(size, block_size - 4).
  ChainReader(int fd, std::uint32_t block_size, std::uint64_t file_length, std::uint32_t first, std::size_t size,
              Bytes& out)
      : fd_(fd),
        block_size_(block_size),
        payload_(block_size - 4),
        file_length_(file_length),
        max_blocks_(file_length / block_size + 1),
        first_(first),
        size_(size),
        out_(out),
        block_(first) {}

  std::optional<DatError> run() {
    while (read_run() == Step::kNextRun) {
    }
    return outcome_;
  }

 private:
  enum class Step { kDone, kNextRun };

  // The bytes a block supplies when `filled` bytes are already in.
  std::size_t payload_of_block(std::size_t filled) const { return std::min(size_ - filled, payload_); }

  // The blocks of the coming run, and how many bytes it reads after the first link.
  std::pair<std::size_t, std::size_t> plan_run() const {
    const std::size_t missing_blocks = (size_ - filled_ + payload_ - 1) / payload_;
    const std::size_t count = std::min({run_limit_, missing_blocks, kMaxRunBlocks});
    std::size_t payloads = 0;
    for (std::size_t k = 0; k < count; ++k) payloads += payload_of_block(filled_ + payloads);
    return {count, payloads + 4 * (count - 1)};
  }

  Step read_run() {
    const auto [count, run_bytes] = plan_run();
    std::uint8_t* const run = out_.data() + filled_;  // the first payload's place
    iovec parts[2] = {{first_link_.data(), 4}, {run, run_bytes}};
    const Delivered delivered = read_available_at(fd_, file_length_, block_, parts, 2);
    std::size_t at = 0;  // where the next block's payload lies in the run
    for (std::size_t k = 0; k < count; ++k) {
      // A chain that visits more blocks than fit in the file revisits some: a cycle.
      if (++visited_ > max_blocks_)
        return finish(DatError::Corruption{fmt::format("block chain at offset 0x{:08X} is longer than the file", first_)});
      const std::size_t n = payload_of_block(filled_);
      if (delivered.bytes < 4 + at + n) return finish(DatError::Io{delivered.shortfall()});
      // Read before the payload moves down over it.
      const std::uint32_t link = load_u32(k == 0 ? first_link_.data() : run + at - 4);
      if (k > 0) std::memmove(out_.data() + filled_, run + at, n);
      filled_ += n;
      at += n + 4;
      if (filled_ == size_) return finish(std::nullopt);
      if (link == 0) return finish(read_rest(block_ + 4 + n));
      const std::uint64_t next = block_ + block_size_;
      block_ = link;
      if (link != next) {
        run_limit_ = k + 1;
        return Step::kNextRun;
      }
    }
    run_limit_ = std::min(2 * count, kMaxRunBlocks);
    return Step::kNextRun;
  }

  std::optional<DatError> read_rest(std::uint64_t at) {
    if (std::optional<IoError> err = read_exact_at(fd_, file_length_, at, {out_.data() + filled_, size_ - filled_}))
      return DatError::Io{std::move(*err)};
    return std::nullopt;
  }

  Step finish(std::optional<DatError> outcome) {
    outcome_ = std::move(outcome);
    return Step::kDone;
  }

  int fd_;
  std::uint32_t block_size_;
  std::size_t payload_;
  std::uint64_t file_length_;
  std::uint64_t max_blocks_;
  std::uint32_t first_;
  std::size_t size_;
  Bytes& out_;
  std::uint64_t block_;
  std::size_t filled_ = 0;
  std::uint64_t visited_ = 0;
  std::size_t run_limit_ = kMaxRunBlocks;
  std::array<std::uint8_t, 4> first_link_{};
  std::optional<DatError> outcome_;
};

}  // namespace

void DatHeader::write(OutputBuffer& out) const {
  for (std::uint32_t v : {magic, block_size, file_size, dataset, subset, free_head, free_tail, free_count,
                          root_offset, new_lru, old_lru, use_lru, master_map_id, engine_version, game_version})
    out.write_u32(v);
  out.write_bytes(version_string);
  out.write_u32(version_minor);
}

DatFileEntry DatFileEntry::read(ByteCursor& cursor) {
  RecordReader r(cursor, "DatFileEntry");
  DatFileEntry e;
  e.bit_flags = r.u32("bit_flags");
  e.id = r.u32("id");
  e.offset = r.u32("offset");
  e.size = r.u32("size");
  e.timestamp = r.u32("timestamp");
  e.version = r.u32("version");
  return e;
}

void DatFileEntry::write(OutputBuffer& out) const {
  for (std::uint32_t v : {bit_flags, id, offset, size, timestamp, version}) out.write_u32(v);
}

DatResult<DatDatabase> DatDatabase::new_(const std::string& path) {
  DatDatabase db;
  auto opened = velmora_common::open_regular_input(path);
  if (!opened) return tl::unexpected(DatError::PathError{path, opened.error()});
  db.fd_ = std::move(*opened);
  struct stat info {};
  if (::fstat(db.fd_.get(), &info) != 0) return io_failure(IoError::from_errno(errno));
  db.file_length_ = static_cast<std::uint64_t>(info.st_size);
  // Reads below are positioned; the seek only surfaces a handle that cannot seek at all.
  if (::lseek(db.fd_.get(), static_cast<off_t>(DatHeader::kOffset), SEEK_SET) < 0)
    return io_failure(IoError::from_errno(errno));
  try {
    db.header_ = read_header(db.fd_.get());
  } catch (const BinaryError& e) {
    return tl::unexpected(DatError::BinRead{e});
  }
  if (DatResult<void> loaded = db.read_directory(); !loaded) return tl::unexpected(loaded.error());
  if (DatResult<void> sized = db.check_declared_sizes(); !sized) return tl::unexpected(sized.error());
  return db;
}

// Files never share blocks, so the sizes of the files a directory lists add up to less than
// the file's length. Entries pointing into one another's chains would let a file of a few
// megabytes hand out gigabytes, many times over, to whoever reads every entry; such a
// directory is refused. A size beyond the whole file is left to fail when that file is read.
DatResult<void> DatDatabase::check_declared_sizes() const {
  std::uint64_t declared = 0;
  for (const auto& [id, entry] : entries_)
    if (entry.size <= file_length_) declared += entry.size;
  if (declared <= file_length_) return {};
  return corrupt(fmt::format("directory entries declare {} bytes of files, more than the file's {} bytes", declared,
                             file_length_));
}

std::optional<DatError> DatDatabase::gather(std::uint32_t offset, std::uint32_t size, Bytes& out) const {
  const std::uint32_t block_size = header_.block_size;
  if (block_size < kMinBlockSize)
    return DatError::Corruption{fmt::format("block size {} leaves no room for block payload", block_size)};
  // The blocks of a chain never overlap, so no chain holds more bytes than the file: refusing
  // here keeps a damaged size from allocating gigabytes.
  if (size > file_length_) return DatError::Io{IoError::unexpected_eof()};
  const std::size_t needed = size + ChainReader::run_slack(size, block_size - 4);
  if (out.size() < needed) out.resize(needed);
  return ChainReader(fd_.get(), block_size, file_length_, offset, size, out).run();
}

DatResult<Bytes> DatDatabase::read_file_data(std::uint32_t offset, std::uint32_t size) const {
  if (size == 0) return Bytes{};
  Bytes out;
  if (std::optional<DatError> failed = gather(offset, size, out)) return tl::unexpected(std::move(*failed));
  out.resize(size);
  return out;
}

std::vector<std::uint32_t> DatDatabase::sorted_ids() const {
  std::vector<std::uint32_t> ids;
  ids.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

DatResult<Bytes> DatDatabase::get_file(std::uint32_t id) const {
  const auto found = entries_.find(id);
  if (found == entries_.end()) return tl::unexpected(DatError::NotFound{id});
  const DatFileEntry& entry = found->second;
  DatResult<Bytes> stored = read_file_data(entry.offset, entry.size);
  if (!stored || !entry.compressed()) return stored;
  return utils::decompress_lrs(*stored);
}

DatResult<std::vector<std::uint32_t>> DatDatabase::chain_blocks(std::uint32_t offset, std::uint32_t size) const {
  std::vector<std::uint32_t> blocks;
  if (size == 0) return blocks;
  const std::uint32_t block_size = header_.block_size;
  if (block_size < kMinBlockSize)
    return corrupt(fmt::format("block size {} leaves no room for block payload", block_size));
  if (size > file_length_) return io_failure(IoError::unexpected_eof());
  const std::uint64_t max_blocks = file_length_ / block_size + 1;
  std::uint64_t remaining = size;
  std::uint32_t block = offset;
  for (;;) {
    if (blocks.size() >= max_blocks)
      return corrupt(fmt::format("block chain at offset 0x{:08X} is longer than the file", offset));
    std::array<std::uint8_t, 4> raw{};
    if (std::optional<IoError> err = read_exact_at(fd_.get(), file_length_, block, raw)) return io_failure(std::move(*err));
    blocks.push_back(block);
    const std::uint32_t link = load_u32(raw.data());
    remaining -= std::min<std::uint64_t>(remaining, block_size - 4);
    if (remaining == 0 || link == 0) return blocks;
    block = link;
  }
}

DatResult<ByteView> DatDatabase::get_file(std::uint32_t id, Bytes& buffer) const {
  const auto found = entries_.find(id);
  if (found == entries_.end()) return tl::unexpected(DatError::NotFound{id});
  const DatFileEntry& entry = found->second;
  if (entry.size == 0) return ByteView{};
  if (std::optional<DatError> failed = gather(entry.offset, entry.size, buffer))
    return tl::unexpected(std::move(*failed));
  if (!entry.compressed()) return ByteView(buffer.data(), entry.size);
  buffer = utils::decompress_lrs(ByteView(buffer.data(), entry.size));
  return ByteView(buffer);
}

// Depth-first from the root, a node's entries before its children and children in branch
// order, so that of two entries with one id the one met later wins. The walk keeps its own
// stack: a damaged tree can make it neither recurse nor loop without end, because a node met a
// second time or nested too deep is reported as corruption.
DatResult<void> DatDatabase::read_directory() {
  struct Pending {
    std::uint32_t offset;
    std::uint32_t depth;
  };
  std::vector<Pending> stack;
  std::unordered_set<std::uint32_t> visited;
  if (header_.root_offset != 0) stack.push_back({header_.root_offset, 1});
  while (!stack.empty()) {
    const Pending node = stack.back();
    stack.pop_back();
    if (node.depth > kMaxDirectoryDepth)
      return corrupt(fmt::format("directory node at offset 0x{:08X} is nested deeper than {} levels", node.offset,
                                 kMaxDirectoryDepth));
    if (!visited.insert(node.offset).second)
      return corrupt(fmt::format("directory node at offset 0x{:08X} is reached more than once", node.offset));
    DatResult<Bytes> bytes = read_file_data(node.offset, kNodeSize);
    if (!bytes) return tl::unexpected(bytes.error());
    ++directory_shape_.nodes;
    directory_shape_.depth = std::max(directory_shape_.depth, node.depth);
    NodeLinks links;
    try {
      links = read_node_into(*bytes, entries_);
    } catch (const BinaryError& e) {
      return tl::unexpected(DatError::BinRead{e});
    }
    if (links.is_leaf()) continue;
    const std::size_t last = std::min<std::size_t>(links.entry_count, kBranchCount - 1);
    for (std::size_t j = last + 1; j-- > 0;)
      if (links.branches[j] != 0) stack.push_back({links.branches[j], node.depth + 1});
  }
  return {};
}

}  // namespace velmora_dat
