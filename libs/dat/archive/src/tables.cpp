/*
 * Reads and checks the tables of a QPK archive: the fixed header at the start, a namespace table
 * of group records, and the entry table that follows it and should end the file. parse_header,
 * parse_groups and parse_records turn raw bytes into values and stop at the first fault that
 * leaves nothing to read, returning a refusal or damage. The *_problems functions then collect
 * every rule the parsed tables break into a Problems list without stopping. table_problems checks
 * a whole loaded entry table. namespace_table_problems checks the header and groups alone, and
 * page_problems checks a slice of records whose indices start at `base`. The payload region they
 * share runs from the end of the header to index_offset minus namespace_table_size.
 */
#include "velmora/dat/archive/tables.hpp"

#include <algorithm>
#include <cstring>  // strnlen
#include <numeric>
#include <set>
#include <tuple>

#include <fmt/format.h>

namespace velmora_dat::archive {

namespace {

// A problem about the tables as a whole, so it names no entry.
Problem table_problem(std::string rule, std::string text) {
  return Problem{std::move(rule), std::nullopt, std::move(text)};
}

// Entry `index`, named, as a problem concerns it.
ProblemEntry entry_at(std::uint64_t index, const QpkEntry& e) { return ProblemEntry{index, entry_name(e)}; }

Problem entry_problem(std::string rule, std::uint64_t index, const QpkEntry& e, std::string text) {
  return Problem{std::move(rule), entry_at(index, e), std::move(text)};
}

// Only an uncompressed entry must store exactly its size; for a compressed entry, or a matching
// one, this returns nothing.
std::optional<std::string> uncompressed_size_mismatch(const QpkEntry& e) {
  if (e.compressed() || e.stored_size == e.size) return std::nullopt;
  return fmt::format("stored uncompressed, but its stored size {} differs from its size {}", e.stored_size, e.size);
}

// The stored namespace field must be a valid label followed by nothing but zero bytes.
tl::expected<ResourceNamespace, Problem> namespace_from_field(ByteView field) {
  // strnlen stops at the field's width, so a field with no zero byte yields a label of the full
  // width and never reads past the field.
  const auto* chars = reinterpret_cast<const char*>(field.data());
  const std::string_view label(chars, strnlen(chars, field.size()));
  auto ns = ResourceNamespace::new_(label);
  if (!ns) return tl::unexpected(table_problem("label", ns.error().message()));
  // Compares the raw field with the bytes rebuilt from the label, so a non-zero byte anywhere
  // after the first zero shows up as a difference.
  if (!std::equal(field.begin(), field.end(), ns->bytes().begin()))
    return tl::unexpected(
        table_problem("label", fmt::format("namespace field of '{}' has bytes after its zero padding", label)));
  return *ns;
}

// Why the tables cannot be where the header puts them, or nothing. Every comparison is
// arranged so that no sum can overflow.
std::optional<std::string> table_position_problem(const QpkHeader& h, std::uint64_t file_length) {
  // Tested first so that file_length - index_offset below cannot wrap.
  if (h.index_offset > file_length)
    return fmt::format("entry table offset {} lies beyond the end of the {}-byte file", h.index_offset, file_length);
  // The count is widened before it is multiplied and compared with the bytes left after the
  // offset, so neither product nor sum can wrap; with a 1200-byte file and offset 1000, the
  // records must fit in 200 bytes.
  if (std::uint64_t{h.entry_count} * kEntryRecordSize > file_length - h.index_offset)
    return fmt::format("entry table of {} records at offset {} runs past the end of the {}-byte file", h.entry_count,
                       h.index_offset, file_length);
  // parse_groups reads a 4-byte group count before anything else.
  if (h.namespace_table_size < 4)
    return fmt::format("namespace table of {} bytes cannot hold its group count", h.namespace_table_size);
  // The namespace table ends where the entry table starts, so its start, index_offset -
  // namespace_table_size, must not go below zero; this also keeps payload_region_end from
  // wrapping.
  if (h.namespace_table_size > h.index_offset)
    return fmt::format("namespace table of {} bytes ending at offset {} would start before the file",
                       h.namespace_table_size, h.index_offset);
  return std::nullopt;
}

// A header that is not one of the archives this reader reads: the problem says what is wrong,
// in the error's own words unless given others; the error keeps its own kind.
Refusal header_refusal(DatError error, std::optional<std::string> text = std::nullopt) {
  Problem problem = table_problem("header", text ? std::move(*text) : error.message());
  return Refusal{std::move(problem), std::move(error), false};
}

// Where the payload region ends: the namespace table's start.
std::uint64_t payload_region_end(const QpkHeader& h) { return h.index_offset - h.namespace_table_size; }

// An entry must lie in [kSize, region_end); offset is tested against region_end before it is
// subtracted, so nothing wraps. An empty entry placed exactly at region_end passes.
bool in_payload_region(const QpkEntry& e, std::uint64_t region_end) {
  return e.offset >= QpkHeader::kSize && e.offset <= region_end && e.stored_size <= region_end - e.offset;
}

void check_layout(const QpkHeader& header, std::size_t group_count, std::uint64_t entry_count,
                  std::uint64_t file_length, Problems& problems) {
  // table_position_problem only ruled out a start before offset zero; a start inside the header is
  // reported here.
  const std::uint64_t table_start = payload_region_end(header);
  if (table_start < QpkHeader::kSize)
    problems.push_back(table_problem(
        "layout",
        fmt::format("namespace table starts at offset {}, inside the {}-byte header", table_start, QpkHeader::kSize)));
  // A 4-byte count plus one fixed-size record per group; three groups take 4 + 3 *
  // kNamespaceGroupSize bytes.
  const std::uint64_t expected_size = 4 + std::uint64_t{kNamespaceGroupSize} * group_count;
  if (header.namespace_table_size != expected_size)
    problems.push_back(table_problem("layout", fmt::format("namespace table is {} bytes; its {} groups take {}",
                                                           header.namespace_table_size, group_count, expected_size)));
  // The entry table must end exactly at the end of the file, so any trailing bytes are reported.
  const std::uint64_t table_end = header.index_offset + std::uint64_t{kEntryRecordSize} * entry_count;
  if (table_end != file_length)
    problems.push_back(table_problem(
        "layout", fmt::format("entry table ends at offset {}, but the file is {} bytes", table_end, file_length)));
}

Problem out_of_order(std::uint64_t index, const QpkEntry& e, std::uint64_t earlier_index, const QpkEntry& earlier) {
  return entry_problem("order", index, e,
                       fmt::format("is out of order after entry {} ({})", earlier_index, entry_name(earlier)));
}

// The repeating entry carries only its index; the text names the earlier entry, whose key it
// shares.
Problem repeat(std::uint64_t index, std::uint64_t earlier_index, const QpkEntry& earlier) {
  return Problem{"repeat", ProblemEntry{index, std::nullopt},
                 fmt::format("repeats {} of entry {}", entry_name(earlier), earlier_index)};
}

// Indices are reported as base plus position, so a page reports the same indices as the whole
// table. Only neighbours are compared, so one misplaced record yields at most two order problems.
void check_order(std::span<const QpkEntry> records, std::uint64_t base, Problems& problems) {
  for (std::size_t i = 1; i < records.size(); ++i) {
    if (records[i - 1].key() > records[i].key())
      problems.push_back(out_of_order(base + i, records[i], base + i - 1, records[i - 1]));
  }
  // Repeats need not be neighbours in an unsorted table: find them in a sorted copy of the order.
  std::vector<std::size_t> order(records.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // stable_sort keeps records with equal keys in file order, so each repeat is reported against
  // the nearest earlier copy. Equal keys at positions 2, 5 and 9 give "5 repeats 2" and "9 repeats
  // 5".
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return records[a].key() < records[b].key(); });
  for (std::size_t k = 1; k < order.size(); ++k) {
    const QpkEntry& earlier = records[order[k - 1]];
    if (earlier.key() == records[order[k]].key())
      problems.push_back(repeat(base + order[k], base + order[k - 1], earlier));
  }
}

void check_membership(const QpkEntry& e, std::uint64_t index, const QpkNamespaceGroup& g, std::size_t k,
                      Problems& problems) {
  if (e.ns != g.ns)
    problems.push_back(
        entry_problem("membership", index, e, fmt::format("lies in namespace group {} ({})", k, g.ns.label())));
}

// The groups cover the table in order, each once; with `records`, each record lies in its group.
void check_groups(const std::vector<QpkNamespaceGroup>& groups, std::uint64_t entry_count,
                  const std::vector<QpkEntry>* records, Problems& problems) {
  // Groups must tile the table from entry 0 with no gap, each starting where the one before it
  // ended.
  std::uint64_t expected_first = 0;
  std::uint64_t checked_end = 0;  // entries below this were matched against a group already
  std::set<ResourceNamespace> seen;
  const auto group_problem = [&](std::string text) { problems.push_back(table_problem("group", std::move(text))); };
  for (std::size_t k = 0; k < groups.size(); ++k) {
    const QpkNamespaceGroup& g = groups[k];
    const std::string_view label = g.ns.label();
    if (g.first != expected_first)
      group_problem(
          fmt::format("namespace group {} ({}) starts at entry {}, expected {}", k, label, g.first, expected_first));
    if (g.count == 0) group_problem(fmt::format("namespace group {} ({}) is empty", k, label));
    // Widened before the sum, so first plus count cannot wrap.
    const std::uint64_t end = std::uint64_t{g.first} + g.count;
    if (end > entry_count)
      group_problem(fmt::format("namespace group {} ({}) runs past the {}-entry table", k, label, entry_count));
    // Clamped to the table so that a group running past the end never indexes past the records;
    // with no records the bound is 0 and no membership is checked.
    const std::uint64_t members_end = records ? std::min(end, entry_count) : 0;
    // Starting at checked_end means each entry is checked against at most one group, the first in
    // table order to reach it, even when groups overlap.
    for (std::uint64_t i = std::max<std::uint64_t>(g.first, checked_end); i < members_end; ++i)
      check_membership((*records)[i], i, g, k, problems);
    checked_end = std::max(checked_end, end);
    // The order test runs only for a namespace not seen before, so a repeated namespace is not
    // also reported as out of order.
    if (!seen.insert(g.ns).second)
      group_problem(fmt::format("namespace group {} repeats namespace {}", k, label));
    else if (k > 0 && g.ns < groups[k - 1].ns)
      group_problem(fmt::format("namespace group {} ({}) is out of order after group {} ({})", k, label, k - 1,
                                groups[k - 1].ns.label()));
    // The next group is expected where this one ends, even if this one started wrongly: after a
    // group at (0, 5), a group at (6, 3) is reported as starting at 6 instead of 5, and the next
    // group is then expected at 9.
    expected_first = end;
  }
  // Catches groups that stop short of the table's end, including the case of no groups for a
  // non-empty table.
  if (expected_first != entry_count)
    group_problem(
        fmt::format("namespace groups end at entry {}, but the table holds {} entries", expected_first, entry_count));
}

// The rules one record breaks alone.
void check_record(std::uint64_t index, const QpkEntry& e, std::uint64_t region_end, Problems& problems) {
  if ((e.flags & ~kKnownFlags) != 0)
    problems.push_back(
        entry_problem("flags", index, e, fmt::format("has unknown flag bits 0x{:02X}", e.flags & ~kKnownFlags)));
  if (e.reserved8 != 0 || e.reserved16 != 0)
    problems.push_back(entry_problem("reserved", index, e, "has non-zero reserved bytes"));
  if (!in_payload_region(e, region_end)) {
    problems.push_back(entry_problem("region", index, e,
                                     fmt::format("stores {} bytes at offset {}, outside the payload region [{}, {})",
                                                 e.stored_size, e.offset, QpkHeader::kSize, region_end)));
    // Once an entry lies outside the region, its size check is skipped, so it yields only this one
    // problem.
    return;
  }
  if (auto mismatch = uncompressed_size_mismatch(e))
    problems.push_back(entry_problem("stored-size", index, e, *mismatch));
}

void check_records(std::span<const QpkEntry> records, std::uint64_t base, std::uint64_t region_end,
                   Problems& problems) {
  for (std::size_t k = 0; k < records.size(); ++k) check_record(base + k, records[k], region_end, problems);
}

// Payloads fill the region between the header and the namespace table back to back: a byte
// that belongs to no entry or to two of them is damage. Entries outside the region were
// reported already; empty ones occupy nothing.
void check_payload_region(const std::vector<QpkEntry>& records, std::uint64_t region_end, Problems& problems) {
  // Empty entries occupy no bytes, and entries outside the region were reported by check_record,
  // so neither kind takes part in the coverage sweep.
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].stored_size > 0 && in_payload_region(records[i], region_end)) order.push_back(i);
  }
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    // Ties on offset are broken by position, so the sweep and the entry it blames do not depend on
    // how the sort orders equal offsets.
    return std::tie(records[a].offset, a) < std::tie(records[b].offset, b);
  });
  const auto gap = [&](std::uint64_t from, std::uint64_t to) {
    problems.push_back(table_problem("coverage", fmt::format("payload bytes [{}, {}) belong to no entry", from, to)));
  };
  // covered is the end of the furthest stored byte seen so far; the sweep starts just after the
  // header.
  std::uint64_t covered = QpkHeader::kSize;
  std::size_t previous = 0;
  for (std::size_t i : order) {
    const QpkEntry& e = records[i];
    // With a header of H bytes and entries at [H, H+10), [H+10, H+25) and [H+20, H+30), the third
    // overlaps the second, and covered grows to H+30 without any gap.
    if (e.offset > covered)
      gap(covered, e.offset);
    else if (e.offset < covered)
      problems.push_back(entry_problem("overlap", i, e,
                                       fmt::format("at offset {} overlaps the stored bytes of entry {} ({})", e.offset,
                                                   previous, entry_name(records[previous]))));
    // covered only grows, so an entry nested inside an earlier one leaves it as it was. previous
    // tracks the entry that reaches furthest, and an overlap names that entry.
    if (e.offset + e.stored_size > covered) {
      covered = e.offset + e.stored_size;
      previous = i;
    }
  }
  // Reports any unclaimed bytes between the last payload and the namespace table.
  if (covered < region_end) gap(covered, region_end);
}

}  // namespace

TableResult<QpkHeader> parse_header(ByteView head, std::uint64_t file_length) {
  // head may be only the first bytes read from the file, so the message reports the file's length.
  if (head.size() < QpkHeader::kSize)
    return tl::unexpected(damage(table_problem(
        "header", fmt::format("file of {} bytes is shorter than the {}-byte header", file_length, QpkHeader::kSize))));
  ByteCursor cursor(head);
  const QpkHeader header = QpkHeader::read(cursor);  // cannot run out: the bytes hold a header
  // A wrong magic, a wrong version or an unfinished archive is a refusal that keeps its DatError
  // kind; a misplaced table is damage.
  if (header.magic != QpkHeader::kMagic) return tl::unexpected(header_refusal(DatError::InvalidMagic{"QPK"}));
  if (header.version != QpkHeader::kVersion)
    return tl::unexpected(header_refusal(DatError::UnsupportedVersion{header.version}));
  if (header.is_unfinished())
    return tl::unexpected(
        header_refusal(DatError::Corruption{std::string(kUnfinishedArchive)},
                       "unfinished archive: the header still holds the placeholder values written before the tables"));
  if (auto problem = table_position_problem(header, file_length))
    return tl::unexpected(damage(table_problem("header", *problem)));
  return header;
}

TableResult<std::vector<QpkNamespaceGroup>> parse_groups(ByteView table) {
  if (table.size() < 4)
    return tl::unexpected(damage(
        table_problem("group", fmt::format("namespace table of {} bytes cannot hold its group count", table.size()))));
  ByteCursor cursor(table);
  const std::uint32_t count = cursor.read_u32();
  // count is compared with the remaining bytes divided by the record size, which cannot overflow,
  // and the check comes before reserve, so an oversized count allocates nothing.
  if (count > cursor.remaining() / kNamespaceGroupSize)
    return tl::unexpected(damage(table_problem(
        "group", fmt::format("namespace table of {} bytes cannot hold its {} groups", table.size(), count))));
  std::vector<QpkNamespaceGroup> groups;
  groups.reserve(count);
  for (std::uint32_t k = 0; k < count; ++k) {
    // Each group is a namespace field followed by its first entry index and its count, both
    // 32-bit.
    auto ns = namespace_from_field(cursor.take(ResourceNamespace::kMaxLength));
    if (!ns) {
      ns.error().text = fmt::format("namespace group {}: {}", k, ns.error().text);
      return tl::unexpected(damage(std::move(ns.error())));
    }
    // first is read into its own variable so that it is taken from the bytes before count,
    // matching the record layout.
    const std::uint32_t first = cursor.read_u32();
    groups.push_back(QpkNamespaceGroup{*ns, first, cursor.read_u32()});
  }
  return groups;
}

TableResult<std::vector<QpkEntry>> parse_records(ByteView table, std::uint64_t base) {
  // A partial record at the end of the table is ignored: bytes for two and a half records yield
  // two.
  const std::size_t count = table.size() / kEntryRecordSize;
  ByteCursor cursor(table.first(count * kEntryRecordSize));
  std::vector<QpkEntry> records;
  records.reserve(count);
  while (!cursor.at_end()) {
    auto ns = namespace_from_field(cursor.take(ResourceNamespace::kMaxLength));
    if (!ns) {
      // The namespace could not be read, so the problem names the entry only by its table-wide
      // index.
      ns.error().entry = ProblemEntry{base + records.size(), std::nullopt};
      return tl::unexpected(damage(std::move(ns.error())));
    }
    // Fields start at zero and are filled in record order; the sequence of reads is the layout.
    QpkEntry e{*ns, 0, 0, 0, 0, 0, 0, 0, 0};
    e.id = cursor.read_u32();
    e.file_type = cursor.read_u32();
    e.offset = cursor.read_u64();
    e.size = cursor.read_u32();
    e.stored_size = cursor.read_u32();
    e.flags = cursor.read_u8();
    e.reserved8 = cursor.read_u8();
    e.reserved16 = cursor.read_u16();
    records.push_back(std::move(e));
  }
  return records;
}

// Each check appends in turn, so the problems come out grouped by check in this order; every index
// is counted from 0.
Problems table_problems(const QpkHeader& header, const std::vector<QpkNamespaceGroup>& groups,
                        const std::vector<QpkEntry>& records, std::uint64_t file_length) {
  Problems problems;
  const std::uint64_t region_end = payload_region_end(header);
  check_layout(header, groups.size(), records.size(), file_length, problems);
  check_order(records, 0, problems);
  check_groups(groups, records.size(), &records, problems);
  check_records(records, 0, region_end, problems);
  check_payload_region(records, region_end, problems);
  return problems;
}

// With no records at hand, the layout and groups are checked against the header's entry count;
// order, membership, record and coverage checks are skipped.
Problems namespace_table_problems(const QpkHeader& header, const std::vector<QpkNamespaceGroup>& groups,
                                  std::uint64_t file_length) {
  Problems problems;
  check_layout(header, groups.size(), header.entry_count, file_length, problems);
  check_groups(groups, header.entry_count, nullptr, problems);
  return problems;
}

Problems page_problems(const QpkHeader& header, const std::vector<QpkNamespaceGroup>& groups,
                       std::span<const QpkEntry> page, std::uint64_t base) {
  Problems problems;
  check_order(page, base, problems);
  const std::uint64_t end = base + page.size();
  for (std::size_t k = 0; k < groups.size(); ++k) {
    const QpkNamespaceGroup& g = groups[k];
    // Each group is clipped to the page [base, end): with a page at 100 of 50 records and a group
    // at (120, 100), only entries 120 to 149 are checked. Unlike check_groups, entries covered by
    // overlapping groups are checked against each of them.
    const std::uint64_t to = std::min(std::uint64_t{g.first} + g.count, end);
    for (std::uint64_t i = std::max<std::uint64_t>(g.first, base); i < to; ++i)
      check_membership(page[i - base], i, g, k, problems);
  }
  check_records(page, base, payload_region_end(header), problems);
  return problems;
}

// Applies check_order's rules to a single pair; an out-of-order pair is reported as such and never
// also as a repeat.
std::optional<Problem> order_problem(std::uint64_t earlier_index, const QpkEntry& earlier, std::uint64_t index,
                                     const QpkEntry& e) {
  if (earlier.key() > e.key()) return out_of_order(index, e, earlier_index, earlier);
  if (earlier.key() == e.key()) return repeat(index, earlier_index, earlier);
  return std::nullopt;
}

std::optional<std::string> stored_bytes_problem(std::uint64_t file_length, const QpkEntry& e) {
  // Checks against the whole file rather than the payload region; stored_size is compared with
  // file_length before it is subtracted, so nothing wraps.
  if (e.stored_size > file_length || e.offset > file_length - e.stored_size)
    return fmt::format("stored bytes at offset {} ({} bytes) run past the end of the {}-byte file", e.offset,
                       e.stored_size, file_length);
  return uncompressed_size_mismatch(e);
}

std::string entry_name(const QpkEntry& e) { return entry_name(e.ns.label(), e.id); }

}  // namespace velmora_dat::archive
