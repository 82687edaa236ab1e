// The records a graphics object is built from: texture coordinate pairs, vertices and polygons.
//
// Layouts (little-endian, packed, floats moved as bit patterns):
//   Vec2Duv   u f32, v f32                                                     8 bytes
//   SWVertex  num_uvs u16, origin Vector3, normal Vector3, num_uvs x Vec2Duv   26 + 8 * num_uvs
//   Polygon   num_vertices u8, stippling u8, sides_type i32, pos_surface i16, neg_surface i16,
//             n x i16 vertex_ids,
//             n x u8 pos_uv_indices  when n > 0 and stippling & 0x04 is clear,
//             n x u8 neg_uv_indices  when n > 0, stippling & 0x08 is clear and sides_type == 2
#pragma once

#include <cstdint>
#include <vector>

#include "velmora/common/binary.hpp"
#include "velmora/common/math.hpp"
#include "velmora/dat/resources/frame.hpp"

namespace velmora_dat::graphics {

using velmora_common::binary::ByteCursor;
using velmora_common::binary::OutputBuffer;

struct Vec2Duv {
  float u = 0, v = 0;

  static Vec2Duv read(ByteCursor& cursor);
  void write(OutputBuffer& out) const;

  // Bitwise, like the math records.
  friend bool operator==(const Vec2Duv& a, const Vec2Duv& b);
};

struct SWVertex {
  // Written as stored: whoever edits uvs keeps num_uvs in step with it.
  std::uint16_t num_uvs = 0;
  Vector3 origin;
  Vector3 normal;
  std::vector<Vec2Duv> uvs;

  static SWVertex read(ByteCursor& cursor);
  // Reads a vertex as read() does but passes over its UVs without storing them (num_uvs is kept
  // as read); it fails exactly where read() fails.
  static SWVertex read_without_uvs(ByteCursor& cursor);
  void write(OutputBuffer& out) const;

  friend bool operator==(const SWVertex&, const SWVertex&) = default;
};

struct Polygon {
  static constexpr std::uint8_t kNoPosUvs = 0x04;
  static constexpr std::uint8_t kNoNegUvs = 0x08;
  static constexpr std::int32_t kTwoSided = 2;

  std::uint8_t num_vertices = 0;
  std::uint8_t stippling = 0;
  std::int32_t sides_type = 0;
  std::int16_t pos_surface = 0;
  std::int16_t neg_surface = 0;
  std::vector<std::int16_t> vertex_ids;  // negative ids name no vertex
  std::vector<std::uint8_t> pos_uv_indices;
  std::vector<std::uint8_t> neg_uv_indices;

  bool has_pos_uvs() const { return (stippling & kNoPosUvs) == 0; }
  bool has_neg_uvs() const { return (stippling & kNoNegUvs) == 0 && sides_type == kTwoSided; }

  // Failures carry no context line of their own.
  static Polygon read(ByteCursor& cursor);
  // Moves past one polygon, failing exactly where read() fails, without allocating.
  static void skip(ByteCursor& cursor);
  void write(OutputBuffer& out) const;

  friend bool operator==(const Polygon&, const Polygon&) = default;
};

}  // namespace velmora_dat::graphics
