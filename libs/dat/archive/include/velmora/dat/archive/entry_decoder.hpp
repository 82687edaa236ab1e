// The one way an entry's bytes are read: stored bytes in batches (StoredBytesBatch), and each
// entry's resource out of them (EntryDecoder). QpkReader, QpkLookup, `qpk verify`, `qpk diff`,
// `qpk extract` and `dat2qpk --reuse` all read through these two.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "velmora/dat/archive/byte_source.hpp"
#include "velmora/dat/archive/reader.hpp"

namespace velmora_dat::archive {

// A buffer that only grows and is never zero-filled: entries are read or decompressed into one
// of these instead of fresh memory, which would cost an allocation, a fill and page faults per
// entry. It grows to the largest entry read, whose size the file bounds.
class Scratch {
 public:
  // `size` bytes, the first `keep` of them as they were.
  std::span<std::uint8_t> take(std::size_t size, std::size_t keep = 0);

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
};

// Reads the stored bytes of many entries of one archive with few large reads: entries that lie
// close together in the file share one read.
class StoredBytesBatch {
 public:
  // Batches of about this many stored bytes and entries keep a reader's memory at a few MB
  // whatever the archive holds (one larger entry makes a batch of its own).
  static constexpr std::uint64_t kBatchBytes = 8 << 20;
  static constexpr std::size_t kBatchEntries = 2048;

  // The stored bytes of each entry, in the order given; valid until the next call. An entry
  // whose bytes lie outside the source fails the batch with corruption that carries only the
  // reason.
  [[nodiscard]] DatResult<std::vector<ByteView>> read(const ByteSource& source,
                                                      std::span<const QpkEntry* const> entries);
  // One entry's stored bytes, a batch of one.
  [[nodiscard]] DatResult<ByteView> read(const ByteSource& source, const QpkEntry& entry);
  // Reads the stored bytes of `entries` a batch at a time and hands each entry's, in the order
  // given, to `use` with its position in `entries`: the bytes, valid during the call, or why they
  // cannot be read (a batch that fails is read again entry by entry, so each failure is its
  // own). Stops when `use` returns false.
  using Use = std::function<bool(std::size_t, DatResult<ByteView>)>;
  void for_each(const ByteSource& source, std::span<const QpkEntry* const> entries, const Use& use);

 private:
  struct Span {
    std::uint64_t start, end;
    std::size_t at;  // where its bytes go in the buffer
  };
  std::size_t plan(std::span<const QpkEntry* const> entries);
  DatResult<void> fill(const ByteSource& source, const Span& span);

  std::vector<Span> spans_;
  std::vector<std::size_t> span_of_;
  Scratch buffer_;
};

// Turns an entry's stored bytes into its resource, with one zstd context and one buffer reused
// from entry to entry. One per thread: for_this_thread().
class EntryDecoder {
 public:
  EntryDecoder();
  static EntryDecoder& for_this_thread();

  // The resource `stored` holds for `entry`: `stored` itself for an entry stored as is, else its
  // frame checked and decompressed into this decoder's buffer, valid until the next call.
  // Corruption carries only the reason.
  [[nodiscard]] DatResult<ByteView> resource(const QpkEntry& entry, ByteView stored);
  // The entry's stored bytes read from `source` and turned into its resource; both views stay
  // valid until the next read. Corruption carries only the reason.
  struct Read {
    ByteView stored, resource;
  };
  [[nodiscard]] DatResult<Read> read(const ByteSource& source, const QpkEntry& entry);

 private:
  ZstdDCtxPtr context_;
  Scratch decoded_;
  StoredBytesBatch stored_;
};

// `error` with the entry named in its reason, as readers report a damaged entry.
DatError name_entry(const QpkEntry& entry, DatError error);
// The entry's resource in a buffer of its own, read through this thread's decoder; corruption
// names the entry.
[[nodiscard]] DatResult<Bytes> read_resource(const ByteSource& source, const QpkEntry& entry);

}  // namespace velmora_dat::archive
