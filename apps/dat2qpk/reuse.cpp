#include "reuse.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "velmora/common/binary.hpp"
#include "velmora/dat/archive/entry_decoder.hpp"
#include "velmora/common/utf8_path.hpp"

namespace velmora_tools::dat2qpk {

namespace {

using velmora_cli::Error;
using velmora_cli::fail;
using velmora_common::binary::ByteView;
using velmora_common::binary::Bytes;
using velmora_dat::archive::EntryDecoder;
using velmora_dat::archive::QpkEntry;
using velmora_dat::archive::entry_name;
using velmora_dat::archive::StoredPayload;

// zstd picks its parameters for a level by the size of what it compresses, in these classes: a
// frame can match at one size and differ at another, so each class is sampled.
constexpr std::array<std::uint64_t, 3> kSizeClassBounds{16 * 1024, 128 * 1024, 256 * 1024};
constexpr std::size_t kSizeClasses = kSizeClassBounds.size() + 1;
// Unchanged entries compressed again per class, and how many present entries are looked at in
// a class to find them: a heavily patched DAT may have few unchanged ones.
constexpr std::size_t kSamplesPerClass = 2, kLooksPerClass = 8;

std::size_t size_class(std::uint64_t size) {
  return static_cast<std::size_t>(std::lower_bound(kSizeClassBounds.begin(), kSizeClassBounds.end(), size) -
                                  kSizeClassBounds.begin());
}

std::string quoted(const std::filesystem::path& path) {
  return velmora_common::binary::debug_quote(velmora_common::utf8_of(path));
}

// OLD's compressed entries by size class, the most telling first: the largest below the
// class's bound, and above the last bound the smallest, which are quickest to compress again.
std::array<std::vector<const QpkEntry*>, kSizeClasses> sample_candidates(const std::vector<QpkEntry>& entries) {
  std::array<std::vector<const QpkEntry*>, kSizeClasses> classes;
  for (const QpkEntry& entry : entries)
    if (entry.compressed()) classes[size_class(entry.size)].push_back(&entry);
  for (std::size_t c = 0; c < kSizeClasses; ++c) {
    const bool largest_first = c + 1 < kSizeClasses;
    std::stable_sort(classes[c].begin(), classes[c].end(), [&](const QpkEntry* a, const QpkEntry* b) {
      return largest_first ? a->size > b->size : a->size < b->size;
    });
  }
  return classes;
}

}  // namespace

ReuseSource::ReuseSource(std::filesystem::path old, velmora_dat::archive::FrameOptions frame)
    : path_(std::move(old)), frame_(frame), compressor_(frame) {
  auto reader = velmora_dat::archive::QpkReader::open(velmora_common::utf8_of(path_));
  if (!reader) {
    unopened_ = Error(fmt::format("cannot reuse {}: {}; every entry is compressed afresh", quoted(path_),
                                  reader.error().message()));
    return;
  }
  reader_ = std::move(*reader);
}

velmora_cli::Result<void> ReuseSource::check_frames(const CurrentBytes& current) {
  if (!reader_) return tl::unexpected(*unopened_);
  std::size_t confirmed = 0;
  for (const std::vector<const QpkEntry*>& candidates : sample_candidates(reader_->entries())) {
    std::size_t same = 0, looked = 0;
    for (const QpkEntry* entry : candidates) {
      if (same == kSamplesPerClass || looked == kLooksPerClass) break;
      const FrameCheck check = check_one(*entry, current);
      if (check == FrameCheck::Different)
        return fail(fmt::format(
            "{} was compressed otherwise than this run compresses (its frame of {} differs from this run's); "
            "every entry is compressed afresh",
            quoted(path_), entry_name(*entry)));
      if (check == FrameCheck::Same) ++same;
      ++looked;
    }
    confirmed += same;
  }
  copying_ = confirmed > 0;
  return {};
}

// Same: unchanged, and compressed again to the very frame OLD stores. Changed covers what says
// nothing about the frames: an entry the inputs no longer have, whose bytes changed, or that is
// damaged in OLD.
ReuseSource::FrameCheck ReuseSource::check_one(const QpkEntry& entry, const CurrentBytes& current) {
  const std::optional<Bytes> now = current(entry.ns.label(), entry.id);
  if (!now || now->size() != entry.size) return FrameCheck::Changed;
  const std::optional<Stored> stored = read_entry(entry);
  if (!stored || !std::ranges::equal(stored->resource, *now)) return FrameCheck::Changed;
  const StoredPayload fresh = compressor_.prepare(ByteView(*now));
  return fresh.compressed() && std::ranges::equal(fresh.bytes(), stored->bytes) ? FrameCheck::Same
                                                                                : FrameCheck::Different;
}

std::optional<ReuseSource::Stored> ReuseSource::read_entry(const QpkEntry& entry) {
  auto read = EntryDecoder::for_this_thread().read(reader_->source(), entry);
  if (!read) {
    note_damage(entry, read.error().message());
    return std::nullopt;
  }
  return Stored{read->stored, read->resource};
}

std::optional<StoredPayload> ReuseSource::payload_for(std::string_view ns, std::uint32_t id, ByteView data) noexcept {
  if (!copying_) return std::nullopt;
  try {
    const QpkEntry* entry = reader_->find(ns, id);
    // Sizes first: a changed entry mostly changes its size, and that costs no read. With
    // checksums every entry is a frame, so one OLD stored as is cannot serve.
    if (entry == nullptr || entry->size != data.size() || (frame_.checksum && !entry->compressed()))
      return std::nullopt;
    const std::optional<Stored> stored = read_entry(*entry);
    if (!stored || !std::ranges::equal(stored->resource, data)) return std::nullopt;
    std::optional<StoredPayload> payload = as_this_run_stores(*entry, stored->bytes, data);
    if (payload) reused_.fetch_add(1, std::memory_order_relaxed);
    return payload;
  } catch (const std::exception&) {
    // Running out of memory here costs nothing but the copy: compressing afresh gives the same
    // archive, and a failure there is the run's to report. So it is no error.
    return std::nullopt;
  }
}

// OLD's frame was made at this run's level from these very bytes (check_frames saw to it), so it
// is what compressing them again gives, provided it carries a checksum exactly when this run's
// frames do; the choice between it and the data is then the one a fresh compression makes. An
// entry OLD stored as is had no shorter frame at this level, nor has it now.
std::optional<StoredPayload> ReuseSource::as_this_run_stores(const QpkEntry& entry, ByteView stored,
                                                             ByteView data) const {
  if (!entry.compressed()) return StoredPayload::as_is(Bytes(stored.begin(), stored.end()));
  if (velmora_dat::archive::carries_checksum(stored) != frame_.checksum) return std::nullopt;
  StoredPayload payload = StoredPayload::choose(data, Bytes(stored.begin(), stored.end()), frame_);
  if (!payload.compressed()) return std::nullopt;
  return payload;
}

void ReuseSource::note_damage(const QpkEntry& entry, const std::string& reason) {
  if (damage_met_.exchange(true)) return;
  damage_ = Error(fmt::format("{} is damaged (entry {}: {}); what it cannot give is compressed afresh", quoted(path_),
                              entry_name(entry), reason));
}

std::optional<Error> ReuseSource::take_damage() { return std::exchange(damage_, std::nullopt); }

}  // namespace velmora_tools::dat2qpk
