#include "velmora/dat/archive.hpp"

namespace velmora_dat::archive {

ZstdCCtxPtr make_compression_context() { return ZstdCCtxPtr(ZSTD_createCCtx()); }

tl::expected<Bytes, std::string> compress_frame(ZSTD_CCtx* ctx, ByteView data) {
  // Resetting the parameters too makes the frame depend on nothing but `data`, whatever the
  // context was used for before.
  std::size_t status = ZSTD_CCtx_reset(ctx, ZSTD_reset_session_and_parameters);
  if (!ZSTD_isError(status)) status = ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, kCompressionLevel);
  if (!ZSTD_isError(status)) status = ZSTD_compressBound(data.size());
  if (ZSTD_isError(status)) return tl::unexpected(std::string(ZSTD_getErrorName(status)));

  Bytes frame(status);
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  ZSTD_outBuffer out{frame.data(), frame.size(), 0};
  // One end-of-stream call with the whole input: zstd pledges the input size, so the frame
  // records its content size, exactly as a one-shot compression would.
  status = ZSTD_compressStream2(ctx, &out, &in, ZSTD_e_end);
  if (ZSTD_isError(status)) return tl::unexpected(std::string(ZSTD_getErrorName(status)));
  if (status != 0) return tl::unexpected(std::string("frame larger than its compression bound"));
  frame.resize(out.pos);
  return frame;
}

StoredPayload StoredPayload::prepare(ZSTD_CCtx* ctx, Bytes data) {
  auto frame = compress_frame(ctx, data);
  return choose(std::move(data), std::move(frame));
}

StoredPayload StoredPayload::choose(Bytes data, tl::expected<Bytes, std::string> frame) {
  StoredPayload payload;
  payload.size_ = data.size();
  if (!frame) {
    payload.compression_error_ = std::move(frame.error());
  } else if (frame->size() < data.size()) {
    payload.bytes_ = std::move(*frame);
    payload.compressed_ = true;
    return payload;
  }
  payload.bytes_ = std::move(data);
  return payload;
}

}  // namespace velmora_dat::archive
