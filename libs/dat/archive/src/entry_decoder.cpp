// ZSTD_decompressBound is in zstd's experimental section; libzstd exports it.
#define ZSTD_STATIC_LINKING_ONLY

#include "velmora/dat/archive/entry_decoder.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

#include <fmt/format.h>

#include "source_reads.hpp"

namespace velmora_dat::archive {

using detail::corrupt;

namespace {

// Entries closer than this in the file are read with one read: the bytes between them cost
// less than another system call, and stay bounded per entry.
constexpr std::uint64_t kMergeGap = 4096;

// Why `frame` cannot be one entry's frame of `size` bytes, checked before any output is sized.
DatResult<void> check_entry_frame(ByteView frame, std::uint64_t size) {
  if (frame.size() < 4 || ByteCursor(frame).read_u32() != ZSTD_MAGICNUMBER)
    return tl::unexpected(corrupt("stored bytes are not a zstd frame"));
  const std::size_t frame_size = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
  if (ZSTD_isError(frame_size))
    return tl::unexpected(corrupt(fmt::format("damaged zstd frame: {}", ZSTD_getErrorName(frame_size))));
  if (frame_size != frame.size())
    return tl::unexpected(
        corrupt(fmt::format("zstd frame covers {} of its {} stored bytes", frame_size, frame.size())));
  const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != size)
    return tl::unexpected(corrupt(fmt::format("zstd frame holds {} bytes, the entry {}", declared, size)));
  const unsigned long long bound = ZSTD_decompressBound(frame.data(), frame.size());
  if (bound < size)
    return tl::unexpected(corrupt(fmt::format("zstd frame holds at most {} bytes, the entry {}", bound, size)));
  return {};
}

// Decompresses a checked frame into `out`, which must hold at least one byte (zstd wants a real
// buffer even for nothing); `size` of them are the entry's.
DatResult<void> decompress_checked(ZSTD_DCtx* dctx, ByteView frame, std::uint8_t* out, std::size_t size) {
  const std::size_t got = ZSTD_decompressDCtx(dctx, out, size, frame.data(), frame.size());
  if (ZSTD_isError(got))
    return tl::unexpected(
        corrupt(fmt::format("zstd frame does not decompress to {} bytes: {}", size, ZSTD_getErrorName(got))));
  if (got != size)
    return tl::unexpected(corrupt(fmt::format("zstd frame decompresses to {} bytes, the entry {}", got, size)));
  return {};
}

}  // namespace

bool carries_checksum(ByteView frame) {
  ZSTD_frameHeader header;
  return ZSTD_getFrameHeader(&header, frame.data(), frame.size()) == 0 && header.frameType == ZSTD_frame &&
         header.checksumFlag != 0;
}

// The output buffer is sized only after the frame has shown it can fill it.
DatResult<Bytes> decompress_entry_frame(ZSTD_DCtx* dctx, ByteView frame, std::uint32_t size) {
  if (auto checked = check_entry_frame(frame, size); !checked) return tl::unexpected(checked.error());
  Bytes out(std::max<std::size_t>(size, 1));
  if (auto done = decompress_checked(dctx, frame, out.data(), size); !done) return tl::unexpected(done.error());
  out.resize(size);
  return out;
}

DatResult<void> decompress_entry_frame(ZSTD_DCtx* dctx, ByteView frame, std::span<std::uint8_t> out) {
  if (auto checked = check_entry_frame(frame, out.size()); !checked) return checked;
  std::uint8_t none = 0;
  return decompress_checked(dctx, frame, out.empty() ? &none : out.data(), out.size());
}

std::span<std::uint8_t> Scratch::take(std::size_t size, std::size_t keep) {
  if (size > capacity_) {
    // Doubling keeps a buffer filled piece by piece from copying more than twice its length.
    const std::size_t capacity = std::max(size, keep == 0 ? size : capacity_ * 2);
    auto data = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    if (keep > 0) std::memcpy(data.get(), data_.get(), keep);
    data_ = std::move(data);
    capacity_ = capacity;
  }
  return {data_.get(), size};
}

// Spans are laid out in the buffer by file offset; the bytes between merged entries are read too.
std::size_t StoredBytesBatch::plan(std::span<const QpkEntry* const> entries) {
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return entries[a]->offset < entries[b]->offset; });
  spans_.clear();
  span_of_.assign(entries.size(), 0);
  for (std::size_t k : order) {
    const QpkEntry& e = *entries[k];
    if (spans_.empty() || e.offset > spans_.back().end + kMergeGap) spans_.push_back({e.offset, e.offset, 0});
    spans_.back().end = std::max(spans_.back().end, e.offset + e.stored_size);
    span_of_[k] = spans_.size() - 1;
  }
  std::size_t total = 0;
  for (Span& span : spans_) {
    span.at = total;
    total += span.end - span.start;
  }
  return total;
}

// A remote source's length is only what the server claims, so the buffer grows as the bytes
// arrive, a piece at a time, instead of being sized from the claim.
DatResult<void> StoredBytesBatch::fill(const ByteSource& source, const Span& span) {
  const std::uint64_t length = span.end - span.start;
  for (std::uint64_t done = 0; done < length;) {
    const auto piece = static_cast<std::size_t>(std::min(detail::kReadPiece, length - done));
    const std::span<std::uint8_t> buffer = buffer_.take(span.at + done + piece, span.at + done);
    if (auto read = source.read(span.start + done, buffer.subspan(span.at + done)); !read) return read;
    done += piece;
  }
  return {};
}

// Every entry is checked to lie inside the source first: no sum below overflows.
DatResult<std::vector<ByteView>> StoredBytesBatch::read(const ByteSource& source,
                                                        std::span<const QpkEntry* const> entries) {
  for (const QpkEntry* e : entries)
    if (auto problem = stored_bytes_problem(source.size(), *e)) return tl::unexpected(corrupt(*problem));
  const std::size_t total = plan(entries);
  for (const Span& span : spans_)
    if (auto done = fill(source, span); !done) return tl::unexpected(done.error());
  const std::uint8_t* base = buffer_.take(total, total).data();
  std::vector<ByteView> views;
  views.reserve(entries.size());
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const Span& span = spans_[span_of_[k]];
    views.emplace_back(base + span.at + (entries[k]->offset - span.start), entries[k]->stored_size);
  }
  return views;
}

DatResult<ByteView> StoredBytesBatch::read(const ByteSource& source, const QpkEntry& entry) {
  const QpkEntry* one[] = {&entry};
  auto views = read(source, one);
  if (!views) return tl::unexpected(views.error());
  return views->front();
}

void StoredBytesBatch::for_each(const ByteSource& source, std::span<const QpkEntry* const> entries, const Use& use) {
  for (std::size_t first = 0; first < entries.size();) {
    std::size_t end = first;
    std::uint64_t bytes = 0;
    for (; end < entries.size() && end - first < kBatchEntries; ++end) {
      if (end > first && bytes + entries[end]->stored_size > kBatchBytes) break;
      bytes += entries[end]->stored_size;
    }
    const std::span<const QpkEntry* const> batch = entries.subspan(first, end - first);
    auto views = read(source, batch);
    for (std::size_t k = 0; k < batch.size(); ++k)
      if (!use(first + k, views ? DatResult<ByteView>((*views)[k]) : read(source, *batch[k]))) return;
    first = end;
  }
}

EntryDecoder::EntryDecoder() : context_(ZSTD_createDCtx()) {}

EntryDecoder& EntryDecoder::for_this_thread() {
  thread_local EntryDecoder decoder;
  return decoder;
}

DatResult<ByteView> EntryDecoder::resource(const QpkEntry& entry, ByteView stored) {
  if (!entry.compressed()) return stored;
  if (!context_) return tl::unexpected(DatError::Other{"cannot allocate a zstd decompression context"});
  if (auto checked = check_entry_frame(stored, entry.size); !checked) return tl::unexpected(checked.error());
  const std::span<std::uint8_t> out = decoded_.take(std::max<std::size_t>(entry.size, 1));
  if (auto done = decompress_checked(context_.get(), stored, out.data(), entry.size); !done)
    return tl::unexpected(done.error());
  return ByteView(out.data(), entry.size);
}

DatResult<EntryDecoder::Read> EntryDecoder::read(const ByteSource& source, const QpkEntry& entry) {
  auto stored = stored_.read(source, entry);
  if (!stored) return tl::unexpected(stored.error());
  auto resource_bytes = resource(entry, *stored);
  if (!resource_bytes) return tl::unexpected(resource_bytes.error());
  return Read{*stored, *resource_bytes};
}

DatError name_entry(const QpkEntry& entry, DatError error) {
  if (const auto* corruption = error.as<DatError::Corruption>())
    return corrupt(fmt::format("entry {}: {}", entry_name(entry), corruption->description));
  return error;
}

DatResult<Bytes> read_resource(const ByteSource& source, const QpkEntry& entry) {
  auto read = EntryDecoder::for_this_thread().read(source, entry);
  if (!read) return tl::unexpected(name_entry(entry, std::move(read.error())));
  return Bytes(read->resource.begin(), read->resource.end());
}

}  // namespace velmora_dat::archive
