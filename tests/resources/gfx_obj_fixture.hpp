// Graphics objects written field by field: a header, vertices with one UV pair and a normal,
// polygons without UV index lists, single-leaf trees and the sort center.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "resources/byte_builder.hpp"

namespace velmora_test::gfx_obj {

using velmora_test::ByteBuilder;

inline constexpr std::uint32_t kOne = 0x3F800000, kTwo = 0x40000000, kThree = 0x40400000;
inline constexpr std::uint32_t kLeafTag = 0x4C454146;

inline ByteBuilder& header(ByteBuilder& b, std::uint32_t flags, std::uint32_t vertex_count) {
  return b.u32(0x01000123).u32(flags).raw({0x01}).u32(0x08000001).u32(1).u32(vertex_count);
}

inline ByteBuilder& vertex(ByteBuilder& b, std::uint16_t key, std::uint32_t origin_x) {
  b.u16(key).u16(1).floats({origin_x, kTwo, kThree}).floats({0, kOne, 0});
  return b.floats({0x3E800000, 0x3F400000});  // one UV pair
}

// A polygon without UV index lists: 10 + 2n bytes after its key.
inline ByteBuilder& polygon(ByteBuilder& b, std::uint16_t key, std::initializer_list<std::int16_t> ids) {
  b.u16(key).u8(static_cast<std::uint8_t>(ids.size())).u8(0x0C).u32(0).u16(1).u16(2);
  for (std::int16_t id : ids) b.u16(static_cast<std::uint16_t>(id));
  return b;
}

inline ByteBuilder& physics_leaf(ByteBuilder& b) { return b.u32(kLeafTag).u32(0).u32(1).zeros(16).u32(0); }
inline ByteBuilder& drawing_leaf(ByteBuilder& b) { return b.u32(kLeafTag).u32(0); }
inline ByteBuilder& sort_center(ByteBuilder& b) { return b.floats({kOne, kOne, kOne}); }

}  // namespace velmora_test::gfx_obj
