// QpkReader: opens a finished QPK archive (layout in format.hpp), reads its entries and checks
// it.
//
// Opening reads the header and both tables and refuses the archive when they break any rule of
// the format: a short file, a wrong magic or version, an unfinished archive, tables that lie
// outside the file or do not hold what the header says, a namespace field that is not a
// zero-padded label, entries out of order or repeated, groups that do not cover the table,
// unknown flags, non-zero reserved bytes, payloads that do not tile their region. Every table is
// bounded by the file's length before it is read, so a hostile header cannot make the reader
// allocate more than the file holds. Frames are checked when an entry is read; a frame that
// carries zstd's content checksum is held to it, so damage that changes the entry shows. A
// frame may be as long as its entry or longer (the writer keeps every checksummed frame). The
// rules themselves, on bytes already read, are tables.hpp's; the web reader makes the same
// choices, with the same problems (tests/data/qpk_conformance.json).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "velmora/dat/archive/byte_source.hpp"
#include "velmora/dat/archive/problem.hpp"
#include "velmora/dat/archive/writer.hpp"

namespace velmora_dat::archive {

struct ZstdDCtxDeleter {
  void operator()(ZSTD_DCtx* ctx) const { ZSTD_freeDCtx(ctx); }
};
using ZstdDCtxPtr = std::unique_ptr<ZSTD_DCtx, ZstdDCtxDeleter>;

// The resource inside one entry's stored frame: exactly one zstd frame (not a skippable one)
// covering the stored bytes and decompressing to exactly `size` bytes, or why it is not.
[[nodiscard]] DatResult<Bytes> decompress_entry_frame(ZSTD_DCtx* dctx, ByteView frame, std::uint32_t size);
// The same into `out`, whose length is the entry's size: for callers that keep one buffer.
[[nodiscard]] DatResult<void> decompress_entry_frame(ZSTD_DCtx* dctx, ByteView frame, std::span<std::uint8_t> out);
// Whether the frame's header says it ends with zstd's content checksum.
bool carries_checksum(ByteView frame);

struct QpkNamespaceGroup {
  ResourceNamespace ns;
  std::uint32_t first;
  std::uint32_t count;
};

struct QpkEntry {
  ResourceNamespace ns;
  std::uint32_t id, file_type;
  std::uint64_t offset;
  std::uint32_t size, stored_size;
  std::uint8_t flags;
  std::uint8_t reserved8;    // byte 57, 0 in a sound archive
  std::uint16_t reserved16;  // bytes 58 and 59, 0 in a sound archive

  // Whether the stored bytes are a zstd frame rather than the resource itself.
  bool compressed() const { return (flags & kFlagCompressed) != 0; }
  bool pruned() const { return (flags & kFlagPruned) != 0; }
  // What orders the table and names an entry: (namespace, id).
  auto key() const { return std::tie(ns, id); }
};

// How messages name an entry (format.hpp).
std::string entry_name(const QpkEntry& e);

// Why the reader refuses an archive whose header still holds the writer's placeholder values.
inline constexpr std::string_view kUnfinishedArchive = "unfinished archive";

// What verification found, and what it could check.
struct QpkVerification {
  // The tables' problems, or when they have none, the frames'.
  Problems problems;
  // How many entries are frames carrying a content checksum: the entries whose every stored
  // byte was checked. Known only when the frames were read (the tables were sound).
  std::optional<std::uint64_t> checksummed;
};

class QpkReader {
 public:
  // The archive, or why it is refused: the error lists every rule the tables break.
  [[nodiscard]] static DatResult<QpkReader> open(const std::string& path);
  [[nodiscard]] static DatResult<QpkReader> open(std::shared_ptr<const ByteSource> source);
  // The archive as far as its header and tables can be read, without judging the tables: for
  // verification, which reports what open() refuses.
  [[nodiscard]] static DatResult<QpkReader> load(const std::string& path);
  [[nodiscard]] static DatResult<QpkReader> load(std::shared_ptr<const ByteSource> source);
  // load() with why the archive could not be read as data: the problem and the error.
  [[nodiscard]] static tl::expected<QpkReader, Refusal> inspect(std::shared_ptr<const ByteSource> source);

  const QpkHeader& header() const { return header_; }
  const std::vector<QpkNamespaceGroup>& groups() const { return groups_; }
  const std::vector<QpkEntry>& entries() const { return entries_; }  // table order
  std::uint64_t file_length() const { return file_length_; }

  // The entry stored under (ns, id), or null.
  const QpkEntry* find(std::string_view ns, std::uint32_t id) const;
  // The entry's resource bytes, decompressed and checked to be exactly `size` long.
  [[nodiscard]] DatResult<Bytes> read(const QpkEntry& entry) const;
  // The entry's stored bytes as the file holds them (a frame, or the resource stored as is).
  [[nodiscard]] DatResult<Bytes> read_stored(const QpkEntry& entry) const;
  // Where the archive's bytes come from: what batched reads (entry_decoder.hpp) read.
  const ByteSource& source() const { return *source_; }
  // Every rule the header and tables break: what open() refuses.
  [[nodiscard]] Problems table_problems() const;
  // Every compressed entry whose frame is damaged or does not hold its entry.
  [[nodiscard]] Problems frame_problems() const;
  // What verification reports: the tables' problems, or when they have none, the frames'.
  [[nodiscard]] Problems validate() const;
  // Entry `index`'s bytes as read() gives them, or the problem verification reports for it.
  [[nodiscard]] tl::expected<Bytes, Problem> read_entry_checked(std::size_t index) const;
  // The same problems as validate(), with the count of checksummed entries when the frames were
  // read. `entry_checked`, when given, is called once per entry as the frames are read, so a
  // program can show how far the check has come.
  [[nodiscard]] QpkVerification verify(const std::function<void()>& entry_checked = {}) const;

 private:
  QpkReader() = default;
  // After the header's checks, which bound the tables' reads.
  [[nodiscard]] tl::expected<void, Refusal> load_tables();

  // Every compressed entry whose frame is damaged or does not hold its entry; returns how many
  // frames carry a checksum.
  std::uint64_t check_frames(Problems& problems, const std::function<void()>& entry_checked = {}) const;
  Problem frame_problem(std::size_t index, const DatError& error) const;
  std::uint64_t namespace_table_start() const { return header_.index_offset - header_.namespace_table_size; }

  std::shared_ptr<const ByteSource> source_;
  std::uint64_t file_length_ = 0;
  QpkHeader header_;
  std::vector<QpkNamespaceGroup> groups_;
  std::vector<QpkEntry> entries_;
  bool sorted_ = false;  // strictly ascending by (namespace, id): find() can search by halves
};

}  // namespace velmora_dat::archive
