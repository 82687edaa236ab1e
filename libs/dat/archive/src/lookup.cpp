#include "velmora/dat/archive/lookup.hpp"

#include <algorithm>

#include "source_reads.hpp"
#include "velmora/dat/archive/entry_decoder.hpp"
#include "velmora/dat/archive/tables.hpp"

namespace velmora_dat::archive {

namespace {

DatResult<void> refuse_on(const Problems& problems) {
  if (problems.empty()) return {};
  return tl::unexpected(detail::corrupt(problem_lines(problems)));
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
  if (!header) return tl::unexpected(std::move(header.error().error));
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
  auto groups = parse_groups(bytes.first(header->namespace_table_size));
  if (!groups) return tl::unexpected(std::move(groups.error().error));
  lookup.groups_ = std::move(*groups);
  if (auto sound = refuse_on(namespace_table_problems(*header, lookup.groups_, lookup.source_->size())); !sound)
    return tl::unexpected(sound.error());
  auto first_page = parse_records(bytes.subspan(header->namespace_table_size));
  if (!first_page) return tl::unexpected(std::move(first_page.error().error));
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
  return parse_records(*bytes, begin).map_error([](Refusal refusal) { return std::move(refusal.error); });
}

// The rules one page breaks: its own, and its order against the records read before that bound
// it, the first record against the lower bound and the last against the upper one.
DatResult<void> QpkLookup::check_page(const Search& search, std::uint64_t begin,
                                      const std::vector<QpkEntry>& records) const {
  Problems problems;
  if (search.lower)
    if (auto problem = order_problem(search.lower->index, search.lower->entry, begin, records.front()))
      problems.push_back(std::move(*problem));
  for (Problem& problem : page_problems(header_, groups_, records, begin)) problems.push_back(std::move(problem));
  const std::uint64_t last = begin + records.size() - 1;
  if (search.upper)
    if (auto problem = order_problem(last, records.back(), search.upper->index, search.upper->entry))
      problems.push_back(std::move(*problem));
  return refuse_on(problems);
}

}  // namespace velmora_dat::archive
