// The archive's rules on bytes already read: the header, the namespace table and the entry
// table parsed, and every rule they alone decide checked, with no I/O. The readers (QpkReader,
// QpkLookup) read the bytes through a ByteSource and hand them here; the web reader's
// web/qpk/format.js has the same functions, problem for problem.
//
// Every length read from the bytes is bounded by what the bytes or the file's length can hold
// before anything is allocated.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "velmora/dat/archive/problem.hpp"
#include "velmora/dat/archive/reader.hpp"

namespace velmora_dat::archive {

template <class T>
using TableResult = tl::expected<T, Refusal>;

// The header, from the file's first bytes (all of them when the file is shorter than a
// header), refused when it cannot describe a finished archive whose tables lie inside a file of
// `file_length` bytes.
[[nodiscard]] TableResult<QpkHeader> parse_header(ByteView head, std::uint64_t file_length);
// The namespace table's groups.
[[nodiscard]] TableResult<std::vector<QpkNamespaceGroup>> parse_groups(ByteView table);
// The records of a whole entry table, or of a page of it whose first record is entry `base`.
// Only whole records are read.
[[nodiscard]] TableResult<std::vector<QpkEntry>> parse_records(ByteView table, std::uint64_t base = 0);

// Every problem the header and the tables show, in the order `qpk verify` reports them: what
// QpkReader::open refuses.
[[nodiscard]] Problems table_problems(const QpkHeader& header, const std::vector<QpkNamespaceGroup>& groups,
                                      const std::vector<QpkEntry>& records, std::uint64_t file_length);
// What the header and the namespace table alone decide, for an entry table read page by page:
// the layout and the groups' own rules.
[[nodiscard]] Problems namespace_table_problems(const QpkHeader& header, const std::vector<QpkNamespaceGroup>& groups,
                                                std::uint64_t file_length);
// What one page of the entry table (entries `base` onwards) breaks on its own: order and
// repeats within the page, each record in its group, flags, reserved bytes, stored bytes inside
// the payload region and sizes of an entry stored as is.
[[nodiscard]] Problems page_problems(const QpkHeader& header, const std::vector<QpkNamespaceGroup>& groups,
                                     std::span<const QpkEntry> page, std::uint64_t base);
// The problem two records read apart break when `e` (entry `index`) does not sort after
// `earlier` (entry `earlier_index`): out of order, or a repeat.
[[nodiscard]] std::optional<Problem> order_problem(std::uint64_t earlier_index, const QpkEntry& earlier,
                                                   std::uint64_t index, const QpkEntry& e);

// Why the entry's stored bytes cannot be read from a file of `file_length` bytes as its record
// says, or nothing: they run past the end, or an entry stored as is has two sizes.
[[nodiscard]] std::optional<std::string> stored_bytes_problem(std::uint64_t file_length, const QpkEntry& e);

}  // namespace velmora_dat::archive
