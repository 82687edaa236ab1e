/*
 * Compares two QPK archives entry by entry and renders the result as tables or JSON. Each archive
 * is opened and its tables checked, then the filtered entries of both are merged by key into Match
 * records whose first verdict comes from table fields alone. PairComparer then settles the pairs
 * that need their bytes: first by comparing stored bytes in batches, then by decoding the pairs
 * that stored bytes could not settle. That order matters because a stored comparison can hand a
 * pair on to the content comparison. tally turns the settled matches into EntryChange records and
 * per-(namespace, type) counts, whose entry pointers point into the readers that ArchiveDiff
 * keeps.
 */
#include "qpk/diff.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "qpk/names.hpp"
#include "qpk/verify.hpp"
#include "velmora/cli/text_table.hpp"
#include "velmora/dat/archive/entry_decoder.hpp"

namespace velmora_tools::qpk {

using velmora_cli::TextTable;
using velmora_dat::archive::ByteView;
using velmora_dat::archive::Bytes;
using velmora_dat::archive::StoredBytesBatch;
using Align = TextTable::Align;
using json = nlohmann::ordered_json;
using Problems = ArchiveProblems;

namespace {

// What is known of a matched pair before and after reading it. Re-stored: the same resource
// stored otherwise (as is on one side, or in another frame).
enum class Verdict { Unchanged, ReStored, Changed, CompareStored, CompareContent };

// Unmatched entries keep the default Changed verdict, which settled() treats as final; change_kind
// decides them from which index is missing, not from the verdict.
struct Match {
  std::optional<std::size_t> old_index, new_index;  // both set for a matched pair
  Verdict verdict = Verdict::Changed;
};

// Stored bytes that differ hold the same resource only if a frame is involved: two entries stored
// as is are their resources.
Verdict when_stored_differs(const QpkEntry& old_entry, const QpkEntry& new_entry) {
  // Both stored as is with differing bytes gives Changed at once; if either side is compressed,
  // the decoded resources may still agree, so the pair goes on to the content comparison.
  return old_entry.compressed() || new_entry.compressed() ? Verdict::CompareContent : Verdict::Changed;
}

// Whether the pair still waits for its bytes to be read.
bool settled(const Match& m) { return m.verdict != Verdict::CompareStored && m.verdict != Verdict::CompareContent; }

// Decided from the tables alone where they suffice. Identical stored bytes hold the same
// resource only when the flags and sizes agree too: a frame cannot decompress to two sizes, so
// one of two entries that claim it does is damaged, and decoding both finds which.
Verdict first_verdict(const QpkEntry& old_entry, const QpkEntry& new_entry) {
  // A pruned flag or type code that differs is a change whatever the bytes hold, so no read is
  // needed.
  if (old_entry.pruned() != new_entry.pruned() || old_entry.file_type != new_entry.file_type)
    return Verdict::Changed;
  // Only when flags, stored size and size all agree can identical stored bytes prove the pair
  // unchanged; otherwise, for example two compressed entries of different stored size,
  // when_stored_differs chooses.
  if (old_entry.flags == new_entry.flags && old_entry.stored_size == new_entry.stored_size &&
      old_entry.size == new_entry.size)
    return Verdict::CompareStored;
  return when_stored_differs(old_entry, new_entry);
}

Verdict after_stored_comparison(const QpkEntry& old_entry, const QpkEntry& new_entry, bool same_stored) {
  // Same stored bytes gives Unchanged; different stored bytes gives Changed for two as-is entries,
  // or CompareContent when a frame is involved.
  return same_stored ? Verdict::Unchanged : when_stored_differs(old_entry, new_entry);
}

// The archive opened and its tables checked, or verify's lines for what is wrong with it.
tl::expected<QpkReader, Problems> open_checked(const std::string& path) {
  auto reader = open_for_check(path);
  // A failed open yields one problem; the table checks are not reached.
  if (!reader) return tl::unexpected(Problems{{path, reader.error()}});
  Problems problems;
  // Every table problem is kept, so the caller reports them all rather than the first.
  for (const auto& problem : reader->table_problems()) problems.push_back({path, display_label(problem_line(problem))});
  if (problems.empty()) return std::move(*reader);
  return tl::unexpected(std::move(problems));
}

// Indices into the full entry table, in ascending table order, so the merge in match_entries keeps
// the tables' key order.
std::vector<std::size_t> selected_indices(const QpkReader& reader, const EntryFilter& filter) {
  std::vector<std::size_t> selected;
  for (std::size_t i = 0; i < reader.entries().size(); ++i)
    if (filter.matches(reader.entries()[i])) selected.push_back(i);
  return selected;
}

// Both tables are sorted without repeats (the table checks saw to it), so one merge pass pairs
// them.
std::vector<Match> match_entries(const ArchiveDiff& diff, const EntryFilter& filter) {
  const auto& old_entries = diff.old_archive.entries();
  const auto& new_entries = diff.new_archive.entries();
  const std::vector<std::size_t> olds = selected_indices(diff.old_archive, filter);
  const std::vector<std::size_t> news = selected_indices(diff.new_archive, filter);
  std::vector<Match> matches;
  std::size_t i = 0, j = 0;
  while (i < olds.size() || j < news.size()) {
    // Take the old side when the new list is used up or its key is smaller: a removed entry. The
    // `i < olds.size()` test keeps `olds[i]` in range.
    if (j == news.size() || (i < olds.size() && old_entries[olds[i]].key() < new_entries[news[j]].key())) {
      matches.push_back({olds[i++], std::nullopt});
    } else if (i == olds.size() || new_entries[news[j]].key() < old_entries[olds[i]].key()) {
      matches.push_back({std::nullopt, news[j++]});
    } else {
      // Equal keys form a pair, and both cursors advance.
      const std::size_t o = olds[i++], n = news[j++];
      matches.push_back({o, n, first_verdict(old_entries[o], new_entries[n])});
    }
  }
  return matches;
}

class PairComparer {
 public:
  PairComparer(const ArchiveDiff& diff, velmora_cli::ProgressBar* progress)
      : diff_(diff), progress_(progress) {}

  // Settles every pair whose stored bytes are to be compared, a batch at a time.
  tl::expected<void, Problems> compare_stored(std::vector<Match>& matches) {
    // Pairs reach here with equal stored sizes (first_verdict required it), so the old side's size
    // measures the batch on both sides.
    std::vector<Match*> batch;
    std::uint64_t batch_bytes = 0;
    for (Match& m : matches) {
      if (m.verdict != Verdict::CompareStored) continue;
      const std::uint64_t size = old_entry(m).stored_size;
      // A batch is flushed before it would pass the byte or entry limit. The non-empty test lets a
      // single entry larger than kBatchBytes form a batch of its own.
      if (!batch.empty() && (batch_bytes + size > StoredBytesBatch::kBatchBytes || batch.size() == StoredBytesBatch::kBatchEntries)) {
        // The first failing batch stops the comparison; verdicts of earlier batches stay set.
        if (auto done = settle(batch); !done) return done;
        batch.clear();
        batch_bytes = 0;
      }
      batch.push_back(&m);
      batch_bytes += size;
    }
    return settle(batch);
  }

  // Settles every pair whose resources are to be compared, decompressing each compressed side.
  tl::expected<void, Problems> compare_content(std::vector<Match>& matches) const {
    // Problems from every pair and from both archives are gathered before failing, so one run
    // reports all damaged frames.
    Problems problems;
    for (Match& m : matches) {
      if (m.verdict != Verdict::CompareContent) continue;
      // Both sides are read even when the old side fails, so problems from both archives are
      // recorded.
      auto old_bytes = checked_bytes(diff_.old_archive, *m.old_index, diff_.old_path, problems);
      auto new_bytes = checked_bytes(diff_.new_archive, *m.new_index, diff_.new_path, problems);
      // Equal resources mean ReStored, not Unchanged: reaching here means the stored form differs.
      // A pair whose read failed keeps CompareContent, but it still advances the progress bar.
      if (old_bytes && new_bytes) m.verdict = *old_bytes == *new_bytes ? Verdict::ReStored : Verdict::Changed;
      advance(1);
    }
    if (!problems.empty()) return tl::unexpected(std::move(problems));
    return {};
  }

 private:
  const QpkEntry& old_entry(const Match& m) const { return diff_.old_archive.entries()[*m.old_index]; }
  const QpkEntry& new_entry(const Match& m) const { return diff_.new_archive.entries()[*m.new_index]; }

  tl::expected<void, Problems> settle(const std::vector<Match*>& batch) {
    // Parallel lists: the k-th view returned for each side belongs to the k-th match in the batch.
    std::vector<const QpkEntry*> olds, news;
    for (const Match* m : batch) {
      olds.push_back(&old_entry(*m));
      news.push_back(&new_entry(*m));
    }
    auto old_views = old_batch_.read(diff_.old_archive.source(), olds);
    if (!old_views) return tl::unexpected(Problems{{diff_.old_path, old_views.error().message()}});
    auto new_views = new_batch_.read(diff_.new_archive.source(), news);
    if (!new_views) return tl::unexpected(Problems{{diff_.new_path, new_views.error().message()}});
    for (std::size_t k = 0; k < batch.size(); ++k) {
      const ByteView a = (*old_views)[k], b = (*new_views)[k];
      // Empty views skip memcmp, whose pointers may then be null.
      const bool same = a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
      batch[k]->verdict = after_stored_comparison(*olds[k], *news[k], same);
    }
    // Only pairs now final are counted; those sent on to CompareContent are counted by
    // compare_content.
    advance(static_cast<std::uint64_t>(std::count_if(batch.begin(), batch.end(), [](const Match* m) { return settled(*m); })));
    return {};
  }

  static std::optional<Bytes> checked_bytes(const QpkReader& reader, std::size_t index, const std::string& path,
                                            Problems& problems) {
    auto bytes = reader.read_entry_checked(index);
    if (bytes) return std::move(*bytes);
    // The failure is recorded with the archive's path, and nullopt tells the caller to leave the
    // pair undecided.
    problems.push_back({path, display_label(problem_line(bytes.error()))});
    return std::nullopt;
  }

  void advance(std::uint64_t pairs) const {
    if (progress_) progress_->inc(pairs);
  }

  // Held by reference: the ArchiveDiff must outlive the comparer.
  const ArchiveDiff& diff_;
  StoredBytesBatch old_batch_, new_batch_;
  velmora_cli::ProgressBar* progress_;
};

DiffCounts& counts_for(std::map<std::pair<ResourceNamespace, std::uint32_t>, DiffCounts>& groups, const QpkEntry& e) {
  // A missing key is created with zero counts. Because std::map orders pairs by namespace then
  // type, iterating groups visits namespaces and types in ascending order.
  return groups[{e.ns, e.file_type}];
}

ChangeKind change_kind(const QpkEntry* old_entry, const QpkEntry* new_entry, Verdict verdict) {
  // Which side is missing decides first; for a matched pair, anything but ReStored counts as
  // Changed.
  if (old_entry == nullptr) return ChangeKind::Added;
  if (new_entry == nullptr) return ChangeKind::Removed;
  return verdict == Verdict::ReStored ? ChangeKind::ReStored : ChangeKind::Changed;
}

std::uint64_t& count_of(DiffCounts& counts, ChangeKind kind) {
  switch (kind) {
    case ChangeKind::Added: return counts.added;
    case ChangeKind::Removed: return counts.removed;
    case ChangeKind::ReStored: return counts.re_stored;
    case ChangeKind::Changed: break;
  }
  // Changed breaks out of the switch to reach this return, which also covers any value outside the
  // enum.
  return counts.changed;
}

// The changes in table order, and the counts per namespace and type.
void tally(ArchiveDiff& diff, const std::vector<Match>& matches) {
  std::map<std::pair<ResourceNamespace, std::uint32_t>, DiffCounts> groups;
  for (const Match& m : matches) {
    const QpkEntry* o = m.old_index ? &diff.old_archive.entries()[*m.old_index] : nullptr;
    const QpkEntry* n = m.new_index ? &diff.new_archive.entries()[*m.new_index] : nullptr;
    // A removed entry has only its old side, so it is grouped under the old entry; otherwise the
    // new entry decides the group.
    DiffCounts& counts = counts_for(groups, n ? *n : *o);
    // Side totals include unchanged entries, so the byte deltas compare whole selections.
    if (o) counts.old_side.add(*o);
    if (n) counts.new_side.add(*n);
    // Unchanged pairs are counted but get no EntryChange.
    if (o && n && m.verdict == Verdict::Unchanged) {
      counts.unchanged++;
      continue;
    }
    const ChangeKind kind = change_kind(o, n, m.verdict);
    count_of(counts, kind)++;
    diff.changes.push_back({kind, o, n});
  }
  for (const auto& [key, counts] : groups) {
    // Groups arrive sorted, so a new NamespaceDiff starts whenever the namespace differs from the
    // last one. For example, keys (n1, 2), (n1, 5), (n2, 1) give two groups, the first with types
    // 2 then 5.
    if (diff.namespaces.empty() || diff.namespaces.back().ns != key.first) diff.namespaces.push_back({key.first, {}, {}});
    NamespaceDiff& group = diff.namespaces.back();
    group.types.push_back({key.second, counts});
    group.totals.add(counts);
    diff.totals.add(counts);
  }
}

// Positive values gain a "+", zero prints "0", and negatives keep to_string's "-": +12, 0, -7.
std::string signed_text(std::int64_t value) { return value > 0 ? fmt::format("+{}", value) : std::to_string(value); }

std::int64_t delta(std::uint64_t old_value, std::uint64_t new_value) {
  // New minus old, so a shrink is negative: an old value of 100 and a new value of 40 give -60.
  return static_cast<std::int64_t>(new_value) - static_cast<std::int64_t>(old_value);
}

json side_json(const Totals& side) {
  return {{"entries", side.entries}, {"bytes", side.bytes}, {"stored_bytes", side.stored}};
}

json counts_json(const DiffCounts& c) {
  return {{"added", c.added},
          {"removed", c.removed},
          {"changed", c.changed},
          {"re_stored", c.re_stored},
          {"unchanged", c.unchanged},
          {"bytes_delta", delta(c.old_side.bytes, c.new_side.bytes)},
          {"stored_bytes_delta", delta(c.old_side.stored, c.new_side.stored)},
          {"old", side_json(c.old_side)},
          {"new", side_json(c.new_side)}};
}

// Seven cells, in the same order as diff_table's seven columns.
std::vector<std::string> counts_cells(const DiffCounts& c) {
  return {std::to_string(c.added), std::to_string(c.removed), std::to_string(c.changed), std::to_string(c.re_stored),
          std::to_string(c.unchanged),
          signed_text(delta(c.old_side.bytes, c.new_side.bytes)), signed_text(delta(c.old_side.stored, c.new_side.stored))};
}

const char* kind_text(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::Added: return "added";
    case ChangeKind::Removed: return "removed";
    case ChangeKind::Changed: return "changed";
    case ChangeKind::ReStored: return "re-stored";
  }
  // Reached only for a value outside the enum.
  return "";
}

// The entry a change is shown under: the new one, or the old one when it was removed.
const QpkEntry& shown_entry(const EntryChange& c) { return c.new_entry ? *c.new_entry : *c.old_entry; }

std::string size_text(const QpkEntry* e, std::uint32_t QpkEntry::*field) {
  // A missing side prints "-", for example the old size of an added entry.
  return e ? std::to_string(e->*field) : "-";
}

// New minus old of `size` or `stored_size`; a missing side counts 0.
std::int64_t change_delta(const EntryChange& c, std::uint32_t QpkEntry::*field) {
  // An added entry of size 300 gives a delta of +300.
  const auto value = [&](const QpkEntry* e) -> std::uint64_t { return e ? e->*field : 0; };
  return delta(value(c.old_entry), value(c.new_entry));
}

json entry_side_json(const QpkEntry* e) {
  // A missing side becomes JSON null.
  if (!e) return nullptr;
  return {{"type", e->file_type},
          {"size", e->size},
          {"stored_size", e->stored_size},
          {"flags", e->flags},
          {"compressed", e->compressed()},
          {"pruned", e->pruned()}};
}

}  // namespace

std::string ArchiveProblem::line() const { return fmt::format("{}: {}", path, text); }

// Sums field by field, side totals included, so type counts add up into namespace and archive
// totals.
void DiffCounts::add(const DiffCounts& other) {
  added += other.added;
  removed += other.removed;
  changed += other.changed;
  re_stored += other.re_stored;
  unchanged += other.unchanged;
  old_side.add(other.old_side);
  new_side.add(other.new_side);
}

tl::expected<ArchiveDiff, Problems> diff_archives(const std::string& old_path, const std::string& new_path,
                                                  const EntryFilter& filter, velmora_cli::ProgressBar* progress) {
  auto old_archive = open_checked(old_path);
  // Both archives are opened before either error is returned, so problems from both are reported,
  // the old archive's first.
  auto new_archive = open_checked(new_path);
  if (!old_archive || !new_archive) {
    Problems problems = old_archive ? Problems{} : old_archive.error();
    if (!new_archive) problems.insert(problems.end(), new_archive.error().begin(), new_archive.error().end());
    return tl::unexpected(std::move(problems));
  }
  ArchiveDiff diff{old_path, new_path, std::move(*old_archive), std::move(*new_archive), {}, {}, {}};
  std::vector<Match> matches = match_entries(diff, filter);
  // The length is the number of matches, so a pair counts once. Matches already final (unmatched
  // entries and pairs decided from the tables) are counted at once.
  if (progress) {
    progress->set_length(matches.size());
    progress->inc(static_cast<std::uint64_t>(std::count_if(matches.begin(), matches.end(), settled)));
  }
  PairComparer comparer(diff, progress);
  // compare_stored must run before compare_content, since it can turn a pair into CompareContent.
  if (auto done = comparer.compare_stored(matches); !done) return tl::unexpected(std::move(done.error()));
  if (auto done = comparer.compare_content(matches); !done) return tl::unexpected(std::move(done.error()));
  // Reached only when every pair has been settled: each failing path has already returned.
  tally(diff, matches);
  return diff;
}

std::string diff_table(const ArchiveDiff& diff) {
  // counts_cells fills each row, so its cell order must follow these headers.
  return namespace_type_table({{"ADDED", Align::Right},
                               {"REMOVED", Align::Right},
                               {"CHANGED", Align::Right},
                               {"RE-STORED", Align::Right},
                               {"UNCHANGED", Align::Right},
                               {"BYTES_DELTA", Align::Right},
                               {"STORED_DELTA", Align::Right}},
                              diff.namespaces, diff.totals, counts_cells);
}

json diff_json(const ArchiveDiff& diff) {
  json namespaces = json::array();
  for (const NamespaceDiff& group : diff.namespaces) {
    json types = json::array();
    for (const TypeDiff& type : group.types) {
      json row = {{"type", type.file_type}, {"type_name", file_type_name(type.file_type)}};
      // Count fields are merged in after the type code and name, which stay first in the ordered
      // JSON.
      row.update(counts_json(type.totals));
      types.push_back(std::move(row));
    }
    namespaces.push_back({{"namespace", display_label(group.ns.label())},
                          {"total", counts_json(group.totals)},
                          {"types", std::move(types)}});
  }
  // `same` ignores re-stored and unchanged counts; only additions, removals and changes make the
  // archives differ.
  return {{"namespaces", std::move(namespaces)}, {"total", counts_json(diff.totals)}, {"same", diff.totals.same()}};
}

std::string changes_table(const std::vector<EntryChange>& changes) {
  TextTable table({{"CHANGE", Align::Left},
                   {"NAMESPACE", Align::Left},
                   {"ID", Align::Left},
                   {"TYPE", Align::Right},
                   {"NAME", Align::Left},
                   {"OLD_SIZE", Align::Right},
                   {"NEW_SIZE", Align::Right},
                   {"BYTES_DELTA", Align::Right},
                   {"OLD_STORED", Align::Right},
                   {"NEW_STORED", Align::Right},
                   {"STORED_DELTA", Align::Right},
                   {"OLD_FLAGS", Align::Left},
                   {"NEW_FLAGS", Align::Left}});
  for (const EntryChange& c : changes) {
    // Namespace, id and type come from the new entry, or from the old one for a removal.
    const QpkEntry& e = shown_entry(c);
    table.add_row({kind_text(c.kind), display_label(e.ns.label()), format_id(e.id), std::to_string(e.file_type),
                   type_name_text(e.file_type), size_text(c.old_entry, &QpkEntry::size),
                   size_text(c.new_entry, &QpkEntry::size),
                   signed_text(change_delta(c, &QpkEntry::size)),
                   size_text(c.old_entry, &QpkEntry::stored_size), size_text(c.new_entry, &QpkEntry::stored_size),
                   signed_text(change_delta(c, &QpkEntry::stored_size)),
                   c.old_entry ? flags_text(c.old_entry->flags) : "-", c.new_entry ? flags_text(c.new_entry->flags) : "-"});
  }
  return table.render();
}

json changes_json(const std::vector<EntryChange>& changes) {
  json rows = json::array();
  for (const EntryChange& c : changes) {
    const QpkEntry& e = shown_entry(c);
    rows.push_back({{"change", kind_text(c.kind)},
                    {"namespace", display_label(e.ns.label())},
                    {"id", e.id},
                    {"id_hex", format_id(e.id)},
                    {"type", e.file_type},
                    {"type_name", file_type_name(e.file_type)},
                    {"bytes_delta", change_delta(c, &QpkEntry::size)},
                    {"stored_bytes_delta", change_delta(c, &QpkEntry::stored_size)},
                    {"old", entry_side_json(c.old_entry)},
                    {"new", entry_side_json(c.new_entry)}});
  }
  return rows;
}

}  // namespace velmora_tools::qpk
