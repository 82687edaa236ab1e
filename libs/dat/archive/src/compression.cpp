#include "velmora/dat/archive/writer.hpp"

namespace velmora_dat::archive {

ZstdCCtxPtr make_compression_context() { return ZstdCCtxPtr(ZSTD_createCCtx()); }

namespace {

// Compresses `data` into `out` (at least its compression bound long) and returns the frame's
// length, or zstd's error name.
[[nodiscard]] tl::expected<std::size_t, CompressionFailure> compress_into(ZSTD_CCtx* ctx, ByteView data, std::span<std::uint8_t> out,
                                                    FrameOptions options) {
  // Resetting the parameters too makes the frame depend on nothing but `data` and `options`,
  // whatever the context was used for before. The checksum flag is set only when asked for, so
  // frames without it stay exactly the default ones.
  std::size_t status = ZSTD_CCtx_reset(ctx, ZSTD_reset_session_and_parameters);
  if (!ZSTD_isError(status)) status = ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, options.level);
  if (!ZSTD_isError(status) && options.checksum) status = ZSTD_CCtx_setParameter(ctx, ZSTD_c_checksumFlag, 1);
  if (ZSTD_isError(status)) return tl::unexpected(CompressionFailure{ZSTD_getErrorName(status)});
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  ZSTD_outBuffer frame{out.data(), out.size(), 0};
  // One end-of-stream call with the whole input: zstd pledges the input size, so the frame
  // records its content size, exactly as a one-shot compression would.
  status = ZSTD_compressStream2(ctx, &frame, &in, ZSTD_e_end);
  if (ZSTD_isError(status)) return tl::unexpected(CompressionFailure{ZSTD_getErrorName(status)});
  if (status != 0) return tl::unexpected(CompressionFailure{"frame larger than its compression bound"});
  return frame.pos;
}

[[nodiscard]] tl::expected<std::size_t, CompressionFailure> compression_bound(ByteView data) {
  const std::size_t bound = ZSTD_compressBound(data.size());
  if (ZSTD_isError(bound)) return tl::unexpected(CompressionFailure{ZSTD_getErrorName(bound)});
  return bound;
}

}  // namespace

[[nodiscard]] FrameResult compress_frame(ZSTD_CCtx* ctx, ByteView data, FrameOptions options) {
  auto bound = compression_bound(data);
  if (!bound) return tl::unexpected(std::move(bound.error()));
  Bytes frame(*bound);
  auto length = compress_into(ctx, data, frame, options);
  if (!length) return tl::unexpected(std::move(length.error()));
  frame.resize(*length);
  return frame;
}

[[nodiscard]] FrameResult compress_frame(ZSTD_CCtx* ctx, ByteView data, Bytes& scratch,
                                               FrameOptions options) {
  auto bound = compression_bound(data);
  if (!bound) return tl::unexpected(std::move(bound.error()));
  if (*bound > kMaxScratchSize) return compress_frame(ctx, data, options);
  if (scratch.size() < *bound) scratch.resize(*bound);
  auto length = compress_into(ctx, data, scratch, options);
  if (!length) return tl::unexpected(std::move(length.error()));
  return Bytes(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(*length));
}

StoredPayload StoredPayload::prepare(ZSTD_CCtx* ctx, Bytes data, FrameOptions options) {
  auto frame = compress_frame(ctx, data, options);
  return choose(std::move(data), std::move(frame), options);
}

StoredPayload StoredPayload::choose(Bytes data, FrameResult frame, FrameOptions options) {
  StoredPayload payload = frame_if_kept(std::move(frame), data.size(), options);
  if (!payload.compressed_) payload.bytes_ = std::move(data);
  return payload;
}

StoredPayload StoredPayload::choose(ByteView data, FrameResult frame, FrameOptions options) {
  StoredPayload payload = frame_if_kept(std::move(frame), data.size(), options);
  if (!payload.compressed_) payload.bytes_.assign(data.begin(), data.end());
  return payload;
}

StoredPayload StoredPayload::as_is(Bytes data) {
  StoredPayload payload;
  payload.size_ = data.size();
  payload.bytes_ = std::move(data);
  return payload;
}

// A checksummed frame is kept whatever its length: stored as is, the data would carry no
// checksum, and its damage could go unnoticed.
StoredPayload StoredPayload::frame_if_kept(FrameResult frame, std::uint64_t size,
                                           FrameOptions options) {
  StoredPayload payload;
  payload.size_ = size;
  if (!frame) {
    payload.compression_error_ = std::move(frame.error().reason);
  } else if (options.checksum || frame->size() < size) {
    payload.bytes_ = std::move(*frame);
    payload.compressed_ = true;
  }
  return payload;
}

}  // namespace velmora_dat::archive
