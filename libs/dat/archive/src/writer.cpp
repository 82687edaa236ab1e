#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <numeric>

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "velmora/common/posix_file.hpp"
#include "velmora/common/windows_posix.hpp"
#include "velmora/dat/archive/writer.hpp"
#include "velmora/common/utf8_path.hpp"

namespace velmora_dat::archive {

namespace posix = velmora_common::posix;

using velmora_common::binary::BinaryError;

namespace {

constexpr const char* kLoggerName = "velmora_dat::archive";
constexpr std::size_t kTableBufferSize = 8192;

std::shared_ptr<spdlog::logger> archive_logger() {
  if (auto logger = spdlog::get(kLoggerName)) return logger;
  try {
    return spdlog::stderr_logger_mt(kLoggerName);
  } catch (const spdlog::spdlog_ex&) {
    return spdlog::get(kLoggerName);  // registered by another thread in the meantime
  }
}

// Header and table records are written by the record writer: its I/O failures surface as
// record write errors at the record's file offset, unlike payload and flush failures.
DatError record_write_error(std::uint64_t offset, const IoError& error) {
  return DatError::BinWrite{BinaryError::custom(offset, error.message())};
}

[[nodiscard]] DatResult<void> write_header(int fd, const QpkHeader& header) {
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
  TableWriter(int fd, std::uint64_t start) : fd_(fd), next_offset_(start) { buffer_.reserve(kTableBufferSize); }

  [[nodiscard]] DatResult<void> put(const OutputBuffer& record) {
    const Bytes& bytes = record.bytes();
    if (buffer_.size() + bytes.size() > kTableBufferSize) {
      if (auto flushed = drain(); !flushed) return tl::unexpected(record_write_error(next_offset_, flushed.error()));
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    next_offset_ += bytes.size();
    return {};
  }

  [[nodiscard]] DatResult<void> flush() {
    if (auto flushed = drain(); !flushed) return tl::unexpected(DatError::Io{flushed.error()});
    return {};
  }

 private:
  [[nodiscard]] posix::IoResult<void> drain() {
    auto written = posix::write_all(fd_, buffer_);
    buffer_.clear();
    return written;
  }

  int fd_;
  std::uint64_t next_offset_;
  Bytes buffer_;
};

template <class T>
[[nodiscard]] DatResult<T> io_result(posix::IoResult<T> result) {
  if (!result) return tl::unexpected(DatError::Io{result.error()});
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return *result;
  }
}

}  // namespace

bool QpkStreamWriter::IdClaims::claim(std::uint32_t id) {
  if (unordered_.empty()) {
    if (ascending_.empty() || id > ascending_.back()) {
      ascending_.push_back(id);
      return true;
    }
    unordered_.insert(ascending_.begin(), ascending_.end());
    ascending_ = {};
  }
  return unordered_.insert(id).second;
}

QpkStreamWriter::QpkStreamWriter(UniqueFd file, ZstdCCtxPtr ctx, QpkWriterOptions options)
    : file_(std::move(file)), frame_options_(options.frame()), ctx_(std::move(ctx)), limits_(options.limits) {}

QpkStreamWriter::~QpkStreamWriter() {
  // Unfinished either way; what was accepted still goes to the file, as if written at once.
  if (file_.get() >= 0) (void)flush_payloads();
}

namespace {

#ifdef _WIN32
// The C runtime refuses a folder with EACCES; say what Linux says.
int open_for_writing(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  std::error_code ignored;
  if (fd < 0 && errno == EACCES && std::filesystem::is_directory(velmora_common::path_from_utf8(path), ignored)) errno = EISDIR;
  return fd;
}
#else
int open_for_writing(const std::string& path) { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); }
#endif

}  // namespace

DatResult<QpkStreamWriter> QpkStreamWriter::create(const std::string& path, QpkWriterOptions options) {
  UniqueFd file(open_for_writing(path));
  if (file.get() < 0) return tl::unexpected(DatError::Io{IoError::from_errno(errno)});
  return create(std::move(file), options);
}

DatResult<QpkStreamWriter> QpkStreamWriter::create(UniqueFd file, QpkWriterOptions options) {
  ZstdCCtxPtr ctx = make_compression_context();
  if (!ctx) return tl::unexpected(DatError::Other{"cannot allocate a zstd compression context"});
  if (auto written = write_header(file.get(), QpkHeader{}); !written) return tl::unexpected(written.error());
  return QpkStreamWriter(std::move(file), std::move(ctx), options);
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
  // Entries the archive cannot take are refused before they cost a compression; a frame longer
  // than its data (kept only with checksums) is held to the limits once it is made.
  auto index = admit(ns, id, data.size());
  if (!index) return tl::unexpected(index.error());
  StoredPayload payload = StoredPayload::prepare(ctx_.get(), std::move(data), frame_options_);
  if (auto oversized = refuse_oversized_frame(ns, id, payload); !oversized) return oversized;
  return append(*index, ns, id, file_type, payload, pruned);
}

DatResult<void> QpkStreamWriter::write_stored(std::string_view ns, std::uint32_t id, std::uint32_t file_type,
                                              StoredPayload payload, bool pruned) {
  if (auto oversized = refuse_oversized_frame(ns, id, payload); !oversized) return oversized;
  auto index = admit(ns, id, payload.size());
  if (!index) return tl::unexpected(index.error());
  return append(*index, ns, id, file_type, payload, pruned);
}

// The index of `ns` in namespaces_, validating it and adding it when new.
DatResult<std::uint32_t> QpkStreamWriter::namespace_index(std::string_view ns) {
  if (!namespaces_.empty() && ns == last_namespace_text_) return last_namespace_index_;
  auto key = ResourceNamespace::new_(ns);
  if (!key) return tl::unexpected(key.error());
  const auto known = std::find_if(namespaces_.begin(), namespaces_.end(),
                                  [&](const NamespaceState& state) { return state.ns == *key; });
  last_namespace_index_ = static_cast<std::uint32_t>(known - namespaces_.begin());
  if (known == namespaces_.end()) namespaces_.push_back(NamespaceState{*key, {}});
  last_namespace_text_ = ns;
  return last_namespace_index_;
}

// Validates the namespace, checks the format's limits and claims the (namespace, id) pair.
// An entry over a limit claims nothing; a duplicate stays claimed by the first.
DatResult<std::uint32_t> QpkStreamWriter::admit(std::string_view ns, std::uint32_t id, std::uint64_t data_size) {
  if (file_.get() < 0) return tl::unexpected(DatError::Io{IoError::from_errno(EBADF)});  // finished or moved from
  auto index = namespace_index(ns);
  if (!index) return index;
  NamespaceState& state = namespaces_[*index];
  if (auto violation = entry_limit_violation(limits_, data_size, records_.size(), namespaces_with_records_,
                                             !state.has_records))
    return tl::unexpected(DatError::Other{fmt::format("cannot store {}: {}", entry_name(ns, id), *violation)});
  if (!state.claims.claim(id)) return tl::unexpected(DatError::DuplicateNamespacedId{std::string(ns), id});
  return index;
}

// A stored size, like a size, must fit the entry record. Only a checksummed frame can be longer
// than its data; the data was held to the limit already.
DatResult<void> QpkStreamWriter::refuse_oversized_frame(std::string_view ns, std::uint32_t id,
                                                        const StoredPayload& payload) const {
  if (payload.bytes().size() <= limits_.max_entry_size) return {};
  return tl::unexpected(DatError::Other{fmt::format("cannot store {}: its {}-byte frame exceeds the {}-byte "
                                                    "limit of an archive entry",
                                                    entry_name(ns, id), payload.bytes().size(), limits_.max_entry_size)});
}

DatResult<void> QpkStreamWriter::append(std::uint32_t namespace_index, std::string_view ns, std::uint32_t id,
                                        std::uint32_t file_type, const StoredPayload& payload, bool pruned) {
  if (!payload.compression_error().empty())
    archive_logger()->warn("Compression failed for {}: {}", entry_name(ns, id), payload.compression_error());
  auto offset = end_of_payloads();
  if (!offset) return tl::unexpected(offset.error());
  if (auto written = write_payload(payload.bytes()); !written) return written;

  std::uint8_t flags = pruned ? kFlagPruned : 0;
  if (payload.compressed()) flags |= kFlagCompressed;
  // Both sizes fit: admit() held the data to the entry size limit, and refuse_oversized_frame()
  // the frame.
  records_.push_back(IndexRecord{*offset, namespace_index, id, file_type, static_cast<std::uint32_t>(payload.size()),
                                 static_cast<std::uint32_t>(payload.bytes().size()), flags});
  NamespaceState& state = namespaces_[namespace_index];
  if (!state.has_records) ++namespaces_with_records_;
  state.has_records = true;
  return {};
}

DatResult<std::uint64_t> QpkStreamWriter::end_of_payloads() {
  if (write_failure_) return tl::unexpected(DatError::Io{*write_failure_});
  if (!end_of_payloads_) {
    auto position = io_result(posix::current_position(file_.get()));
    if (!position) return position;
    end_of_payloads_ = *position;
  }
  return *end_of_payloads_;
}

// Appends to the buffer, writing it out first when the bytes would not fit; bytes that fill a
// buffer by themselves go straight to the file.
DatResult<void> QpkStreamWriter::write_payload(ByteView bytes) {
  if (pending_.size() + bytes.size() > kPayloadBufferSize) {
    if (auto flushed = flush_payloads(); !flushed) return flushed;
  }
  if (bytes.size() >= kPayloadBufferSize) {
    auto written = posix::write_all(file_.get(), bytes);
    if (!written) {
      write_failure_ = written.error();
      return tl::unexpected(DatError::Io{written.error()});
    }
  } else {
    if (pending_.capacity() == 0) pending_.reserve(kPayloadBufferSize);
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  }
  *end_of_payloads_ += bytes.size();
  return {};
}

DatResult<void> QpkStreamWriter::flush_payloads() {
  if (write_failure_) return tl::unexpected(DatError::Io{*write_failure_});
  auto written = posix::write_all(file_.get(), pending_);
  pending_.clear();
  if (!written) {
    write_failure_ = written.error();
    return tl::unexpected(DatError::Io{written.error()});
  }
  return {};
}

namespace {

struct Group {
  const ResourceNamespace* ns;
  std::uint32_t first, count;
};

// Runs of consecutive records with one namespace; `namespace_of(i)` is record i's.
template <class NamespaceOf>
std::vector<Group> group_by_namespace(std::size_t count, NamespaceOf namespace_of) {
  std::vector<Group> groups;
  for (std::size_t i = 0; i < count; ++i) {
    const ResourceNamespace& ns = namespace_of(i);
    if (groups.empty() || *groups.back().ns != ns) groups.push_back(Group{&ns, static_cast<std::uint32_t>(i), 0});
    ++groups.back().count;
  }
  return groups;
}

// One record per item through `table`, then the flush.
template <class Items, class Encode>
[[nodiscard]] DatResult<void> write_records(TableWriter& table, const Items& items, Encode encode) {
  for (const auto& item : items) {
    OutputBuffer record;
    encode(record, item);
    if (auto put = table.put(record); !put) return put;
  }
  return table.flush();
}

[[nodiscard]] DatResult<void> write_namespace_table(int fd, std::uint64_t start, const std::vector<Group>& groups) {
  TableWriter table(fd, start);
  OutputBuffer count;
  count.write_u32(static_cast<std::uint32_t>(groups.size()));
  if (auto put = table.put(count); !put) return put;
  return write_records(table, groups, [](OutputBuffer& out, const Group& group) {
    out.write_bytes(group.ns->bytes());
    out.write_u32(group.first);
    out.write_u32(group.count);
  });
}

}  // namespace

// Records ordered by (namespace bytes, id): each namespace's place in byte order, then the id.
void QpkStreamWriter::sort_records() {
  std::vector<std::uint32_t> by_label(namespaces_.size());
  std::iota(by_label.begin(), by_label.end(), 0u);
  std::sort(by_label.begin(), by_label.end(),
            [&](std::uint32_t a, std::uint32_t b) { return namespaces_[a].ns < namespaces_[b].ns; });
  std::vector<std::uint32_t> rank(namespaces_.size());
  for (std::uint32_t place = 0; place < by_label.size(); ++place) rank[by_label[place]] = place;
  std::sort(records_.begin(), records_.end(), [&](const IndexRecord& a, const IndexRecord& b) {
    return std::pair(rank[a.namespace_index], a.id) < std::pair(rank[b.namespace_index], b.id);
  });
}

void QpkStreamWriter::write_record(OutputBuffer& out, const IndexRecord& record) const {
  out.write_bytes(namespaces_[record.namespace_index].ns.bytes());
  out.write_u32(record.id);
  out.write_u32(record.file_type);
  out.write_u64(record.offset);
  out.write_u32(record.size);
  out.write_u32(record.stored_size);
  out.write_u8(record.flags);
  out.write_u8(0);   // reserved
  out.write_u16(0);  // reserved
}

DatResult<void> QpkStreamWriter::write_tables() {
  const int fd = file_.get();
  if (auto flushed = flush_payloads(); !flushed) return flushed;
  sort_records();

  auto table_start = io_result(posix::current_position(fd));
  if (!table_start) return tl::unexpected(table_start.error());
  const auto namespace_of = [this](std::size_t i) -> const ResourceNamespace& {
    return namespaces_[records_[i].namespace_index].ns;
  };
  if (auto written = write_namespace_table(fd, *table_start, group_by_namespace(records_.size(), namespace_of));
      !written)
    return written;

  auto index_offset = io_result(posix::current_position(fd));
  if (!index_offset) return tl::unexpected(index_offset.error());
  TableWriter entry_table(fd, *index_offset);
  auto written =
      write_records(entry_table, records_, [this](OutputBuffer& out, const IndexRecord& r) { write_record(out, r); });
  if (!written) return written;

  if (auto sought = io_result(posix::seek_to(fd, 0)); !sought) return sought;
  QpkHeader header;
  header.entry_count = static_cast<std::uint32_t>(records_.size());
  header.index_offset = *index_offset;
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
