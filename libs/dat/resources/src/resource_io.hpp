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

// Decodes a T with `read` (T::read unless given) from the first byte of `bytes`, turning a parse
// failure into a value.
template <class T>
[[nodiscard]] tl::expected<T, BinaryError> decode(ByteView bytes, T (*read)(ByteCursor&) = &T::read) {
  try {
    ByteCursor cursor(bytes);
    return read(cursor);
  } catch (BinaryError& e) {
    return tl::make_unexpected(std::move(e));
  }
}

// Encodes a T into a new buffer, turning a write failure into a value.
template <class T>
[[nodiscard]] tl::expected<Bytes, BinaryError> encode(const T& value) {
  try {
    OutputBuffer out;
    value.write(out);
    return std::move(out).take();
  } catch (BinaryError& e) {
    return tl::make_unexpected(std::move(e));
  }
}

// `count` records read by T::read, each at least min_size bytes on disk: the reservation never
// exceeds what the rest of the input could hold, so a corrupt count fails at the end of the data.
template <class T>
std::vector<T> read_records(ByteCursor& c, std::uint32_t count, std::size_t min_size) {
  std::vector<T> records;
  records.reserve(c.reservable(count, min_size));
  for (std::uint32_t i = 0; i < count; ++i) records.push_back(T::read(c));
  return records;
}

// `count` little-endian 16-bit values. The bounds check comes first, so a corrupt count fails
// with the end-of-data error before anything is allocated.
template <class Value = std::uint16_t>
std::vector<Value> read_u16_list(ByteCursor& c, std::uint32_t count) {
  static_assert(sizeof(Value) == 2);
  const ByteView raw = c.take(std::size_t{2} * count);
  std::vector<Value> values(count);
  for (std::size_t i = 0; i < count; ++i) {
    values[i] = static_cast<Value>(raw[2 * i] | (raw[2 * i + 1] << 8));
  }
  return values;
}

inline void write_u16_list(OutputBuffer& out, const std::vector<std::uint16_t>& values) {
  for (std::uint16_t v : values) out.write_u16(v);
}

}  // namespace velmora_dat::resources
