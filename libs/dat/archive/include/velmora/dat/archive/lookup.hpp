// QpkLookup: finds and reads single entries of an archive without reading its entry table
// whole, for a source where every read is a request (an archive on a web server).
//
// The entry table is sorted by (namespace, id) and the namespace table gives each group's first
// record and count, so one entry is found by searching its group's records a page at a time.
// Opening reads the header, then the namespace table and the entry table's first page (the
// whole table when it is small) in one read. A search guesses where the id lies from the ids around it (ids spread evenly in a
// stretch make that guess close) and halves the range instead when a guess did not cut it in
// half, so a lookup reads a few pages even where ids cluster.
//
// What is checked, and when: opening checks the header and the namespace table as QpkReader
// does (the tables' placement, the groups covering the table in order, each namespace once).
// Every page read is checked against the rules one page can break: its records' namespace
// fields, group, order and repeats among themselves and against the records around them read
// before, flags, reserved bytes, stored bytes inside the payload region, sizes of resources
// stored as is. Every frame read is checked as QpkReader checks it. The rules that need the
// whole table (payloads tiling their region, order and repeats across pages never read) are
// QpkReader's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "velmora/dat/archive/byte_source.hpp"
#include "velmora/dat/archive/reader.hpp"

namespace velmora_dat::archive {

class QpkLookup {
 public:
  // Records per page: 131,040 bytes, what one request fetches without waiting long on a slow
  // link, and enough records that a guess from the ids around usually lands on the right page.
  static constexpr std::uint64_t kPageRecords = 2184;
  // An entry table this small comes whole with the namespace table: one request that large
  // costs less than the two or three page requests a search would make.
  static constexpr std::uint64_t kWholeTableBytes = 1 << 20;

  [[nodiscard]] static DatResult<QpkLookup> open(std::shared_ptr<const ByteSource> source);

  const QpkHeader& header() const { return header_; }
  const std::vector<QpkNamespaceGroup>& groups() const { return groups_; }

  // The entry stored under (ns, id), or nothing; the pages read on the way are checked, and a
  // page that breaks a rule is reported as corruption.
  [[nodiscard]] DatResult<std::optional<QpkEntry>> find(const ResourceNamespace& ns, std::uint32_t id) const;
  // The entry's resource bytes, decompressed and checked to be exactly `size` long.
  [[nodiscard]] DatResult<Bytes> read(const QpkEntry& entry) const;

 private:
  // A record read before, which bounds the ids of the records on one side of it.
  struct Bound {
    std::uint64_t index;
    QpkEntry entry;
  };
  struct Search;

  QpkLookup() = default;
  [[nodiscard]] DatResult<std::vector<QpkEntry>> page(std::uint64_t begin, std::uint64_t end) const;
  [[nodiscard]] DatResult<void> check_page(const Search& search, std::uint64_t begin,
                                           const std::vector<QpkEntry>& records) const;

  std::shared_ptr<const ByteSource> source_;
  QpkHeader header_;
  std::vector<QpkNamespaceGroup> groups_;
  std::vector<QpkEntry> first_page_;  // the entry table's first records, read with the namespace table
};

}  // namespace velmora_dat::archive
