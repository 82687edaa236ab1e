#include "payload.hpp"

#include <exception>
#include <string>

namespace velmora_tools::dat2qpk {

using velmora_dat::archive::StoredPayload;

namespace {

// One context and one frame buffer per thread, kept for the thread's life: creating a context
// costs far more than compressing a small entry, and the pool's threads outlive every batch.
struct ThreadCompressor {
  velmora_dat::archive::ZstdCCtxPtr context = velmora_dat::archive::make_compression_context();
  velmora_common::binary::Bytes scratch;

  [[nodiscard]] velmora_dat::archive::FrameResult frame_of(velmora_common::binary::ByteView data,
                                                                    velmora_dat::archive::FrameOptions options) {
    if (!context) return tl::unexpected(velmora_dat::archive::CompressionFailure{"cannot allocate a zstd compression context"});
    return velmora_dat::archive::compress_frame(context.get(), data, scratch, options);
  }
};

[[nodiscard]] velmora_dat::archive::FrameResult frame_on_this_thread(
    velmora_common::binary::ByteView data, velmora_dat::archive::FrameOptions options) noexcept {
  try {
    thread_local ThreadCompressor compressor;
    return compressor.frame_of(data, options);
  } catch (const std::exception& e) {
    return tl::unexpected(velmora_dat::archive::CompressionFailure{e.what()});
  }
}

}  // namespace

StoredPayload PayloadCompressor::prepare(velmora_common::binary::Bytes data) noexcept {
  auto frame = frame_on_this_thread(data, options_);
  return StoredPayload::choose(std::move(data), std::move(frame), options_);
}

StoredPayload PayloadCompressor::prepare(velmora_common::binary::ByteView data) {
  return StoredPayload::choose(data, frame_on_this_thread(data, options_), options_);
}

}  // namespace velmora_tools::dat2qpk
