// QpkReader: opens a finished QPK archive (layout in archive.hpp), reads its entries and checks
// it structurally.
//
// Opening reads the header and both tables and fails on anything that keeps them from being
// read: a short file, a wrong magic or version, an unfinished archive, tables that lie outside
// the file, more groups than the namespace table holds, a namespace field that is not a
// zero-padded label. Every table is bounded by the file's length before it is read, so a hostile
// header cannot make the reader allocate more than the file holds. Everything else (order,
// groups, flags, payload bounds, frames) is reported by validate().
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/dat/archive/writer.hpp"

namespace velmora_dat::archive {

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
};

class QpkReader {
 public:
  static DatResult<QpkReader> open(const std::string& path);

  const QpkHeader& header() const { return header_; }
  const std::vector<QpkNamespaceGroup>& groups() const { return groups_; }
  const std::vector<QpkEntry>& entries() const { return entries_; }  // table order
  std::uint64_t file_length() const { return file_length_; }

  // The entry stored under (ns, id), or null.
  const QpkEntry* find(std::string_view ns, std::uint32_t id) const;
  // The entry's resource bytes, decompressed and checked to be exactly `size` long.
  DatResult<Bytes> read(const QpkEntry& entry) const;
  // Every structural problem, one line each; empty for a sound archive.
  std::vector<std::string> validate() const;
  // The problems validate() finds without decoding a frame: the tables, the flags, where the
  // stored bytes lie and the sizes of entries stored as is. Costs no payload read.
  std::vector<std::string> validate_tables() const;
  // Entry `index`'s bytes as read() gives them, or the line validate() reports for it.
  tl::expected<Bytes, std::string> read_entry_checked(std::size_t index) const;
  // Fills `out` with the file's bytes from `offset`, which must lie inside the file.
  DatResult<void> read_stored(std::uint64_t offset, std::span<std::uint8_t> out) const;

 private:
  QpkReader() = default;
  DatResult<void> load_header();
  DatResult<void> load_tables();  // after load_header: its checks bound the tables' reads
  DatResult<Bytes> read_at(std::uint64_t offset, std::uint64_t length) const;
  DatResult<Bytes> read_checked(const QpkEntry& entry, ZSTD_DCtx* dctx) const;

  void check_layout(std::vector<std::string>& problems) const;
  void check_order(std::vector<std::string>& problems) const;
  void check_groups(std::vector<std::string>& problems) const;
  std::vector<std::string> collect_problems(bool decode_frames) const;
  void check_entries(std::vector<std::string>& problems, bool decode_frames) const;
  std::string entry_problem(std::size_t index, const DatError& error) const;
  void check_payload_region(std::vector<std::string>& problems) const;
  std::uint64_t namespace_table_start() const { return header_.index_offset - header_.namespace_table_size; }

  UniqueFd file_;
  std::uint64_t file_length_ = 0;
  QpkHeader header_;
  std::vector<QpkNamespaceGroup> groups_;
  std::vector<QpkEntry> entries_;
  bool sorted_ = false;  // strictly ascending by (namespace, id): find() can search by halves
};

}  // namespace velmora_dat::archive
