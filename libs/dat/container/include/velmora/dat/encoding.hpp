// Encodings that DAT resources use on top of plain little-endian records.
//
// Compressed u32: a value below 2^30 in 1, 2 or 4 bytes, the top two bits of the first byte
// selecting the form:
//   0xxxxxxx                 the byte itself (0 to 0x7F)
//   10xxxxxx b1              ((b0 & 0x3F) << 8) | b1 (0 to 0x3FFF)
//   11xxxxxx b1 b2 b3        ((b0 & 0x3F) << 24) | (b1 << 16) | (b2 | b3 << 8)
// so in the 4-byte form the upper half comes most significant byte first and the lower half as
// a little-endian u16. Writers pick the shortest form; readers accept any.
//
// Smart vector: a compressed-u32 count n, then n little-endian u32 values.
//
// LRS stream (a compressed stored file): a u32 declared size S, then groups of one flag byte and
// up to eight tokens, flag bits taken from 0x80 down. A clear bit is a literal byte; a set bit is
// a two-byte back-reference b0 b1 with distance D = b0 | (b1 & 0xF0) << 4 and length
// L = (b1 & 0x0F) + 2, copied byte by byte from the output so it may overlap itself. D = 0 ends
// the stream.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "velmora/common/binary.hpp"

namespace velmora_dat::utils {

using velmora_common::binary::ByteCursor;
using velmora_common::binary::Bytes;
using velmora_common::binary::ByteView;
using velmora_common::binary::OutputBuffer;

// The first value the compressed-u32 format cannot hold.
inline constexpr std::uint32_t kCompressedU32Limit = 0x40000000;

// Throws BinaryError (unexpected end) without moving the cursor when the input is too short.
std::uint32_t read_compressed_u32(ByteCursor& cursor);
// Throws BinaryError::custom at the output position, writing nothing, for values >= 2^30.
void write_compressed_u32(OutputBuffer& out, std::uint32_t value);

// Throws BinaryError (unexpected end) when fewer values follow than the count says.
std::vector<std::uint32_t> read_smart_vec(ByteCursor& cursor);
void write_smart_vec(OutputBuffer& out, std::span<const std::uint32_t> values);

// Never fails: a malformed stream yields the bytes produced before the fault, never more than
// the declared size. Input shorter than the 4-byte size prefix is returned unchanged.
Bytes decompress_lrs(ByteView data);

}  // namespace velmora_dat::utils
