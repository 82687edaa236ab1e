#include "velmora/dat/database.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "velmora/dat/utils.hpp"

namespace velmora_dat {

using velmora_common::binary::ByteCursor;
using velmora_common::binary::ByteView;
using velmora_common::binary::OutputBuffer;
using velmora_common::binary::read_field;
using velmora_common::binary::read_record;

namespace {

using MutableBytes = std::span<std::uint8_t>;

std::uint32_t load_u32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// Drops `n` transferred bytes from the front of the iovec list.
void consume(iovec*& parts, int& count, std::size_t n) {
  while (n > 0 || (count > 0 && parts->iov_len == 0)) {
    const std::size_t take = std::min(n, parts->iov_len);
    parts->iov_base = static_cast<std::uint8_t*>(parts->iov_base) + take;
    parts->iov_len -= take;
    n -= take;
    if (parts->iov_len == 0) {
      ++parts;
      --count;
    }
    if (count == 0) return;
  }
}

// Fills `first` then `second` from the bytes at `offset` with positioned reads, which leave the
// shared file position alone so any number of threads can read at once. Retries interrupted
// reads; a file that ends first gives the unexpected-end-of-file error.
std::optional<IoError> read_exact_at(int fd, std::uint64_t offset, MutableBytes first, MutableBytes second = {}) {
  iovec storage[2] = {{first.data(), first.size()}, {second.data(), second.size()}};
  iovec* parts = storage;
  int count = 2;
  consume(parts, count, 0);
  while (count > 0) {
    const ssize_t got = ::preadv(fd, parts, count, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return IoError::from_errno(errno);
    }
    if (got == 0) return IoError::unexpected_eof();
    offset += static_cast<std::uint64_t>(got);
    consume(parts, count, static_cast<std::size_t>(got));
  }
  return std::nullopt;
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
      if (std::optional<IoError> err = read_exact_at(fd_, offset_, out)) {
        if (err->code() == 0) throw BinaryError::unexpected_end();
        throw BinaryError::custom(offset_, err->message());
      }
    });
    offset_ += out.size();
  }

 private:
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

tl::unexpected<DatError> io_failure(IoError error) { return tl::unexpected(DatError::io(std::move(error))); }
tl::unexpected<DatError> corrupt(std::string description) {
  return tl::unexpected(DatError::corruption(std::move(description)));
}

}  // namespace

void DatHeader::write(OutputBuffer& out) const {
  for (std::uint32_t v : {magic, block_size, file_size, dataset, subset, free_head, free_tail, free_count,
                          root_offset, new_lru, old_lru, use_lru, master_map_id, engine_version, game_version})
    out.write_u32(v);
  out.write_bytes(version_string);
  out.write_u32(version_minor);
}

DatFileEntry DatFileEntry::read(ByteCursor& cursor) {
  return read_record(cursor, [&] {
    const auto field = [&](const char* name) { return read_field("DatFileEntry", name, [&] { return cursor.read_u32(); }); };
    DatFileEntry e;
    e.bit_flags = field("bit_flags");
    e.id = field("id");
    e.offset = field("offset");
    e.size = field("size");
    e.timestamp = field("timestamp");
    e.version = field("version");
    return e;
  });
}

void DatFileEntry::write(OutputBuffer& out) const {
  for (std::uint32_t v : {bit_flags, id, offset, size, timestamp, version}) out.write_u32(v);
}

DatDatabase::DatDatabase(DatDatabase&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      file_length_(other.file_length_),
      header_(other.header_),
      entries_(std::move(other.entries_)) {}

DatDatabase& DatDatabase::operator=(DatDatabase&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    file_length_ = other.file_length_;
    header_ = other.header_;
    entries_ = std::move(other.entries_);
  }
  return *this;
}

DatDatabase::~DatDatabase() {
  if (fd_ >= 0) ::close(fd_);
}

DatResult<DatDatabase> DatDatabase::new_(const std::string& path) {
  DatDatabase db;
  db.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (db.fd_ < 0) return tl::unexpected(DatError::path_error(path, IoError::from_errno(errno)));
  struct stat info {};
  if (::fstat(db.fd_, &info) != 0) return io_failure(IoError::from_errno(errno));
  db.file_length_ = static_cast<std::uint64_t>(info.st_size);
  // Reads below are positioned; the seek only surfaces a handle that cannot seek at all.
  if (::lseek(db.fd_, static_cast<off_t>(DatHeader::kOffset), SEEK_SET) < 0)
    return io_failure(IoError::from_errno(errno));
  try {
    db.header_ = read_header(db.fd_);
  } catch (const BinaryError& e) {
    return tl::unexpected(DatError::bin_read(e));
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

// Follows the chain block by block: a 4-byte link, then payload. Each block is one positioned
// read of its link and the payload bytes still wanted, straight into the result. A last block
// (link 0) supplies everything still missing in one contiguous read.
DatResult<Bytes> DatDatabase::read_file_data(std::uint32_t offset, std::uint32_t size) const {
  if (size == 0) return Bytes{};
  const std::uint32_t block_size = header_.block_size;
  if (block_size < kMinBlockSize)
    return corrupt(fmt::format("block size {} leaves no room for block payload", block_size));
  // The blocks of a chain never overlap, so no chain holds more bytes than the file: refusing
  // here keeps a damaged size from allocating gigabytes.
  if (size > file_length_) return io_failure(IoError::unexpected_eof());
  const std::uint64_t max_blocks = file_length_ / block_size + 1;
  const std::size_t payload = block_size - 4;

  Bytes out(size);
  std::size_t filled = 0;
  std::uint64_t block = offset;
  for (std::uint64_t blocks = 1;; ++blocks) {
    // A chain that visits more blocks than fit in the file revisits some: a cycle.
    if (blocks > max_blocks)
      return corrupt(fmt::format("block chain at offset 0x{:08X} is longer than the file", offset));
    std::uint8_t link_raw[4];
    const std::size_t n = std::min<std::size_t>(size - filled, payload);
    if (std::optional<IoError> err = read_exact_at(fd_, block, link_raw, {out.data() + filled, n}))
      return io_failure(std::move(*err));
    filled += n;
    if (filled == size) break;
    const std::uint32_t link = load_u32(link_raw);
    if (link == 0) {
      if (std::optional<IoError> err = read_exact_at(fd_, block + 4 + n, {out.data() + filled, size - filled}))
        return io_failure(std::move(*err));
      break;
    }
    block = link;
  }
  return out;
}

DatResult<Bytes> DatDatabase::get_file(std::uint32_t id) const {
  const auto found = entries_.find(id);
  if (found == entries_.end()) return tl::unexpected(DatError::not_found(id));
  const DatFileEntry& entry = found->second;
  DatResult<Bytes> stored = read_file_data(entry.offset, entry.size);
  if (!stored || !entry.compressed()) return stored;
  return utils::decompress_lrs(*stored);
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
    NodeLinks links;
    try {
      links = read_node_into(*bytes, entries_);
    } catch (const BinaryError& e) {
      return tl::unexpected(DatError::bin_read(e));
    }
    if (links.is_leaf()) continue;
    const std::size_t last = std::min<std::size_t>(links.entry_count, kBranchCount - 1);
    for (std::size_t j = last + 1; j-- > 0;)
      if (links.branches[j] != 0) stack.push_back({links.branches[j], node.depth + 1});
  }
  return {};
}

}  // namespace velmora_dat
