/*
 * Streams resources into a QPK archive. create writes a default header as a placeholder. Each add
 * or add_pruned admits its (namespace, id) pair against the limits, compresses through
 * StoredPayload, appends the bytes at the current end of the file and keeps an index record in
 * memory. finish sorts those records by namespace and id and writes a namespace table and the
 * entry table behind the last payload. It then seeks back to offset 0, rewrites the header with
 * the entry count, index offset and namespace table size, and closes the file. Calls must go
 * create, any adds, then finish once.
 */
#include <fcntl.h>

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "posix_file.hpp"
#include "velmora/dat/archive.hpp"

namespace velmora_dat::archive {

using velmora_common::binary::BinaryError;

namespace {

constexpr const char* kLoggerName = "velmora_dat::archive";
// A record that alone exceeds this size is still buffered whole; the buffer just grows past its
// reservation.
constexpr std::size_t kTableBufferSize = 8192;

std::shared_ptr<spdlog::logger> archive_logger() {
  // Later calls reuse the logger registered under this name instead of creating another.
  if (auto logger = spdlog::get(kLoggerName)) return logger;
  try {
    return spdlog::stderr_logger_mt(kLoggerName);
  } catch (const spdlog::spdlog_ex&) {
    return spdlog::get(kLoggerName);  // registered by another thread in the meantime
  }
}

// Header and table records are written by the record writer: its I/O failures surface as
// binary-record errors at the record's file offset, unlike payload and flush failures.
DatError record_write_error(std::uint64_t offset, const IoError& error) {
  return DatError::bin_read(BinaryError::custom(offset, error.message()));
}

// write_all writes at the current file position, so callers must be at offset 0: create calls this
// on a freshly opened file, and write_tables seeks there first.
DatResult<void> write_header(int fd, const QpkHeader& header) {
  OutputBuffer out;
  header.write(out);
  if (auto written = posix::write_all(fd, out.bytes()); !written)
    return tl::unexpected(record_write_error(0, written.error()));
  return {};
}

// Fixed-size records through a bounded buffer, so a table of millions of records costs a few
// thousand writes and no more memory than the buffer.
class TableWriter {
 public:
  // next_offset_ is the file offset of the next byte put and is used only to place record errors.
  TableWriter(int fd, std::uint64_t start) : fd_(fd), next_offset_(start) { buffer_.reserve(kTableBufferSize); }

  DatResult<void> put(const OutputBuffer& record) {
    const Bytes& bytes = record.bytes();
    // For example, with 8180 bytes buffered, a 20-byte record makes 8200, over 8192. The 8180
    // bytes are written first, and the record starts the emptied buffer.
    if (buffer_.size() + bytes.size() > kTableBufferSize) {
      if (auto flushed = drain(); !flushed) return tl::unexpected(record_write_error(next_offset_, flushed.error()));
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    next_offset_ += bytes.size();
    return {};
  }

  DatResult<void> flush() {
    if (auto flushed = drain(); !flushed) return tl::unexpected(DatError::io(flushed.error()));
    return {};
  }

 private:
  posix::IoResult<void> drain() {
    auto written = posix::write_all(fd_, buffer_);
    // The buffer is emptied even when the write fails.
    buffer_.clear();
    return written;
  }

  int fd_;
  std::uint64_t next_offset_;
  Bytes buffer_;
};

template <class T>
DatResult<T> io_result(posix::IoResult<T> result) {
  if (!result) return tl::unexpected(DatError::io(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return *result;
  }
}

}  // namespace

std::size_t QpkStreamWriter::PairHash::operator()(const std::pair<ResourceNamespace, std::uint32_t>& key) const {
  // The id is multiplied by a fixed odd 64-bit constant before the XOR, so nearby ids land far
  // apart instead of only flipping low bits of the namespace hash.
  return ResourceNamespaceHash{}(key.first) ^ (std::size_t{key.second} * 0x9E3779B97F4A7C15ull);
}

QpkStreamWriter::QpkStreamWriter(UniqueFd file, ZstdCCtxPtr ctx, QpkLimits limits)
    : file_(std::move(file)), ctx_(std::move(ctx)), limits_(limits) {}

DatResult<QpkStreamWriter> QpkStreamWriter::create(const std::string& path) { return create(path, QpkLimits{}); }

DatResult<QpkStreamWriter> QpkStreamWriter::create(const std::string& path, QpkLimits limits) {
  // The context is allocated before the file is opened, so a failed allocation leaves any existing
  // file at path untouched; otherwise O_TRUNC discards it.
  ZstdCCtxPtr ctx = make_compression_context();
  if (!ctx) return tl::unexpected(DatError::other("cannot allocate a zstd compression context"));
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.get() < 0) return tl::unexpected(DatError::io(IoError::from_errno(errno)));
  if (auto written = write_header(file.get(), QpkHeader{}); !written) return tl::unexpected(written.error());
  return QpkStreamWriter(std::move(file), std::move(ctx), limits);
}

DatResult<void> QpkStreamWriter::add(std::string_view ns, std::uint32_t id, std::uint32_t file_type, Bytes data) {
  return write_entry(ns, id, file_type, std::move(data), false);
}

DatResult<void> QpkStreamWriter::add_pruned(std::string_view ns, std::uint32_t id, std::uint32_t file_type,
                                            Bytes data) {
  return write_entry(ns, id, file_type, std::move(data), true);
}

DatResult<void> QpkStreamWriter::write_entry(std::string_view ns, std::uint32_t id, std::uint32_t file_type, Bytes data,
                                             bool pruned) {
  // Admission runs before compression, so a rejected entry costs no compression work, and the
  // limits apply to the uncompressed size.
  auto key = admit(ns, id, data.size());
  if (!key) return tl::unexpected(key.error());
  const StoredPayload payload = StoredPayload::prepare(ctx_.get(), std::move(data));
  return append(*key, ns, id, file_type, payload, pruned);
}

DatResult<void> QpkStreamWriter::write_stored(std::string_view ns, std::uint32_t id, std::uint32_t file_type,
                                              StoredPayload payload, bool pruned) {
  // The caller prepared the payload, so nothing is compressed here, and its uncompressed size is
  // what gets checked.
  auto key = admit(ns, id, payload.size());
  if (!key) return tl::unexpected(key.error());
  return append(*key, ns, id, file_type, payload, pruned);
}

// Validates the namespace, checks the format's limits and claims the (namespace, id) pair.
// An entry over a limit claims nothing; a duplicate stays claimed by the first.
DatResult<ResourceNamespace> QpkStreamWriter::admit(std::string_view ns, std::uint32_t id, std::uint64_t data_size) {
  if (file_.get() < 0) return tl::unexpected(DatError::io(IoError::from_errno(EBADF)));  // finished or moved from
  auto key = ResourceNamespace::new_(ns);
  if (!key) return key;
  // This is known before the limit check, so the first entry of a namespace counts against the
  // namespace limit.
  const bool new_namespace = !namespaces_.contains(*key);
  if (auto violation = entry_limit_violation(limits_, data_size, records_.size(), namespaces_.size(), new_namespace))
    return tl::unexpected(DatError::other(fmt::format("cannot store {}:0x{:08X}: {}", ns, id, *violation)));
  if (!pairs_.emplace(*key, id).second) return tl::unexpected(DatError::duplicate_namespaced_id(std::string(ns), id));
  return key;
}

DatResult<void> QpkStreamWriter::append(const ResourceNamespace& key, std::string_view ns, std::uint32_t id,
                                        std::uint32_t file_type, const StoredPayload& payload, bool pruned) {
  // A failed compression does not fail the entry: StoredPayload then holds the raw bytes, and only
  // a warning is logged.
  if (!payload.compression_error().empty())
    archive_logger()->warn("Compression failed for {}:0x{:08X}: {}", ns, id, payload.compression_error());
  // Payloads are laid end to end after the header, each at the position where the previous write
  // stopped.
  auto offset = io_result(posix::current_position(file_.get()));
  if (!offset) return tl::unexpected(offset.error());
  if (auto written = io_result(posix::write_all(file_.get(), payload.bytes())); !written) return written;

  std::uint8_t flags = pruned ? kFlagPruned : 0;
  if (payload.compressed()) flags |= kFlagCompressed;
  // Both sizes fit: admit() held the data to the entry size limit and a kept frame is shorter.
  records_.push_back(IndexRecord{key, *offset, id, file_type, static_cast<std::uint32_t>(payload.size()),
                                 static_cast<std::uint32_t>(payload.bytes().size()), flags});
  // The namespace is recorded only after the payload is on disk.
  namespaces_.insert(key);
  return {};
}

namespace {

struct Group {
  // Points into the sorted records vector, so it stays valid only while that vector is unchanged.
  const ResourceNamespace* ns;
  std::uint32_t first, count;
};

template <class Record>
std::vector<Group> group_by_namespace(const std::vector<Record>& sorted) {
  std::vector<Group> groups;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    // Works only on sorted input, where each namespace is one contiguous run; namespaces A, A, B
    // give {A, 0, 2} and {B, 2, 1}.
    if (groups.empty() || *groups.back().ns != sorted[i].ns)
      groups.push_back(Group{&sorted[i].ns, static_cast<std::uint32_t>(i), 0});
    ++groups.back().count;
  }
  return groups;
}

// One record per item through `table`, then the flush.
template <class Items, class Encode>
DatResult<void> write_records(TableWriter& table, const Items& items, Encode encode) {
  for (const auto& item : items) {
    OutputBuffer record;
    encode(record, item);
    if (auto put = table.put(record); !put) return put;
  }
  return table.flush();
}

DatResult<void> write_namespace_table(int fd, std::uint64_t start, const std::vector<Group>& groups) {
  TableWriter table(fd, start);
  OutputBuffer count;
  // The count goes through the same TableWriter as the groups, so it is buffered and flushed with
  // them.
  count.write_u32(static_cast<std::uint32_t>(groups.size()));
  if (auto put = table.put(count); !put) return put;
  return write_records(table, groups, [](OutputBuffer& out, const Group& group) {
    out.write_bytes(group.ns->bytes());
    out.write_u32(group.first);
    out.write_u32(group.count);
  });
}

}  // namespace

// After the flags come one zero byte and one zero 16-bit word, so the reserved tail is three
// bytes.
void QpkStreamWriter::IndexRecord::write(OutputBuffer& out) const {
  out.write_bytes(ns.bytes());
  out.write_u32(id);
  out.write_u32(file_type);
  out.write_u64(offset);
  out.write_u32(size);
  out.write_u32(stored_size);
  out.write_u8(flags);
  out.write_u8(0);   // reserved
  out.write_u16(0);  // reserved
}

DatResult<void> QpkStreamWriter::write_tables() {
  const int fd = file_.get();
  // Sorting by (namespace, id) makes group_by_namespace valid and gives each namespace its first
  // index into the entry table.
  std::sort(records_.begin(), records_.end(),
            [](const IndexRecord& a, const IndexRecord& b) { return std::tie(a.ns, a.id) < std::tie(b.ns, b.id); });

  auto table_start = io_result(posix::current_position(fd));
  if (!table_start) return tl::unexpected(table_start.error());
  if (auto written = write_namespace_table(fd, *table_start, group_by_namespace(records_)); !written) return written;

  auto index_offset = io_result(posix::current_position(fd));
  if (!index_offset) return tl::unexpected(index_offset.error());
  TableWriter entry_table(fd, *index_offset);
  auto written = write_records(entry_table, records_, [](OutputBuffer& out, const IndexRecord& r) { r.write(out); });
  if (!written) return written;

  if (auto sought = io_result(posix::seek_to(fd, 0)); !sought) return sought;
  QpkHeader header;
  header.entry_count = static_cast<std::uint32_t>(records_.size());
  header.index_offset = *index_offset;
  // The namespace table runs from where the payloads ended to the start of the entry table, so its
  // size is the difference of the two positions.
  header.namespace_table_size = static_cast<std::uint32_t>(*index_offset - *table_start);
  return write_header(fd, header);
}

DatResult<void> QpkStreamWriter::finish() && {
  // The writer is consumed: its state moves here and is released on every path out.
  QpkStreamWriter self(std::move(*this));
  if (auto written = self.write_tables(); !written) return written;
  // A failed close can mean the data never reached the file; report it rather than succeed.
  return io_result(self.file_.close());
}

}  // namespace velmora_dat::archive
