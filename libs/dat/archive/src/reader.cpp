#include "velmora/dat/archive/reader.hpp"

#include <algorithm>
#include <numeric>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "table_rules.hpp"
#include "velmora/dat/archive/entry_decoder.hpp"

namespace velmora_dat::archive {

using detail::corrupt;
using detail::in_payload_region;

namespace {

[[nodiscard]] tl::expected<std::vector<QpkEntry>, std::string> parse_entries(ByteView table) {
  ByteCursor cursor(table);
  std::vector<QpkEntry> entries;
  entries.reserve(table.size() / kEntryRecordSize);
  while (!cursor.at_end()) {
    auto entry = detail::parse_entry(cursor);
    if (!entry) return tl::unexpected(fmt::format("entry {}: {}", entries.size(), entry.error()));
    entries.push_back(*entry);
  }
  return entries;
}

}  // namespace

DatResult<QpkReader> QpkReader::open(const std::string& path) {
  auto source = open_file_source(path);
  if (!source) return tl::unexpected(source.error());
  return open(std::move(*source));
}

DatResult<QpkReader> QpkReader::open(std::shared_ptr<const ByteSource> source) {
  auto reader = load(std::move(source));
  if (!reader) return reader;
  if (std::vector<std::string> problems = reader->table_problems(); !problems.empty())
    return tl::unexpected(corrupt(fmt::format("{}", fmt::join(problems, "; "))));
  return reader;
}

DatResult<QpkReader> QpkReader::load(const std::string& path) {
  auto source = open_file_source(path);
  if (!source) return tl::unexpected(source.error());
  return load(std::move(*source));
}

DatResult<QpkReader> QpkReader::load(std::shared_ptr<const ByteSource> source) {
  QpkReader reader;
  reader.source_ = std::move(source);
  reader.file_length_ = reader.source_->size();
  auto header = detail::read_header(*reader.source_);
  if (!header) return tl::unexpected(header.error());
  reader.header_ = *header;
  if (auto loaded = reader.load_tables(); !loaded) return tl::unexpected(loaded.error());
  return reader;
}

DatResult<void> QpkReader::load_tables() {
  auto namespace_table = detail::read_bytes(*source_, namespace_table_start(), header_.namespace_table_size);
  if (!namespace_table) return tl::unexpected(namespace_table.error());
  auto groups = detail::parse_groups(*namespace_table);
  if (!groups) return tl::unexpected(corrupt(groups.error()));
  groups_ = std::move(*groups);

  auto entry_table =
      detail::read_bytes(*source_, header_.index_offset, std::uint64_t{header_.entry_count} * kEntryRecordSize);
  if (!entry_table) return tl::unexpected(entry_table.error());
  auto entries = parse_entries(*entry_table);
  if (!entries) return tl::unexpected(corrupt(entries.error()));
  entries_ = std::move(*entries);
  sorted_ = std::adjacent_find(entries_.begin(), entries_.end(), [](const QpkEntry& a, const QpkEntry& b) {
              return a.key() >= b.key();
            }) == entries_.end();
  return {};
}

const QpkEntry* QpkReader::find(std::string_view ns, std::uint32_t id) const {
  auto key = ResourceNamespace::new_(ns);
  if (!key) return nullptr;
  const auto wanted = std::tie(*key, id);
  auto it = sorted_ ? std::lower_bound(entries_.begin(), entries_.end(), wanted,
                                       [](const QpkEntry& e, const auto& k) { return e.key() < k; })
                    : std::find_if(entries_.begin(), entries_.end(),
                                   [&](const QpkEntry& e) { return e.key() == wanted; });
  return it != entries_.end() && it->key() == wanted ? &*it : nullptr;
}

DatResult<Bytes> QpkReader::read(const QpkEntry& entry) const { return read_resource(*source_, entry); }

DatResult<Bytes> QpkReader::read_stored(const QpkEntry& entry) const {
  StoredBytesBatch batch;
  auto stored = batch.read(*source_, entry);
  if (!stored) return tl::unexpected(name_entry(entry, std::move(stored.error())));
  return Bytes(stored->begin(), stored->end());
}

tl::expected<Bytes, std::string> QpkReader::read_entry_checked(std::size_t index) const {
  auto read = EntryDecoder::for_this_thread().read(*source_, entries_[index]);
  if (!read) return tl::unexpected(entry_problem(index, read.error()));
  return Bytes(read->resource.begin(), read->resource.end());
}

std::vector<std::string> QpkReader::table_problems() const {
  std::vector<std::string> problems;
  detail::check_layout(header_, groups_.size(), entries_.size(), file_length_, problems);
  check_order(problems);
  detail::check_groups(groups_, entries_.size(), &entries_, problems);
  check_entries(problems);
  check_payload_region(problems);
  return problems;
}

std::vector<std::string> QpkReader::frame_problems() const {
  std::vector<std::string> problems;
  check_frames(problems);
  return problems;
}

std::vector<std::string> QpkReader::validate() const { return verify().problems; }

QpkVerification QpkReader::verify(const std::function<void()>& entry_checked) const {
  QpkVerification verification{table_problems(), std::nullopt};
  if (verification.problems.empty()) verification.checksummed = check_frames(verification.problems, entry_checked);
  return verification;
}

std::string QpkReader::entry_problem(std::size_t index, const DatError& error) const {
  const auto* corruption = error.as<DatError::Corruption>();
  return fmt::format("entry {} ({}): {}", index, entry_name(entries_[index]),
                     corruption ? corruption->description : error.message());
}

void QpkReader::check_order(std::vector<std::string>& problems) const {
  for (std::size_t i = 1; i < entries_.size(); ++i) {
    if (entries_[i - 1].key() > entries_[i].key())
      problems.push_back(detail::out_of_order_text(i, entries_[i], i - 1, entries_[i - 1]));
  }
  // Repeats need not be neighbours in an unsorted table: find them in a sorted copy of the order.
  std::vector<std::size_t> order(entries_.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return entries_[a].key() < entries_[b].key(); });
  for (std::size_t k = 1; k < order.size(); ++k) {
    const QpkEntry& earlier = entries_[order[k - 1]];
    if (earlier.key() == entries_[order[k]].key())
      problems.push_back(detail::repeat_text(order[k], order[k - 1], earlier));
  }
}

void QpkReader::check_entries(std::vector<std::string>& problems) const {
  const std::uint64_t region_end = namespace_table_start();
  for (std::size_t i = 0; i < entries_.size(); ++i) detail::check_entry(i, entries_[i], region_end, problems);
}

// Only called on tables without problems: every entry lies inside the file. An entry stored as
// is has nothing to decode: its stored bytes are the resource.
std::uint64_t QpkReader::check_frames(std::vector<std::string>& problems, const std::function<void()>& entry_checked) const {
  std::vector<std::size_t> indices;
  std::vector<const QpkEntry*> frames;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].compressed()) {
      indices.push_back(i);
      frames.push_back(&entries_[i]);
    } else if (entry_checked) {
      entry_checked();
    }
  }
  EntryDecoder& decoder = EntryDecoder::for_this_thread();
  std::uint64_t checksummed = 0;
  StoredBytesBatch().for_each(*source_, frames, [&](std::size_t k, DatResult<ByteView> stored) {
    auto resource = stored.and_then([&](ByteView frame) {
      if (carries_checksum(frame)) ++checksummed;
      return decoder.resource(*frames[k], frame);
    });
    if (!resource) problems.push_back(entry_problem(indices[k], resource.error()));
    if (entry_checked) entry_checked();
    return true;
  });
  return checksummed;
}

// Payloads fill the region between the header and the namespace table back to back: a byte
// that belongs to no entry or to two of them is damage. Entries outside the region were
// reported already; empty ones occupy nothing.
void QpkReader::check_payload_region(std::vector<std::string>& problems) const {
  const std::uint64_t region_end = namespace_table_start();
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const QpkEntry& e = entries_[i];
    if (e.stored_size > 0 && in_payload_region(e, region_end)) order.push_back(i);
  }
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::tie(entries_[a].offset, a) < std::tie(entries_[b].offset, b);
  });
  std::uint64_t covered = QpkHeader::kSize;
  std::size_t previous = 0;
  for (std::size_t i : order) {
    const QpkEntry& e = entries_[i];
    if (e.offset > covered)
      problems.push_back(fmt::format("payload bytes [{}, {}) belong to no entry", covered, e.offset));
    else if (e.offset < covered)
      problems.push_back(fmt::format("entry {} ({}) at offset {} overlaps the stored bytes of entry {} ({})", i,
                                     entry_name(e), e.offset, previous, entry_name(entries_[previous])));
    if (e.offset + e.stored_size > covered) {
      covered = e.offset + e.stored_size;
      previous = i;
    }
  }
  if (covered < region_end)
    problems.push_back(fmt::format("payload bytes [{}, {}) belong to no entry", covered, region_end));
}

}  // namespace velmora_dat::archive
