/*
 * Reads and writes UV pairs, software vertices and polygons. A vertex's UVs follow its u16 count
 * at 8 bytes each. A polygon's vertex ids follow a u8 count, and its two optional UV index lists
 * (one byte per vertex each) are present as stippling and sides_type decide. Polygon::skip must
 * consume exactly what Polygon::read does, because pruning reads rely on it.
 */
#include "velmora/dat/resources/graphics.hpp"

#include "resource_io.hpp"

namespace velmora_dat::graphics {

using velmora_common::binary::RecordReader;
using velmora_common::math::same_bits;

Vec2Duv Vec2Duv::read(ByteCursor& c) {
  RecordReader r(c, "Vec2Duv");
  Vec2Duv uv;
  uv.u = r.f32("u");
  uv.v = r.f32("v");
  return uv;
}

void Vec2Duv::write(OutputBuffer& out) const {
  out.write_f32(u);
  out.write_f32(v);
}

// Compares through same_bits on each component rather than with float ==.
bool operator==(const Vec2Duv& a, const Vec2Duv& b) { return same_bits(a.u, b.u) && same_bits(a.v, b.v); }

SWVertex SWVertex::read(ByteCursor& c) {
  RecordReader r(c, "SWVertex");
  SWVertex vertex;
  vertex.num_uvs = r.u16("num_uvs");
  vertex.origin = r.record<Vector3>("origin");
  vertex.normal = r.record<Vector3>("normal");
  r.field("uvs", [&] {
    vertex.uvs.reserve(c.reservable(vertex.num_uvs, 8));
    for (std::uint16_t i = 0; i < vertex.num_uvs; ++i) vertex.uvs.push_back(Vec2Duv::read(c));
  });
  return vertex;
}

SWVertex SWVertex::read_without_uvs(ByteCursor& c) {
  RecordReader r(c, "SWVertex");
  SWVertex vertex;
  vertex.num_uvs = r.u16("num_uvs");
  vertex.origin = r.record<Vector3>("origin");
  vertex.normal = r.record<Vector3>("normal");
  // The UV bytes are stepped over, and uvs stays empty while num_uvs keeps the stored count.
  r.bytes("uvs", std::size_t{8} * vertex.num_uvs);  // two f32 per UV
  return vertex;
}

void SWVertex::write(OutputBuffer& out) const {
  out.write_u16(num_uvs);
  origin.write(out);
  normal.write(out);
  // The count written is num_uvs, not uvs.size(), so the two must agree for the output to read
  // back.
  for (const Vec2Duv& uv : uvs) uv.write(out);
}

namespace {

std::vector<std::uint8_t> read_u8_list(ByteCursor& c, std::size_t count) {
  const auto bytes = c.take(count);
  return {bytes.begin(), bytes.end()};
}

}  // namespace

Polygon Polygon::read(ByteCursor& c) {
  Polygon poly;
  poly.num_vertices = c.read_u8();
  poly.stippling = c.read_u8();
  poly.sides_type = c.read_i32();
  poly.pos_surface = c.read_i16();
  poly.neg_surface = c.read_i16();
  const std::uint8_t n = poly.num_vertices;
  poly.vertex_ids = resources::read_u16_list<std::int16_t>(c, n);
  // UV index lists are read only for a polygon with vertices, so with n of 0 both stay empty.
  // Example: n of 3 with positive UVs only takes 10 header bytes, 6 id bytes and 3 index bytes, 19
  // in all.
  if (n > 0 && poly.has_pos_uvs()) poly.pos_uv_indices = read_u8_list(c, n);
  if (n > 0 && poly.has_neg_uvs()) poly.neg_uv_indices = read_u8_list(c, n);
  return poly;
}

void Polygon::skip(ByteCursor& c) {
  const std::uint8_t n = c.read_u8();
  Polygon flags;  // only the two fields that decide which UV lists follow
  flags.stippling = c.read_u8();
  flags.sides_type = c.read_i32();
  c.skip(2 + 2);  // pos_surface, neg_surface
  c.skip(std::size_t{2} * n);
  if (n > 0 && flags.has_pos_uvs()) c.skip(n);
  if (n > 0 && flags.has_neg_uvs()) c.skip(n);
}

void Polygon::write(OutputBuffer& out) const {
  out.write_u8(num_vertices);
  out.write_u8(stippling);
  out.write_i32(sides_type);
  out.write_i16(pos_surface);
  out.write_i16(neg_surface);
  for (std::int16_t id : vertex_ids) out.write_i16(id);
  if (has_pos_uvs()) out.write_bytes(pos_uv_indices);
  if (has_neg_uvs()) out.write_bytes(neg_uv_indices);
}

}  // namespace velmora_dat::graphics
