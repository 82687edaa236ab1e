/*
 * Parses the header, namespace table and entry records from raw bytes, and checks them against
 * each other and against the source's length. read_header refuses a file before any table is read.
 * read_bytes fetches a range in pieces. parse_groups and parse_entry turn bytes into groups and
 * records. check_layout, check_groups and check_entry append problem lines to a shared list
 * instead of stopping at the first one, so a single report names every rule broken. Apart from the
 * two reads, the functions here only parse and compare.
 */
#include "table_rules.hpp"

#include <algorithm>
#include <cstring>  // strnlen
#include <set>

#include <fmt/format.h>

namespace velmora_dat::archive::detail {

using velmora_common::binary::BinaryError;

namespace {

// Only an entry stored as is must have equal sizes: stored size 10 and size 12 is a mismatch when
// the entry is not compressed, and allowed when it is.
std::optional<std::string> uncompressed_size_mismatch(const QpkEntry& e) {
  if (e.compressed() || e.stored_size == e.size) return std::nullopt;
  return fmt::format("stored uncompressed, but its stored size {} differs from its size {}", e.stored_size, e.size);
}

// The stored namespace field must be a valid label followed by nothing but zero bytes.
[[nodiscard]] tl::expected<ResourceNamespace, std::string> namespace_from_field(ByteView field) {
  const auto* chars = reinterpret_cast<const char*>(field.data());
  // strnlen stops at the first zero byte or at the field's end, so a field with no zero byte
  // yields a label of the field's full length, which new_ then judges.
  const std::string_view label(chars, strnlen(chars, field.size()));
  auto ns = ResourceNamespace::new_(label);
  if (!ns) return tl::unexpected(ns.error().message());
  // The whole field is compared with the namespace's own byte form, so label "a" followed by a
  // zero and then a stray non-zero byte is refused, even though the label alone was valid.
  if (!std::equal(field.begin(), field.end(), ns->bytes().begin()))
    return tl::unexpected(fmt::format("namespace field of '{}' has bytes after its zero padding", label));
  return *ns;
}

// Why the tables cannot be where the header puts them, or nothing. Every comparison is
// arranged so that no sum can overflow.
std::optional<std::string> table_position_problem(const QpkHeader& h, std::uint64_t file_length) {
  // Each step only subtracts what an earlier step has shown to be no larger. After index_offset <=
  // file_length, file_length - index_offset cannot wrap, and the record count is multiplied in 64
  // bits.
  if (h.index_offset > file_length)
    return fmt::format("entry table offset {} lies beyond the end of the {}-byte file", h.index_offset, file_length);
  if (std::uint64_t{h.entry_count} * kEntryRecordSize > file_length - h.index_offset)
    return fmt::format("entry table of {} records at offset {} runs past the end of the {}-byte file", h.entry_count,
                       h.index_offset, file_length);
  // The first 4 bytes are the group count that parse_groups reads before any group.
  if (h.namespace_table_size < 4)
    return fmt::format("namespace table of {} bytes cannot hold its group count", h.namespace_table_size);
  // Passing this keeps namespace_table_start's subtraction from wrapping below zero.
  if (h.namespace_table_size > h.index_offset)
    return fmt::format("namespace table of {} bytes ending at offset {} would start before the file",
                       h.namespace_table_size, h.index_offset);
  return std::nullopt;
}

// Valid only once table_position_problem has passed, because that check ensures the size is no
// larger than the offset.
std::uint64_t namespace_table_start(const QpkHeader& h) { return h.index_offset - h.namespace_table_size; }

}  // namespace

DatError corrupt(std::string description) { return DatError::Corruption{std::move(description)}; }

bool in_payload_region(const QpkEntry& e, std::uint64_t region_end) {
  // offset <= region_end is tested before region_end - offset is taken, so the subtraction cannot
  // wrap. With region_end 1000 and offset 990, a stored size of 10 fits and 11 does not.
  return e.offset >= QpkHeader::kSize && e.offset <= region_end && e.stored_size <= region_end - e.offset;
}

DatResult<QpkHeader> read_header(const ByteSource& source) {
  const std::uint64_t file_length = source.size();
  // A file shorter than the header is refused before anything is read.
  if (file_length < QpkHeader::kSize)
    return tl::unexpected(
        corrupt(fmt::format("file of {} bytes is shorter than the {}-byte header", file_length, QpkHeader::kSize)));
  auto head = read_bytes(source, 0, QpkHeader::kSize);
  if (!head) return tl::unexpected(head.error());
  QpkHeader header;
  try {
    ByteCursor cursor(*head);
    header = QpkHeader::read(cursor);
  } catch (const BinaryError& e) {
    return tl::unexpected(DatError::BinRead{e});
  }
  // The checks run in order (magic, version, unfinished, table positions), and the first one that
  // fails is the error returned.
  if (header.magic != QpkHeader::kMagic) return tl::unexpected(DatError::InvalidMagic{"QPK"});
  if (header.version != QpkHeader::kVersion) return tl::unexpected(DatError::UnsupportedVersion{header.version});
  if (header.is_unfinished()) return tl::unexpected(corrupt(std::string(kUnfinishedArchive)));
  if (auto problem = table_position_problem(header, file_length)) return tl::unexpected(corrupt(*problem));
  return header;
}

DatResult<Bytes> read_bytes(const ByteSource& source, std::uint64_t offset, std::uint64_t length) {
  Bytes bytes;
  // The buffer grows by one piece per read, so a false length claim costs at most one piece of
  // memory beyond the bytes that actually arrived. With 16 MiB pieces, a 40 MiB range is read as
  // 16, 16 and 8 MiB; a zero length reads nothing and returns an empty buffer. If a read fails,
  // the error is returned and the partial bytes are dropped.
  while (bytes.size() < length) {
    const std::size_t at = bytes.size();
    const auto piece = static_cast<std::size_t>(std::min(kReadPiece, length - at));
    bytes.resize(at + piece);
    if (auto done = source.read(offset + at, {bytes.data() + at, piece}); !done) return tl::unexpected(done.error());
  }
  return bytes;
}

tl::expected<std::vector<QpkNamespaceGroup>, std::string> parse_groups(ByteView table) {
  ByteCursor cursor(table);
  const std::uint32_t count = cursor.read_u32();
  // Dividing the remaining bytes instead of multiplying the count keeps a huge count from
  // overflowing. Bytes beyond the groups are not refused here; check_layout holds the table to its
  // exact size.
  if (count > cursor.remaining() / kNamespaceGroupSize)
    return tl::unexpected(fmt::format("namespace table of {} bytes cannot hold its {} groups", table.size(), count));
  std::vector<QpkNamespaceGroup> groups;
  groups.reserve(count);
  for (std::uint32_t k = 0; k < count; ++k) {
    auto ns = namespace_from_field(cursor.take(ResourceNamespace::kMaxLength));
    if (!ns) return tl::unexpected(fmt::format("namespace group {}: {}", k, ns.error()));
    // first is read into its own variable before the count, matching the order of the group
    // record.
    const std::uint32_t first = cursor.read_u32();
    groups.push_back(QpkNamespaceGroup{*ns, first, cursor.read_u32()});
  }
  return groups;
}

tl::expected<QpkEntry, std::string> parse_entry(ByteCursor& cursor) {
  auto ns = namespace_from_field(cursor.take(ResourceNamespace::kMaxLength));
  if (!ns) return tl::unexpected(ns.error());
  // The fields are read in record order. The reserved bytes are kept so that check_entry can
  // refuse them when non-zero.
  QpkEntry e{*ns, 0, 0, 0, 0, 0, 0, 0, 0};
  e.id = cursor.read_u32();
  e.file_type = cursor.read_u32();
  e.offset = cursor.read_u64();
  e.size = cursor.read_u32();
  e.stored_size = cursor.read_u32();
  e.flags = cursor.read_u8();
  e.reserved8 = cursor.read_u8();
  e.reserved16 = cursor.read_u16();
  return e;
}

void check_layout(const QpkHeader& header, std::size_t group_count, std::uint64_t entry_count,
                  std::uint64_t file_length, Problems& problems) {
  const std::uint64_t table_start = namespace_table_start(header);
  // The namespace table must start at or after the header's end.
  if (table_start < QpkHeader::kSize)
    problems.push_back(
        fmt::format("namespace table starts at offset {}, inside the {}-byte header", table_start, QpkHeader::kSize));
  // The table must be exactly 4 bytes plus one group record per group, and the entry table must
  // end exactly at the file's end, so no bytes may trail either table.
  const std::uint64_t expected_size = 4 + std::uint64_t{kNamespaceGroupSize} * group_count;
  if (header.namespace_table_size != expected_size)
    problems.push_back(fmt::format("namespace table is {} bytes; its {} groups take {}", header.namespace_table_size,
                                   group_count, expected_size));
  const std::uint64_t table_end = header.index_offset + std::uint64_t{kEntryRecordSize} * entry_count;
  if (table_end != file_length)
    problems.push_back(fmt::format("entry table ends at offset {}, but the file is {} bytes", table_end, file_length));
}

void check_groups(const std::vector<QpkNamespaceGroup>& groups, std::uint64_t entry_count,
                  const std::vector<QpkEntry>* entries, Problems& problems) {
  // Groups must tile the entry table from entry 0 with no gaps; expected_first is where the next
  // group has to start.
  std::uint64_t expected_first = 0;
  std::uint64_t checked_end = 0;  // entries below this were matched against a group already
  std::set<ResourceNamespace> seen;
  for (std::size_t k = 0; k < groups.size(); ++k) {
    const QpkNamespaceGroup& g = groups[k];
    const std::string_view label = g.ns.label();
    if (g.first != expected_first)
      problems.push_back(
          fmt::format("namespace group {} ({}) starts at entry {}, expected {}", k, label, g.first, expected_first));
    if (g.count == 0) problems.push_back(fmt::format("namespace group {} ({}) is empty", k, label));
    const std::uint64_t end = std::uint64_t{g.first} + g.count;
    if (end > entry_count)
      problems.push_back(fmt::format("namespace group {} ({}) runs past the {}-entry table", k, label, entry_count));
    // The loop starts at the larger of first and checked_end, so entries an earlier, overlapping
    // group already matched are not reported twice. It stops at entry_count, so a group that runs
    // past the table reads nothing beyond it. Without entries, the loop body never runs.
    for (std::uint64_t i = std::max<std::uint64_t>(g.first, checked_end); entries && i < std::min(end, entry_count);
         ++i) {
      if ((*entries)[i].ns != g.ns)
        problems.push_back(
            fmt::format("entry {} ({}) lies in namespace group {} ({})", i, entry_name((*entries)[i]), k, label));
    }
    checked_end = std::max(checked_end, end);
    // A repeated namespace is reported as a repeat and not also as out of order; the order check
    // compares only with the group just before.
    if (!seen.insert(g.ns).second)
      problems.push_back(fmt::format("namespace group {} repeats namespace {}", k, label));
    else if (k > 0 && g.ns < groups[k - 1].ns)
      problems.push_back(fmt::format("namespace group {} ({}) is out of order after group {} ({})", k, label, k - 1,
                                     groups[k - 1].ns.label()));
    // The next group is expected at this group's end, even when this group started in the wrong
    // place, so later groups are judged against where this one actually ended.
    expected_first = end;
  }
  // With no groups, this requires an empty entry table.
  if (expected_first != entry_count)
    problems.push_back(
        fmt::format("namespace groups end at entry {}, but the table holds {} entries", expected_first, entry_count));
}

std::string out_of_order_text(std::uint64_t index, const QpkEntry& e, std::uint64_t earlier_index, const QpkEntry& earlier) {
  return fmt::format("entry {} ({}) is out of order after entry {} ({})", index, entry_name(e), earlier_index,
                     entry_name(earlier));
}

std::string repeat_text(std::uint64_t index, std::uint64_t earlier_index, const QpkEntry& earlier) {
  return fmt::format("entry {} repeats {} of entry {}", index, entry_name(earlier), earlier_index);
}

std::optional<std::string> order_problem(std::uint64_t earlier_index, const QpkEntry& earlier, std::uint64_t index,
                                         const QpkEntry& e) {
  // A key above the later record's key means out of order, and an equal key means a repeat; only
  // strictly rising keys pass.
  if (earlier.key() > e.key()) return out_of_order_text(index, e, earlier_index, earlier);
  if (earlier.key() == e.key()) return repeat_text(index, earlier_index, earlier);
  return std::nullopt;
}

void check_entry(std::size_t index, const QpkEntry& e, std::uint64_t region_end, Problems& problems) {
  const std::string name = entry_name(e);
  if ((e.flags & ~kKnownFlags) != 0)
    problems.push_back(fmt::format("entry {} ({}) has unknown flag bits 0x{:02X}", index, name, e.flags & ~kKnownFlags));
  if (e.reserved8 != 0 || e.reserved16 != 0)
    problems.push_back(fmt::format("entry {} ({}) has non-zero reserved bytes", index, name));
  if (!in_payload_region(e, region_end)) {
    problems.push_back(fmt::format("entry {} ({}) stores {} bytes at offset {}, outside the payload region [{}, {})",
                                   index, name, e.stored_size, e.offset, QpkHeader::kSize, region_end));
    // A record whose stored bytes lie outside the payload region skips the size check below, so it
    // gets one line for its position.
    return;
  }
  if (auto mismatch = uncompressed_size_mismatch(e))
    problems.push_back(fmt::format("entry {} ({}): {}", index, name, *mismatch));
}

std::optional<std::string> stored_bytes_problem(std::uint64_t file_length, const QpkEntry& e) {
  // stored_size > file_length is tested first, so file_length - stored_size cannot wrap. With a
  // 100-byte file and 30 stored bytes, offset 70 fits and offset 71 fails.
  if (e.stored_size > file_length || e.offset > file_length - e.stored_size)
    return fmt::format("stored bytes at offset {} ({} bytes) run past the end of the {}-byte file", e.offset,
                       e.stored_size, file_length);
  // The sizes of an entry stored as is are checked only once its bytes are known to fit in the
  // file.
  return uncompressed_size_mismatch(e);
}

}  // namespace velmora_dat::archive::detail

namespace velmora_dat::archive {

// Names the entry by its namespace label and id through the two-argument overload.
std::string entry_name(const QpkEntry& e) { return entry_name(e.ns.label(), e.id); }

}  // namespace velmora_dat::archive
