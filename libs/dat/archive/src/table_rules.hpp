// What the whole-table reader (QpkReader) and the page-by-page lookup (QpkLookup) share: the
// parsing of the header and the tables' records, and the rules a part of the tables can break.
// Problems are worded once, here, so both report a rule alike; entries are read through
// entry_decoder.hpp.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "velmora/dat/archive/byte_source.hpp"
#include "velmora/dat/archive/reader.hpp"

namespace velmora_dat::archive::detail {

using Problems = std::vector<std::string>;

// The pieces a long range is read in: large enough that a table takes a few requests of a
// remote source, small enough that a false length claim costs at most one piece of memory.
inline constexpr std::uint64_t kReadPiece = 16 << 20;

DatError corrupt(std::string description);
// Whether the stored bytes lie between the header and `region_end`, the namespace table's start.
bool in_payload_region(const QpkEntry& e, std::uint64_t region_end);

// The header, refused when it cannot describe a finished archive whose tables lie inside a
// source of `source.size()` bytes: what opening checks before any table is read.
[[nodiscard]] DatResult<QpkHeader> read_header(const ByteSource& source);
// `length` bytes from `offset`. A remote source's length is only what the server claims, so the
// buffer grows as the bytes arrive, in pieces, instead of being sized from the claim.
[[nodiscard]] DatResult<Bytes> read_bytes(const ByteSource& source, std::uint64_t offset, std::uint64_t length);

[[nodiscard]] tl::expected<std::vector<QpkNamespaceGroup>, std::string> parse_groups(ByteView table);
[[nodiscard]] tl::expected<QpkEntry, std::string> parse_entry(ByteCursor& cursor);

// The header and namespace table against the source's length and the table's record count.
void check_layout(const QpkHeader& header, std::size_t group_count, std::uint64_t entry_count,
                  std::uint64_t file_length, Problems& problems);
// The groups cover the table in order, each once; with `entries`, each entry lies in its group.
void check_groups(const std::vector<QpkNamespaceGroup>& groups, std::uint64_t entry_count,
                  const std::vector<QpkEntry>* entries, Problems& problems);
// The lines for a record that sorts before, or with, one that comes earlier in the table.
std::string out_of_order_text(std::uint64_t index, const QpkEntry& e, std::uint64_t earlier_index, const QpkEntry& earlier);
std::string repeat_text(std::uint64_t index, std::uint64_t earlier_index, const QpkEntry& earlier);
// Either line for two records of the table, or nothing when they are in order.
std::optional<std::string> order_problem(std::uint64_t earlier_index, const QpkEntry& earlier, std::uint64_t index,
                                         const QpkEntry& e);
// The rules one record breaks alone: flags, reserved bytes, stored bytes inside the payload
// region (which ends at `region_end`), and sizes of a resource stored as is.
void check_entry(std::size_t index, const QpkEntry& e, std::uint64_t region_end, Problems& problems);

// Why the entry's stored bytes cannot be read from a source of `file_length` bytes as its table
// record says, or nothing: they run past the end, or an entry stored as is has two sizes.
std::optional<std::string> stored_bytes_problem(std::uint64_t file_length, const QpkEntry& e);

}  // namespace velmora_dat::archive::detail
