// GfxObj: the graphics object resource, a mesh with its physics and drawing polygon sets and
// their BSP trees.
//
// Layout, in order (little-endian):
//   id u32, flags u32, surfaces (smart vector of u32), vertex_type u32, vertex count n u32,
//   n x (u16 key, SWVertex)                           only when vertex_type == 1
//   [flags & 0x01] compressed count m, m x (u16 key, Polygon), physics BSP tree
//   sort_center Vector3
//   [flags & 0x02] compressed count k, k x (u16 key, Polygon), drawing BSP tree
//   [flags & 0x08] did_degrade u32
// Bytes after the last present field are ignored. On writing, flag bits 0x01, 0x02 and 0x08
// follow the presence of physics_bsp, drawing_bsp and did_degrade; other bits are kept.
//
// Keyed lists are flat maps sorted by key: a repeated key keeps the later entry, and output comes
// out in ascending (unsigned) key order.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <tl/expected.hpp>

#include "velmora/common/binary.hpp"
#include "velmora/dat/resources/flat_map.hpp"
#include "velmora/dat/resources/graphics.hpp"
#include "velmora/dat/resources/physics.hpp"

namespace velmora_dat::file_type {

using velmora_common::binary::BinaryError;
using velmora_common::binary::Bytes;
using velmora_common::binary::ByteView;
using velmora_common::math::Vector3;

struct GfxObj {
  static constexpr std::uint32_t kHasPhysics = 0x01;
  static constexpr std::uint32_t kHasDrawing = 0x02;
  static constexpr std::uint32_t kHasDidDegrade = 0x08;
  // The only vertex layout defined; any other type must come with no vertices.
  static constexpr std::uint32_t kSoftwareVertices = 1;

  std::uint32_t id = 0;
  std::uint32_t flags = 0;
  std::vector<std::uint32_t> surfaces;
  std::uint32_t vertex_type = kSoftwareVertices;
  FlatMap<std::uint16_t, graphics::SWVertex> vertices;
  FlatMap<std::uint16_t, graphics::Polygon> physics_polygons;
  std::optional<physics::BspTree> physics_bsp;
  Vector3 sort_center;
  FlatMap<std::uint16_t, graphics::Polygon> polygons;
  std::optional<physics::BspTree> drawing_bsp;
  std::optional<std::uint32_t> did_degrade;

  // Decodes from the first byte. A vertex_type other than 1 with a non-zero vertex count has no
  // defined layout and is rejected rather than misread.
  [[nodiscard]] static tl::expected<GfxObj, BinaryError> unpack(ByteView bytes);
  // For stripping: succeeds and fails exactly where unpack() does, and after prune() gives the
  // same object, but stores neither the vertices' UVs nor the drawing polygons, which prune()
  // drops: they are checked and passed over. The drawing tree is still read, as its checks are
  // part of decoding.
  [[nodiscard]] static tl::expected<GfxObj, BinaryError> unpack_for_pruning(ByteView bytes);
  // Keeps only what physics needs: the vertices some physics polygon names, without UVs or
  // normals, and no drawing polygons or drawing tree.
  void prune();
  // Fails only when a count does not fit its encoding.
  [[nodiscard]] tl::expected<Bytes, BinaryError> pack() const;

  // Throwing forms used by unpack and pack.
  static GfxObj read(velmora_common::binary::ByteCursor& cursor);
  static GfxObj read_for_pruning(velmora_common::binary::ByteCursor& cursor);
  void write(velmora_common::binary::OutputBuffer& out) const;

  friend bool operator==(const GfxObj&, const GfxObj&) = default;
};

}  // namespace velmora_dat::file_type
