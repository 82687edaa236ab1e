#include "velmora/dat/archive/lookup.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "table_rules.hpp"
#include "velmora/dat/archive/entry_decoder.hpp"

namespace velmora_dat::archive {

using detail::corrupt;
using detail::Problems;

namespace {

DatResult<void> refuse_on(const Problems& problems) {
  if (problems.empty()) return {};
  return tl::unexpected(corrupt(fmt::format("{}", fmt::join(problems, "; "))));
}

// The records of `table`, which are the entry table's from record `first` on.
DatResult<std::vector<QpkEntry>> parse_records(ByteView table, std::uint64_t first) {
  ByteCursor cursor(table);
  std::vector<QpkEntry> records;
  records.reserve(table.size() / kEntryRecordSize);
  while (!cursor.at_end()) {
    auto entry = detail::parse_entry(cursor);
    if (!entry) return tl::unexpected(corrupt(fmt::format("entry {}: {}", first + records.size(), entry.error())));
    records.push_back(*entry);
  }
  return records;
}

}  // namespace

// One search through a group: the records [lo, hi) that may still hold the id, and the records
// read before that bound them.
struct QpkLookup::Search {
  std::size_t group;
  std::uint32_t id;
  std::uint64_t lo, hi;
  std::optional<Bound> lower, upper;
  bool interpolate = true;

  // The next page to read: the whole range when it fits in one, else a page around the guess.
  std::pair<std::uint64_t, std::uint64_t> next_page() const {
    const std::uint64_t n = hi - lo;
    if (n <= kPageRecords) return {lo, hi};
    const std::uint64_t guess = lo + (interpolate ? interpolated_offset(n) : n / 2);
    const std::uint64_t begin = std::clamp(guess - std::min(guess, kPageRecords / 2), lo, hi - kPageRecords);
    return {begin, begin + kPageRecords};
  }

  // Where the id would lie if the ids between the bounds were spread evenly.
  std::uint64_t interpolated_offset(std::uint64_t n) const {
    const double low = lower ? lower->entry.id : 0.0;
    const double high = upper ? upper->entry.id : 4294967296.0;
    const double share = high > low ? std::clamp((id - low) / (high - low), 0.0, 1.0) : 0.5;
    return std::min(n - 1, static_cast<std::uint64_t>(share * static_cast<double>(n)));
  }

  // Narrows to one side of the page read, or says the id is not in the group. A guess that
  // did not halve the range is followed by a halving, so no layout of ids makes a search take
  // more than about twice the pages of plain halving.
  bool narrow(std::uint64_t begin, const std::vector<QpkEntry>& records) {
    const std::uint64_t before = hi - lo;
    if (id < records.front().id) {
      hi = begin;
      upper = Bound{begin, records.front()};
    } else if (id > records.back().id) {
      lo = begin + records.size();
      lower = Bound{lo - 1, records.back()};
    } else {
      return false;
    }
    interpolate = !interpolate || hi - lo <= before / 2;
    return true;
  }
};

DatResult<QpkLookup> QpkLookup::open(std::shared_ptr<const ByteSource> source) {
  QpkLookup lookup;
  lookup.source_ = std::move(source);
  auto header = detail::read_header(*lookup.source_);
  if (!header) return tl::unexpected(header.error());
  lookup.header_ = *header;
  // The header's checks put both tables inside the source, so this read stays inside it.
  const std::uint64_t first_records = std::uint64_t{header->entry_count} * kEntryRecordSize <= kWholeTableBytes
                                          ? header->entry_count
                                          : std::min<std::uint64_t>(header->entry_count, kPageRecords);
  const std::uint64_t table_start = header->index_offset - header->namespace_table_size;
  auto tables = detail::read_bytes(*lookup.source_, table_start,
                                   header->namespace_table_size + first_records * kEntryRecordSize);
  if (!tables) return tl::unexpected(tables.error());
  const ByteView bytes(*tables);
  auto groups = detail::parse_groups(bytes.first(header->namespace_table_size));
  if (!groups) return tl::unexpected(corrupt(groups.error()));
  lookup.groups_ = std::move(*groups);
  Problems problems;
  detail::check_layout(*header, lookup.groups_.size(), header->entry_count, lookup.source_->size(), problems);
  detail::check_groups(lookup.groups_, header->entry_count, nullptr, problems);
  if (auto sound = refuse_on(problems); !sound) return tl::unexpected(sound.error());
  auto first_page = parse_records(bytes.subspan(header->namespace_table_size), 0);
  if (!first_page) return tl::unexpected(first_page.error());
  lookup.first_page_ = std::move(*first_page);
  return lookup;
}

DatResult<std::optional<QpkEntry>> QpkLookup::find(const ResourceNamespace& ns, std::uint32_t id) const {
  const auto group = std::find_if(groups_.begin(), groups_.end(), [&](const QpkNamespaceGroup& g) { return g.ns == ns; });
  if (group == groups_.end()) return std::nullopt;
  Search search{static_cast<std::size_t>(group - groups_.begin()), id, group->first,
                std::uint64_t{group->first} + group->count, std::nullopt, std::nullopt};
  // Each page read leaves the range smaller by at least its records, so this ends.
  while (search.lo < search.hi) {
    const auto [begin, end] = search.next_page();
    auto records = page(begin, end);
    if (!records) return tl::unexpected(records.error());
    if (auto sound = check_page(search, begin, *records); !sound) return tl::unexpected(sound.error());
    const auto it = std::lower_bound(records->begin(), records->end(), id,
                                     [](const QpkEntry& e, std::uint32_t wanted) { return e.id < wanted; });
    if (it != records->end() && it->id == id) return *it;
    if (!search.narrow(begin, *records)) return std::nullopt;
  }
  return std::nullopt;
}

DatResult<Bytes> QpkLookup::read(const QpkEntry& entry) const { return read_resource(*source_, entry); }

DatResult<std::vector<QpkEntry>> QpkLookup::page(std::uint64_t begin, std::uint64_t end) const {
  if (end <= first_page_.size())
    return std::vector<QpkEntry>(first_page_.begin() + static_cast<std::ptrdiff_t>(begin),
                                 first_page_.begin() + static_cast<std::ptrdiff_t>(end));
  auto bytes = detail::read_bytes(*source_, header_.index_offset + begin * kEntryRecordSize,
                                  (end - begin) * kEntryRecordSize);
  if (!bytes) return tl::unexpected(bytes.error());
  return parse_records(*bytes, begin);
}

// The rules one page breaks: each record's own, its group, and its order against the record
// before it, the first against the lower bound and the last against the upper one.
DatResult<void> QpkLookup::check_page(const Search& search, std::uint64_t begin,
                                      const std::vector<QpkEntry>& records) const {
  const QpkNamespaceGroup& group = groups_[search.group];
  const std::uint64_t region_end = header_.index_offset - header_.namespace_table_size;
  Problems problems;
  std::optional<Bound> previous = search.lower;
  for (std::size_t k = 0; k < records.size(); ++k) {
    const QpkEntry& e = records[k];
    const std::uint64_t index = begin + k;
    if (e.ns != group.ns)
      problems.push_back(fmt::format("entry {} ({}) lies in namespace group {} ({})", index, entry_name(e),
                                     search.group, group.ns.label()));
    if (previous)
      if (auto problem = detail::order_problem(previous->index, previous->entry, index, e)) problems.push_back(*problem);
    detail::check_entry(index, e, region_end, problems);
    previous = Bound{index, e};
  }
  if (search.upper && previous)
    if (auto problem = detail::order_problem(previous->index, previous->entry, search.upper->index, search.upper->entry))
      problems.push_back(*problem);
  return refuse_on(problems);
}

}  // namespace velmora_dat::archive
