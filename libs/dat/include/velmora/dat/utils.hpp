// Encodings shared by the resource readers: the compressed u32 and the smart vector.
//
// Compressed u32: a value below 2^30 in 1, 2 or 4 bytes; the top two bits of the first byte
// select the form (0x: 1 byte, 10: 2 bytes big-endian, 11: 4 bytes with the upper half most
// significant byte first and the lower half as a little-endian u16). Writers always choose the
// shortest form; readers accept any form.
//
// Smart vector: a compressed u32 count n, then n little-endian u32 values.
#pragma once

#include <cstdint>
#include <vector>

#include "velmora/common/binary.hpp"

namespace velmora_dat::utils {

using velmora_common::binary::ByteCursor;
using velmora_common::binary::OutputBuffer;

std::uint32_t read_compressed_u32(ByteCursor& cursor);
// Throws BinaryError::custom at the output position for values of 2^30 or more, writing nothing.
void write_compressed_u32(OutputBuffer& out, std::uint32_t value);

std::vector<std::uint32_t> read_smart_vec(ByteCursor& cursor);
void write_smart_vec(OutputBuffer& out, const std::vector<std::uint32_t>& values);

}  // namespace velmora_dat::utils
