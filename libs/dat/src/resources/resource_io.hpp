// Helpers shared by the resource codecs in this folder.
#pragma once

#include <cstdint>
#include <vector>

#include <tl/expected.hpp>

#include "velmora/common/binary.hpp"

namespace velmora_dat::resources {

using velmora_common::binary::BinaryError;
using velmora_common::binary::ByteCursor;
using velmora_common::binary::Bytes;
using velmora_common::binary::ByteView;
using velmora_common::binary::OutputBuffer;

// Decodes a T from the first byte of `bytes`, turning a parse failure into a value.
template <class T>
tl::expected<T, BinaryError> decode(ByteView bytes) {
  try {
    ByteCursor cursor(bytes);
    return T::read(cursor);
  } catch (BinaryError& e) {
    return tl::make_unexpected(std::move(e));
  }
}

// Encodes a T into a new buffer, turning a write failure into a value.
template <class T>
tl::expected<Bytes, BinaryError> encode(const T& value) {
  try {
    OutputBuffer out;
    value.write(out);
    return std::move(out).take();
  } catch (BinaryError& e) {
    return tl::make_unexpected(std::move(e));
  }
}

// `count` u16 values; the reservation is capped by what the input can still hold.
inline std::vector<std::uint16_t> read_u16_list(ByteCursor& c, std::uint32_t count) {
  std::vector<std::uint16_t> values;
  values.reserve(c.reservable(count, 2));
  for (std::uint32_t i = 0; i < count; ++i) values.push_back(c.read_u16());
  return values;
}

inline void write_u16_list(OutputBuffer& out, const std::vector<std::uint16_t>& values) {
  for (std::uint16_t v : values) out.write_u16(v);
}

}  // namespace velmora_dat::resources
