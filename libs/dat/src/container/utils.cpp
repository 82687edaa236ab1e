/*
 * Encodes and decodes an unsigned integer of up to 30 bits in one, two or four bytes, where the
 * top two bits of the first byte give the length. It also handles vectors of u32 values that are
 * prefixed by such a count. The writer rejects values of 0x40000000 or more, so every value it
 * writes can be read back.
 */
#include "velmora/dat/utils.hpp"

#include <algorithm>

namespace velmora_dat::utils {

using velmora_common::binary::BinaryError;

namespace {
constexpr std::uint32_t kCompressedLimit = 0x40000000;
}

std::uint32_t read_compressed_u32(ByteCursor& cursor) {
  const std::uint32_t first = cursor.read_u8();
  // A clear top bit means one byte holding 0 to 0x7F.
  if (first < 0x80) return first;
  const std::uint32_t second = cursor.read_u8();
  // A first byte of 10xxxxxx uses two bytes and keeps 14 bits; for example, 0x81 0x2C gives (0x01
  // << 8) | 0x2C = 300.
  if ((first & 0x40) == 0) return ((first & 0x3F) << 8) | second;
  const std::uint32_t low = cursor.read_u16();
  // A first byte of 11xxxxxx takes its six bits as bits 24 to 29, the second byte as bits 16 to
  // 23, and the u16 that follows as the low half.
  return ((first & 0x3F) << 24) | (second << 16) | low;
}

void write_compressed_u32(OutputBuffer& out, std::uint32_t value) {
  if (value >= kCompressedLimit) {
    throw BinaryError::custom(out.position(), "u32 value too large for compressed format (>30 bits)");
  }
  if (value < 0x80) {
    out.write_u8(static_cast<std::uint8_t>(value));
  } else if (value <= 0x3FFF) {
    out.write_u8(static_cast<std::uint8_t>((value >> 8) | 0x80));
    out.write_u8(static_cast<std::uint8_t>(value & 0xFF));
  } else {
    // For example, 0x12345 is written as 0xC0, 0x01, then the u16 0x2345.
    out.write_u8(static_cast<std::uint8_t>((value >> 24) | 0xC0));
    out.write_u8(static_cast<std::uint8_t>((value >> 16) & 0xFF));
    out.write_u16(static_cast<std::uint16_t>(value & 0xFFFF));
  }
}

std::vector<std::uint32_t> read_smart_vec(ByteCursor& cursor) {
  const std::uint32_t count = read_compressed_u32(cursor);
  std::vector<std::uint32_t> values;
  // reservable caps the reservation, so a huge stored count does not allocate far beyond the
  // input, while the loop still reads count values.
  values.reserve(cursor.reservable(count, sizeof(std::uint32_t)));
  for (std::uint32_t i = 0; i < count; ++i) values.push_back(cursor.read_u32());
  return values;
}

void write_smart_vec(OutputBuffer& out, const std::vector<std::uint32_t>& values) {
  // Any length past the limit is rejected by the count writer; clamp so no cast can wrap first.
  write_compressed_u32(out, static_cast<std::uint32_t>(std::min<std::size_t>(values.size(), kCompressedLimit)));
  for (std::uint32_t v : values) out.write_u32(v);
}

}  // namespace velmora_dat::utils
