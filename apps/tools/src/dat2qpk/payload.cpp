#include "payload.hpp"

#include <exception>
#include <string>

namespace velmora_tools::dat2qpk {

using velmora_dat::archive::StoredPayload;

namespace {

tl::expected<velmora_common::binary::Bytes, std::string> frame_of(ZSTD_CCtx* context,
                                                                  const velmora_common::binary::Bytes& data) {
  if (context == nullptr) return tl::unexpected(std::string("cannot allocate a zstd compression context"));
  return velmora_dat::archive::compress_frame(context, data);
}

// One context per thread, kept for the thread's life: creating one costs far more than
// compressing a small entry, and the pool's threads outlive every batch.
ZSTD_CCtx* thread_context() {
  thread_local const velmora_dat::archive::ZstdCCtxPtr context = velmora_dat::archive::make_compression_context();
  return context.get();
}

}  // namespace

StoredPayload PayloadCompressor::prepare(velmora_common::binary::Bytes data) noexcept {
  tl::expected<velmora_common::binary::Bytes, std::string> frame;
  try {
    frame = frame_of(thread_context(), data);
  } catch (const std::exception& e) {
    frame = tl::unexpected(std::string(e.what()));
  }
  return StoredPayload::choose(std::move(data), std::move(frame));
}

}  // namespace velmora_tools::dat2qpk
