/*
 * Opens an archive by reading its header and both tables whole into memory, then finds entries,
 * reads them and checks the archive. open is load plus a refusal whenever table_problems finds
 * anything. load turns inspect's Refusal into its DatError, and inspect reads the header before
 * load_tables. verify checks frames only when the tables have no problems, because check_frames
 * relies on every entry lying inside the file.
 */
#include "velmora/dat/archive/reader.hpp"

#include <algorithm>
#include <tuple>

#include "source_reads.hpp"
#include "velmora/dat/archive/entry_decoder.hpp"
#include "velmora/dat/archive/tables.hpp"

namespace velmora_dat::archive {

DatResult<QpkReader> QpkReader::open(const std::string& path) {
  auto source = open_file_source(path);
  if (!source) return tl::unexpected(source.error());
  return open(std::move(*source));
}

DatResult<QpkReader> QpkReader::open(std::shared_ptr<const ByteSource> source) {
  auto reader = load(std::move(source));
  if (!reader) return reader;
  // Every table problem is joined into one corruption message; load skips this check and returns
  // the reader anyway.
  if (Problems problems = reader->table_problems(); !problems.empty())
    return tl::unexpected(detail::corrupt(problem_lines(problems)));
  return reader;
}

DatResult<QpkReader> QpkReader::load(const std::string& path) {
  auto source = open_file_source(path);
  if (!source) return tl::unexpected(source.error());
  return load(std::move(*source));
}

DatResult<QpkReader> QpkReader::load(std::shared_ptr<const ByteSource> source) {
  return inspect(std::move(source)).map_error([](Refusal refusal) { return std::move(refusal.error); });
}

// Returns the whole Refusal rather than only its error, so a caller can tell damage apart from a
// failed read.
tl::expected<QpkReader, Refusal> QpkReader::inspect(std::shared_ptr<const ByteSource> source) {
  QpkReader reader;
  reader.source_ = std::move(source);
  // The length is taken once, at open, and is what table_problems later measures the tables
  // against.
  reader.file_length_ = reader.source_->size();
  auto header = detail::read_header(*reader.source_);
  if (!header) return tl::unexpected(std::move(header.error()));
  reader.header_ = *header;
  if (auto loaded = reader.load_tables(); !loaded) return tl::unexpected(std::move(loaded.error()));
  return reader;
}

tl::expected<void, Refusal> QpkReader::load_tables() {
  auto namespace_table = detail::read_bytes(*source_, namespace_table_start(), header_.namespace_table_size);
  // Read failures are wrapped by read_failure, which marks them apart from damage found in the
  // bytes.
  if (!namespace_table) return tl::unexpected(read_failure(std::move(namespace_table.error())));
  auto groups = parse_groups(*namespace_table);
  if (!groups) return tl::unexpected(std::move(groups.error()));
  groups_ = std::move(*groups);

  // The count is widened before multiplying, so the product cannot overflow 32 bits; read_header
  // has already held this table within the file.
  auto entry_table =
      detail::read_bytes(*source_, header_.index_offset, std::uint64_t{header_.entry_count} * kEntryRecordSize);
  if (!entry_table) return tl::unexpected(read_failure(std::move(entry_table.error())));
  auto entries = parse_records(*entry_table);
  if (!entries) return tl::unexpected(std::move(entries.error()));
  entries_ = std::move(*entries);
  // sorted_ is true only when each key is strictly greater than the one before it. A repeat or a
  // descent makes it false, and find then scans linearly; an empty or one-entry table counts as
  // sorted.
  sorted_ = std::adjacent_find(entries_.begin(), entries_.end(), [](const QpkEntry& a, const QpkEntry& b) {
              return a.key() >= b.key();
            }) == entries_.end();
  return {};
}

const QpkEntry* QpkReader::find(std::string_view ns, std::uint32_t id) const {
  auto key = ResourceNamespace::new_(ns);
  // A label that cannot form a namespace can match no entry.
  if (!key) return nullptr;
  const auto wanted = std::tie(*key, id);
  auto it = sorted_ ? std::lower_bound(entries_.begin(), entries_.end(), wanted,
                                       [](const QpkEntry& e, const auto& k) { return e.key() < k; })
                    : std::find_if(entries_.begin(), entries_.end(),
                                   [&](const QpkEntry& e) { return e.key() == wanted; });
  // lower_bound gives the first key not less than the wanted one, so the equality test turns a
  // near miss into nullptr.
  return it != entries_.end() && it->key() == wanted ? &*it : nullptr;
}

DatResult<Bytes> QpkReader::read(const QpkEntry& entry) const { return read_resource(*source_, entry); }

DatResult<Bytes> QpkReader::read_stored(const QpkEntry& entry) const {
  StoredBytesBatch batch;
  auto stored = batch.read(*source_, entry);
  if (!stored) return tl::unexpected(name_entry(entry, std::move(stored.error())));
  return Bytes(stored->begin(), stored->end());
}

tl::expected<Bytes, Problem> QpkReader::read_entry_checked(std::size_t index) const {
  // Uses the calling thread's decoder, and reports a failure as a frame problem at this index.
  auto read = EntryDecoder::for_this_thread().read(*source_, entries_[index]);
  if (!read) return tl::unexpected(frame_problem(index, read.error()));
  return Bytes(read->resource.begin(), read->resource.end());
}

Problems QpkReader::table_problems() const {
  return archive::table_problems(header_, groups_, entries_, file_length_);
}

Problems QpkReader::frame_problems() const {
  Problems problems;
  check_frames(problems);
  return problems;
}

Problems QpkReader::validate() const { return verify().problems; }

QpkVerification QpkReader::verify(const std::function<void()>& entry_checked) const {
  // checksummed stays empty when the tables have problems, which tells "frames not checked" apart
  // from "no frame carried a checksum".
  QpkVerification verification{table_problems(), std::nullopt};
  if (verification.problems.empty()) verification.checksummed = check_frames(verification.problems, entry_checked);
  return verification;
}

Problem QpkReader::frame_problem(std::size_t index, const DatError& error) const {
  const auto* corruption = error.as<DatError::Corruption>();
  return Problem{"frame", ProblemEntry{index, entry_name(entries_[index])},
                 corruption ? corruption->description : error.message()};
}

// Only called on tables without problems: every entry lies inside the file. An entry stored as
// is has nothing to decode: its stored bytes are the resource.
std::uint64_t QpkReader::check_frames(Problems& problems, const std::function<void()>& entry_checked) const {
  std::vector<std::size_t> indices;
  std::vector<const QpkEntry*> frames;
  // Only compressed entries are queued for decoding. Entries stored as is count as checked at
  // once, so the callback also fires for them.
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
  // k indexes frames and indices together, so a failed frame is reported under its position in the
  // entry table.
  StoredBytesBatch().for_each(*source_, frames, [&](std::size_t k, DatResult<ByteView> stored) {
    auto resource = stored.and_then([&](ByteView frame) {
      // The count is taken before decoding, so a frame that carries a checksum counts even when
      // decoding it then fails.
      if (carries_checksum(frame)) ++checksummed;
      return decoder.resource(*frames[k], frame);
    });
    if (!resource) problems.push_back(frame_problem(indices[k], resource.error()));
    if (entry_checked) entry_checked();
    return true;
  });
  return checksummed;
}

}  // namespace velmora_dat::archive
