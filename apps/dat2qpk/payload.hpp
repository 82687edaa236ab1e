// Compression of entries on the worker threads. The writer appends entries one at a time on
// the main thread; compressing there would leave every other core idle. A zstd frame depends
// only on the bytes compressed, so preparing payloads on the workers gives the same archive.
#pragma once

#include "velmora/dat/archive/writer.hpp"

namespace velmora_tools::dat2qpk {

class PayloadCompressor {
 public:
  explicit PayloadCompressor(velmora_dat::archive::FrameOptions options = {}) : options_(options) {}

  // The bytes to store for `data`: its frame when that is smaller (with checksums, always),
  // else `data`. A compression
  // failure is kept in the payload for the writer to log; it never throws.
  velmora_dat::archive::StoredPayload prepare(velmora_common::binary::Bytes data) noexcept;
  // The same for bytes the caller keeps: they are copied only when stored as they are, and
  // that copy throws when memory runs out.
  velmora_dat::archive::StoredPayload prepare(velmora_common::binary::ByteView data);

 private:
  velmora_dat::archive::FrameOptions options_;
};

}  // namespace velmora_tools::dat2qpk
