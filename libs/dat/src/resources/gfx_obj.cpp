/*
 * Reads and writes a graphics object resource, in this order: id, flags, a surface list, keyed
 * vertices, an optional physics polygon set with its BSP tree, the sort centre, an optional
 * drawing polygon set with its tree, and an optional degrade id. On read, the flag bits decide
 * which optional sections are present. On write, those bits are rebuilt from which optionals are
 * set. unpack and pack wrap read and write so that failures come back as values. prune strips the
 * object down to its physics data.
 */
#include "velmora/dat/file_type/gfx_obj.hpp"

#include <bitset>

#include <fmt/format.h>

#include "resource_io.hpp"
#include "velmora/dat/utils.hpp"

namespace velmora_dat::file_type {

using graphics::Polygon;
using graphics::SWVertex;
using physics::BspNode;
using physics::BspTreeType;
using velmora_common::binary::ByteCursor;
using velmora_common::binary::OutputBuffer;

namespace {

// A signed vertex id can name only keys below this.
constexpr std::size_t kNameableVertexKeys = 0x8000;

// Each entry is a u16 key followed by a T. A repeated key keeps the later value, so the map can
// end up with fewer entries than count.
template <class T>
void read_keyed(ByteCursor& c, std::uint32_t count, std::map<std::uint16_t, T>& entries) {
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint16_t key = c.read_u16();
    entries.insert_or_assign(key, T::read(c));
  }
}

// std::map iteration writes entries in ascending key order, whatever order they were read in.
template <class T>
void write_keyed(OutputBuffer& out, const std::map<std::uint16_t, T>& entries) {
  for (const auto& [key, value] : entries) {
    out.write_u16(key);
    value.write(out);
  }
}

void read_vertices(ByteCursor& c, GfxObj& obj) {
  const std::size_t type_position = c.position();
  obj.vertex_type = c.read_u32();
  const std::uint32_t count = c.read_u32();
  // Only software vertices carry entries. Any other type is accepted only with a count of zero,
  // and the error points back at the type word.
  if (obj.vertex_type == GfxObj::kSoftwareVertices) return read_keyed(c, count, obj.vertices);
  if (count != 0) {
    throw BinaryError::custom(type_position,
                              fmt::format("unsupported vertex type {} with {} vertices", obj.vertex_type, count));
  }
}

void read_polygon_section(ByteCursor& c, BspTreeType type, std::map<std::uint16_t, Polygon>& polygons,
                          std::optional<BspNode>& tree) {
  // The polygon count uses the compressed format, unlike the plain u32 vertex count.
  read_keyed(c, utils::read_compressed_u32(c), polygons);
  tree = BspNode::read(c, type);
}

void write_polygon_section(OutputBuffer& out, BspTreeType type, const std::map<std::uint16_t, Polygon>& polygons,
                           const BspNode& tree) {
  utils::write_compressed_u32(out, static_cast<std::uint32_t>(polygons.size()));
  write_keyed(out, polygons);
  tree.write(out, type);
}

}  // namespace

GfxObj GfxObj::read(ByteCursor& c) {
  GfxObj obj;
  obj.id = c.read_u32();
  obj.flags = c.read_u32();
  obj.surfaces = utils::read_smart_vec(c);
  read_vertices(c, obj);
  // Physics comes before the sort centre and drawing after it, and write keeps the same order.
  if (obj.flags & kHasPhysics) read_polygon_section(c, BspTreeType::Physics, obj.physics_polygons, obj.physics_bsp);
  obj.sort_center = Vector3::read(c);
  if (obj.flags & kHasDrawing) read_polygon_section(c, BspTreeType::Drawing, obj.polygons, obj.drawing_bsp);
  if (obj.flags & kHasDidDegrade) obj.did_degrade = c.read_u32();
  return obj;
}

void GfxObj::write(OutputBuffer& out) const {
  // The three section bits are cleared and then set only for optionals that hold a value. The
  // written flags therefore always match the sections that follow, while all other bits pass
  // through unchanged.
  std::uint32_t written_flags = flags & ~(kHasPhysics | kHasDrawing | kHasDidDegrade);
  if (physics_bsp) written_flags |= kHasPhysics;
  if (drawing_bsp) written_flags |= kHasDrawing;
  if (did_degrade) written_flags |= kHasDidDegrade;

  out.write_u32(id);
  out.write_u32(written_flags);
  utils::write_smart_vec(out, surfaces);
  out.write_u32(vertex_type);
  out.write_u32(static_cast<std::uint32_t>(vertices.size()));  // u16 keys: at most 65,536
  if (vertex_type == kSoftwareVertices) write_keyed(out, vertices);
  if (physics_bsp) write_polygon_section(out, BspTreeType::Physics, physics_polygons, *physics_bsp);
  sort_center.write(out);
  if (drawing_bsp) write_polygon_section(out, BspTreeType::Drawing, polygons, *drawing_bsp);
  if (did_degrade) out.write_u32(*did_degrade);
}

tl::expected<GfxObj, BinaryError> GfxObj::unpack(ByteView bytes) { return resources::decode<GfxObj>(bytes); }

tl::expected<Bytes, BinaryError> GfxObj::pack() const { return resources::encode(*this); }

void GfxObj::prune() {
  // One bit per non-negative int16 id. Negative ids are skipped and mark nothing.
  std::bitset<kNameableVertexKeys> used;
  for (const auto& [key, polygon] : physics_polygons) {
    for (std::int16_t vertex_id : polygon.vertex_ids) {
      if (vertex_id >= 0) used.set(static_cast<std::size_t>(vertex_id));
    }
  }
  // Keys of 0x8000 or more can never be named, so they go along with unused ones. For example,
  // physics ids {0, 2} applied to vertex keys {0, 1, 2, 40000} leave {0, 2}.
  std::erase_if(vertices, [&](const auto& entry) { return entry.first >= kNameableVertexKeys || !used.test(entry.first); });
  for (auto& [key, vertex] : vertices) {
    vertex.num_uvs = 0;
    vertex.uvs = {};
    vertex.normal = Vector3{};
  }
  // Clearing the bit here keeps flags consistent before write, which would also drop the bit
  // because drawing_bsp is reset.
  flags &= ~kHasDrawing;
  polygons.clear();
  drawing_bsp.reset();
}

}  // namespace velmora_dat::file_type
