// EnvCell: an indoor cell, with its placement, portals to neighbouring cells, 16-bit reference
// lists and optionally the static objects placed in it.
//
// Layout, in order (little-endian, packed):
//   id u32, flags u32, extra_word u32, count R u8, count P u8, count C u16,
//   R x u16 render_list, ref_a u16, ref_b u16, position Frame (28 bytes),
//   P x CellPortal (8 bytes), C x u16 cell_list,
//   [flags & 0x2] count S u32, S x Stab (32 bytes)
//   [flags & 0x8] trailer_word u32
// Bytes after the last present field are ignored. Unlike GfxObj the stored flags drive writing:
// the optional sections are written when their flag bit is set.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <tl/expected.hpp>

#include "velmora/common/binary.hpp"
#include "velmora/dat/resources/frame.hpp"

namespace velmora_dat::file_type {

using velmora_common::binary::BinaryError;
using velmora_common::binary::Bytes;
using velmora_common::binary::ByteView;

struct CellPortal {
  std::uint16_t flags = 0;
  std::uint16_t polygon_id = 0;
  std::uint16_t other_cell_id = 0;
  std::uint16_t other_portal_id = 0;

  static CellPortal read(velmora_common::binary::ByteCursor& cursor);
  void write(velmora_common::binary::OutputBuffer& out) const;

  friend bool operator==(const CellPortal&, const CellPortal&) = default;
};

struct Stab {
  std::uint32_t stab_id = 0;
  graphics::Frame position;

  static Stab read(velmora_common::binary::ByteCursor& cursor);
  void write(velmora_common::binary::OutputBuffer& out) const;

  friend bool operator==(const Stab&, const Stab&) = default;
};

struct EnvCell {
  static constexpr std::uint32_t kHasStabs = 0x2;
  static constexpr std::uint32_t kHasTrailer = 0x8;

  std::uint32_t id = 0;
  std::uint32_t flags = 0;
  std::uint32_t extra_word = 0;
  std::vector<std::uint16_t> render_list;  // rendering only
  std::uint16_t ref_a = 0;
  std::uint16_t ref_b = 0;
  graphics::Frame position;
  std::vector<CellPortal> portals;
  std::vector<std::uint16_t> cell_list;
  std::vector<Stab> stabs;                   // written only with flags & kHasStabs
  std::optional<std::uint32_t> trailer_word;  // written only with flags & kHasTrailer

  [[nodiscard]] static tl::expected<EnvCell, BinaryError> unpack(ByteView bytes);
  // Stripping a cell is emptying its render list; every other field stays as read.
  void prune() { render_list = {}; }
  // Fails when a list is too long for its count field (255 render entries or portals, 65,535
  // cell_list entries).
  [[nodiscard]] tl::expected<Bytes, BinaryError> pack() const;

  // Throwing forms used by unpack and pack.
  static EnvCell read(velmora_common::binary::ByteCursor& cursor);
  void write(velmora_common::binary::OutputBuffer& out) const;

  friend bool operator==(const EnvCell&, const EnvCell&) = default;
};

}  // namespace velmora_dat::file_type
