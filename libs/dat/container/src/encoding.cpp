#include "velmora/dat/encoding.hpp"

#include <algorithm>

namespace velmora_dat::utils {

using velmora_common::binary::BinaryError;
using velmora_common::binary::read_record;

std::uint32_t read_compressed_u32(ByteCursor& cursor) {
  return read_record(cursor, [&]() -> std::uint32_t {
    const std::uint32_t b = cursor.read_u8();
    if (b < 0x80) return b;
    const std::uint32_t c = cursor.read_u8();
    if ((b & 0x40) == 0) return ((b & 0x3F) << 8) | c;
    const std::uint32_t low = cursor.read_u16();
    return ((b & 0x3F) << 24) | (c << 16) | low;
  });
}

void write_compressed_u32(OutputBuffer& out, std::uint32_t value) {
  if (value >= kCompressedU32Limit)
    throw BinaryError::custom(out.position(), "u32 value too large for compressed format (>30 bits)");
  if (value < 0x80) {
    out.write_u8(static_cast<std::uint8_t>(value));
  } else if (value <= 0x3FFF) {
    out.write_u8(static_cast<std::uint8_t>((value >> 8) | 0x80));
    out.write_u8(static_cast<std::uint8_t>(value & 0xFF));
  } else {
    out.write_u8(static_cast<std::uint8_t>((value >> 24) | 0xC0));
    out.write_u8(static_cast<std::uint8_t>((value >> 16) & 0xFF));
    out.write_u16(static_cast<std::uint16_t>(value & 0xFFFF));
  }
}

std::vector<std::uint32_t> read_smart_vec(ByteCursor& cursor) {
  return read_record(cursor, [&] {
    const std::uint32_t count = read_compressed_u32(cursor);
    std::vector<std::uint32_t> values;
    values.reserve(cursor.reservable(count, sizeof(std::uint32_t)));
    for (std::uint32_t i = 0; i < count; ++i) values.push_back(cursor.read_u32());
    return values;
  });
}

void write_smart_vec(OutputBuffer& out, std::span<const std::uint32_t> values) {
  if (values.size() >= kCompressedU32Limit)
    throw BinaryError::custom(out.position(), "u32 value too large for compressed format (>30 bits)");
  write_compressed_u32(out, static_cast<std::uint32_t>(values.size()));
  for (std::uint32_t v : values) out.write_u32(v);
}

namespace {

// The most output a token stream of `stream_bytes` bytes can produce: every back-reference
// costs at least two input bytes and yields at most 17, so 9 per input byte is never reached.
// Reserving by this instead of the declared size keeps a lying size prefix from asking for
// gigabytes.
std::size_t lrs_output_bound(std::uint32_t declared, std::size_t stream_bytes) {
  const std::uint64_t most = static_cast<std::uint64_t>(stream_bytes) * 9;
  return static_cast<std::size_t>(std::min<std::uint64_t>(declared, most));
}

// Writes into storage sized once to the output bound, through a plain index: a push_back per
// byte cost more than the decoding itself.
class LrsDecoder {
 public:
  LrsDecoder(ByteView data, std::uint32_t declared)
      : in_(data), out_(lrs_output_bound(declared, data.size() - 4)), limit_(out_.size()) {}

  Bytes run() && {
    while (pos_ < in_.size()) {
      if (mask_ == 0) {
        flags_ = in_[pos_++];
        mask_ = 0x80;
      }
      const bool keep_going = (flags_ & mask_) == 0 ? literal() : back_reference();
      if (!keep_going) break;
      mask_ >>= 1;
    }
    out_.resize(length_);
    return std::move(out_);
  }

 private:
  // The declared size, or the bound when that is smaller: a stream that short never gets there.
  bool full() const { return length_ >= limit_; }

  // A literal announced by the last flag byte with no byte behind it ends the stream.
  bool literal() {
    if (pos_ >= in_.size()) return false;
    out_[length_++] = in_[pos_++];
    return !full();
  }

  bool back_reference() {
    if (in_.size() - pos_ < 2) return false;
    const std::uint32_t b0 = in_[pos_];
    const std::uint32_t b1 = in_[pos_ + 1];
    const std::size_t distance = b0 | ((b1 & 0xF0) << 4);
    const std::size_t length = (b1 & 0x0F) + 2;
    // Nothing to copy from yet: a reference into an empty output ends the stream too.
    if (distance == 0 || length_ == 0) return false;
    pos_ += 2;
    std::uint8_t* out = out_.data();
    for (std::size_t k = 0; k < length && !full(); ++k) {
      out[length_] = out[length_ - std::min(length_, distance)];
      ++length_;
    }
    return !full();
  }

  ByteView in_;
  Bytes out_;
  std::size_t limit_;
  std::size_t length_ = 0;
  std::size_t pos_ = 4;
  std::uint8_t flags_ = 0;
  std::uint8_t mask_ = 0;
};

}  // namespace

Bytes decompress_lrs(ByteView data) {
  if (data.size() < 4) return Bytes(data.begin(), data.end());
  ByteCursor header(data);
  const std::uint32_t declared = header.read_u32();
  if (declared == 0) return {};
  return LrsDecoder(data, declared).run();
}

}  // namespace velmora_dat::utils
