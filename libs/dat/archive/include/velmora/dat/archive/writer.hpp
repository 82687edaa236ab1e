// QpkStreamWriter: writes a QPK archive (layout in format.hpp) as a stream.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <zstd.h>

#include "velmora/common/binary.hpp"
#include "velmora/dat/archive/format.hpp"
#include "velmora/dat/error.hpp"
#include "velmora/dat/namespace.hpp"
#include "velmora/common/unique_fd.hpp"

namespace velmora_dat::archive {

using velmora_common::UniqueFd;

using velmora_common::binary::ByteCursor;
using velmora_common::binary::Bytes;
using velmora_common::binary::ByteView;
using velmora_common::binary::OutputBuffer;

struct ZstdCCtxDeleter {
  void operator()(ZSTD_CCtx* ctx) const { ZSTD_freeCCtx(ctx); }
};
using ZstdCCtxPtr = std::unique_ptr<ZSTD_CCtx, ZstdCCtxDeleter>;

// Null only when zstd cannot allocate one.
ZstdCCtxPtr make_compression_context();

// How entries become frames.
struct FrameOptions {
  int level = kCompressionLevel;  // zstd's level, kMinCompressionLevel to kMaxCompressionLevel
  // Every frame ends with zstd's content checksum, and every entry is stored as a frame, even
  // one no shorter than its data: a damaged stored byte then fails decoding, in every zstd
  // decoder, instead of quietly changing the entry. Off, the frames are the format's default.
  bool checksum = false;
};

// Why zstd made no frame: its error name (or what kept it from starting). Not a DatError: a
// failed compression is no failure of the archive, whose entry is then stored as is.
struct CompressionFailure {
  std::string reason;
};
using FrameResult = tl::expected<Bytes, CompressionFailure>;

// One zstd frame of `data`, made by a single end-of-stream call on a freshly reset context (the
// frame records its content size), or zstd's error name. Contexts are reused across calls:
// creating one costs far more than compressing a small entry.
[[nodiscard]] FrameResult compress_frame(ZSTD_CCtx* ctx, ByteView data, FrameOptions options = {});
// The same frame, compressed in `scratch`, which grows to the largest bound seen up to
// kMaxScratchSize and is kept by the caller from entry to entry: the result is allocated at the
// frame's own length, sparing every entry an allocation and a zero-fill of its bound.
inline constexpr std::size_t kMaxScratchSize = std::size_t{1} << 20;
[[nodiscard]] FrameResult compress_frame(ZSTD_CCtx* ctx, ByteView data, Bytes& scratch,
                                               FrameOptions options = {});

// The bytes an entry stores: its zstd frame when that is strictly shorter (with checksums, any
// frame), else the data itself. Preparing needs no writer, so workers can compress entries in
// parallel and the writer appends them later in a fixed order; the archive comes out the same
// either way.
class StoredPayload {
 public:
  // Compresses `data` with `ctx`. A compressor failure is not an error: the data is stored
  // as is and the failure is kept for the writer to report.
  static StoredPayload prepare(ZSTD_CCtx* ctx, Bytes data, FrameOptions options = {});
  // The choice between `data` and the result of compressing it with `options`.
  static StoredPayload choose(Bytes data, FrameResult frame, FrameOptions options = {});
  // The same choice for data the caller keeps: it is copied only when stored as is.
  static StoredPayload choose(ByteView data, FrameResult frame, FrameOptions options = {});
  // `data` stored as it is, for data whose frame at this level is known not to be shorter (an
  // earlier archive stored the same bytes so); no compression failure to report.
  static StoredPayload as_is(Bytes data);

  const Bytes& bytes() const { return bytes_; }
  std::uint64_t size() const { return size_; }  // length of the data before compression
  bool compressed() const { return compressed_; }
  // zstd's error name when compression failed, else empty.
  const std::string& compression_error() const { return compression_error_; }

 private:
  StoredPayload() = default;
  // The frame when it is strictly shorter than the data's `size` bytes or `options` keep every
  // frame; else a payload still waiting for the data itself (or holding the compression failure).
  static StoredPayload frame_if_kept(FrameResult frame, std::uint64_t size,
                                     FrameOptions options);
  Bytes bytes_;
  std::uint64_t size_ = 0;
  bool compressed_ = false;
  std::string compression_error_;
};

// How a writer compresses and what it admits.
struct QpkWriterOptions {
  int level = kCompressionLevel;  // zstd's level, kMinCompressionLevel to kMaxCompressionLevel
  QpkLimits limits = {};
  bool checksum = false;  // see FrameOptions

  FrameOptions frame() const { return {level, checksum}; }
};

// Writes an archive as a stream: entries are appended in the order they are added; only a small
// index record per entry stays in memory until `finish` writes the tables and the header.
// Payloads reach the file through a buffer of kPayloadBufferSize bytes (a larger payload goes
// straight through), so an archive of many small entries costs few writes; a failure to write
// the buffer fails the add or finish that writes it, and every later one, since entries already
// accepted would be missing. One thread at a time. Destroying a writer without `finish` writes
// out what is buffered and leaves an unfinished archive.
class QpkStreamWriter {
 public:
  static constexpr std::size_t kPayloadBufferSize = std::size_t{1} << 20;

  // Creates or truncates `path` and writes the placeholder header.
  [[nodiscard]] static DatResult<QpkStreamWriter> create(const std::string& path, QpkWriterOptions options = {});
  // The same into `file`, open for writing at offset 0, which the writer owns from here on; for
  // callers that decide themselves where the archive goes (a temporary put in place after
  // finish, say). Creating by path opens the file and comes here.
  [[nodiscard]] static DatResult<QpkStreamWriter> create(UniqueFd file, QpkWriterOptions options = {});

  // add and add_pruned are the two forms of write_entry. write_entry and write_stored differ
  // only in who compresses: both admit the entry and append it the one same way.
  [[nodiscard]] DatResult<void> add(std::string_view ns, std::uint32_t id, std::uint32_t file_type, Bytes data);
  [[nodiscard]] DatResult<void> add_pruned(std::string_view ns, std::uint32_t id, std::uint32_t file_type, Bytes data);
  [[nodiscard]] DatResult<void> write_entry(std::string_view ns, std::uint32_t id, std::uint32_t file_type, Bytes data,
                                            bool pruned);
  // An entry whose compression is already done (see StoredPayload).
  [[nodiscard]] DatResult<void> write_stored(std::string_view ns, std::uint32_t id, std::uint32_t file_type,
                                             StoredPayload payload, bool pruned);

  // Sorts the index, writes the namespace and entry tables and the final header. The file is
  // closed whether this succeeds or fails.
  [[nodiscard]] DatResult<void> finish() &&;

  QpkStreamWriter(QpkStreamWriter&&) noexcept = default;
  QpkStreamWriter& operator=(QpkStreamWriter&&) = delete;
  ~QpkStreamWriter();

 private:
  struct IndexRecord {
    std::uint64_t offset;
    std::uint32_t namespace_index;  // into namespaces_
    std::uint32_t id, file_type, size, stored_size;
    std::uint8_t flags;
  };

  // The ids claimed in one namespace. Callers mostly add a namespace's ids in ascending order
  // (the converter does), and an id above every earlier one cannot repeat one, so most claims
  // cost one comparison; the first id out of order moves the namespace to a hash set.
  class IdClaims {
   public:
    bool claim(std::uint32_t id);  // false when the id was claimed before

   private:
    std::vector<std::uint32_t> ascending_;
    std::unordered_set<std::uint32_t> unordered_;
  };

  struct NamespaceState {
    ResourceNamespace ns;
    IdClaims claims;
    bool has_records = false;
  };

  QpkStreamWriter(UniqueFd file, ZstdCCtxPtr ctx, QpkWriterOptions options);
  [[nodiscard]] DatResult<std::uint32_t> namespace_index(std::string_view ns);
  [[nodiscard]] DatResult<std::uint32_t> admit(std::string_view ns, std::uint32_t id, std::uint64_t data_size);
  [[nodiscard]] DatResult<void> refuse_oversized_frame(std::string_view ns, std::uint32_t id, const StoredPayload& payload) const;
  [[nodiscard]] DatResult<void> append(std::uint32_t namespace_index, std::string_view ns, std::uint32_t id, std::uint32_t file_type,
                         const StoredPayload& payload, bool pruned);
  [[nodiscard]] DatResult<std::uint64_t> end_of_payloads();
  [[nodiscard]] DatResult<void> write_payload(ByteView bytes);
  [[nodiscard]] DatResult<void> flush_payloads();
  void sort_records();
  void write_record(OutputBuffer& out, const IndexRecord& record) const;  // the 60-byte entry record
  [[nodiscard]] DatResult<void> write_tables();

  UniqueFd file_;
  FrameOptions frame_options_;
  ZstdCCtxPtr ctx_;
  QpkLimits limits_;
  std::vector<IndexRecord> records_;
  std::vector<NamespaceState> namespaces_;
  std::size_t namespaces_with_records_ = 0;
  // The namespace text of the last add and its index: entries mostly come namespace by namespace.
  std::string last_namespace_text_;
  std::uint32_t last_namespace_index_ = 0;
  // Where the next payload starts; taken from the file when unknown (at first, and after a
  // position query failed).
  std::optional<std::uint64_t> end_of_payloads_;
  Bytes pending_;  // payload bytes not yet written, ending at end_of_payloads_
  std::optional<IoError> write_failure_;  // sticky: buffered entries may be missing from the file
};

}  // namespace velmora_dat::archive
