// Indoor cells written field by field, with as many render entries, portals, cell references
// and static objects as asked for.
#pragma once

#include <cstdint>

#include "resources/byte_builder.hpp"

namespace velmora_test::env_cell {

using velmora_common::binary::Bytes;

// Writes seven fixed 32-bit bit patterns: three origin components, then four orientation
// components. Every frame in a fixture is identical, so tests tell records apart by the
// surrounding ids.
inline ByteBuilder& frame(ByteBuilder& b) {
  return b.floats({0x3F800000, 0x80000000, 0x7FC00001, 0x3F800000, 0, 0, 0x00000001});
}

// Flags bit 0x2 adds the stab section with `stabs` entries, and bit 0x8 adds the trailer word; the
// other bits change no layout.
struct CellLayout {
  std::uint32_t flags = 0;
  std::size_t render = 0;
  std::size_t portals = 0;
  std::size_t cells = 0;
  std::size_t stabs = 0;
};

// The empty layout gives 12 header bytes, 4 count bytes, 4 reference bytes and a 28-byte frame, 48
// in all.
inline Bytes cell_bytes(const CellLayout& layout) {
  ByteBuilder b;
  b.u32(0xA9B40100).u32(layout.flags).u32(0x12345678);
  // The casts keep only the low byte of the render and portal counts and the low 16 bits of the
  // cell count, so the fixture itself cannot express longer lists.
  b.u8(static_cast<std::uint8_t>(layout.render)).u8(static_cast<std::uint8_t>(layout.portals));
  b.u16(static_cast<std::uint16_t>(layout.cells));
  for (std::size_t i = 0; i < layout.render; ++i) b.u16(static_cast<std::uint16_t>(0x0100 + i));
  frame(b.u16(0xAAAA).u16(0xBBBB));
  // The fourth word of each portal is its index, so portal i reads back as {1, 2, 3, i}.
  for (std::size_t i = 0; i < layout.portals; ++i) b.u16(1).u16(2).u16(3).u16(static_cast<std::uint16_t>(i));
  for (std::size_t i = 0; i < layout.cells; ++i) b.u16(static_cast<std::uint16_t>(0x0200 + i));
  if (layout.flags & 0x2) {
    b.u32(static_cast<std::uint32_t>(layout.stabs));
    for (std::size_t i = 0; i < layout.stabs; ++i) frame(b.u32(static_cast<std::uint32_t>(0x02000000 + i)));
  }
  if (layout.flags & 0x8) b.u32(0xCAFEF00D);
  return b.bytes();
}

}  // namespace velmora_test::env_cell
