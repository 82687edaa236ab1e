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

  tl::expected<velmora_common::binary::Bytes, std::string> frame_of(const velmora_common::binary::Bytes& data,
                                                                    int level) {
    if (!context) return tl::unexpected(std::string("cannot allocate a zstd compression context"));
    return velmora_dat::archive::compress_frame(context.get(), data, scratch, level);
  }
};

}  // namespace

StoredPayload PayloadCompressor::prepare(velmora_common::binary::Bytes data) noexcept {
  tl::expected<velmora_common::binary::Bytes, std::string> frame;
  try {
    thread_local ThreadCompressor compressor;
    frame = compressor.frame_of(data, level_);
  } catch (const std::exception& e) {
    frame = tl::unexpected(std::string(e.what()));
  }
  return StoredPayload::choose(std::move(data), std::move(frame));
}

}  // namespace velmora_tools::dat2qpk
