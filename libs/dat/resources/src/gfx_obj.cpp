/*
 * Decodes, encodes and prunes a graphics object. On disk it is an id, flags, a surface list, keyed
 * software vertices, optional physics and drawing sections of keyed polygons each followed by a
 * BSP tree, a sort center and an optional degrade id. Both read entry points share read_gfx_obj.
 * The pruning path keeps vertices without their UVs and only checks the drawing section. prune()
 * then drops vertices that no physics polygon names, clears the surviving vertices' UVs and
 * normals, and removes the drawing section.
 */
#include "velmora/dat/resources/gfx_obj.hpp"

#include <bitset>

#include <fmt/format.h>

#include "resource_io.hpp"
#include "velmora/dat/encoding.hpp"

namespace velmora_dat::file_type {

using graphics::Polygon;
using graphics::SWVertex;
using physics::BspTree;
using physics::BspTreeType;
using velmora_common::binary::ByteCursor;
using velmora_common::binary::OutputBuffer;

namespace {

// A signed vertex id can name only keys below this.
constexpr std::size_t kNameableVertexKeys = 0x8000;
// Smallest keyed entries on disk: a key and a vertex without UVs, a key and an empty polygon.
constexpr std::size_t kMinVertexEntry = 2 + 26;
// The fixed polygon header Polygon::read takes is 10 bytes: two u8, an i32 and two i16.
constexpr std::size_t kMinPolygonEntry = 2 + 10;

template <class T>
using Keyed = FlatMap<std::uint16_t, T>;

// What decoding keeps: everything, or only what prune() leaves.
enum class Keep : bool { All, Pruned };

// `count` entries of a u16 key and a T read by read_entry, each at least min_entry_size bytes on
// disk.
template <class T, class ReadEntry>
Keyed<T> read_keyed(ByteCursor& c, std::uint32_t count, std::size_t min_entry_size, ReadEntry read_entry) {
  // Entries go to from_stored in stored order, duplicate keys included.
  std::vector<typename Keyed<T>::value_type> entries;
  // The reservation is sized through reservable from both the count and the smallest entry size,
  // not from the raw count alone.
  entries.reserve(c.reservable(count, min_entry_size));
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint16_t key = c.read_u16();
    entries.emplace_back(key, read_entry(c));
  }
  return Keyed<T>::from_stored(std::move(entries));
}

Keyed<Polygon> read_polygons(ByteCursor& c, std::uint32_t count) {
  return read_keyed<Polygon>(c, count, kMinPolygonEntry, &Polygon::read);
}

// Consumes exactly the bytes read_polygons would for the same count, keeping nothing.
void skip_polygons(ByteCursor& c, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) {
    c.skip(2);  // key
    Polygon::skip(c);
  }
}

template <class T>
void write_keyed(OutputBuffer& out, const Keyed<T>& entries) {
  for (const auto& [key, value] : entries) {
    out.write_u16(key);
    value.write(out);
  }
}

// The type word's position is saved so an unsupported-type error points at the type, not past the
// count.
void read_vertices(ByteCursor& c, GfxObj& obj, Keep keep) {
  const std::size_t type_position = c.position();
  obj.vertex_type = c.read_u32();
  const std::uint32_t count = c.read_u32();
  if (obj.vertex_type == GfxObj::kSoftwareVertices) {
    // With Keep::Pruned the UV bytes are stepped over, leaving uvs empty while num_uvs keeps the
    // stored count.
    obj.vertices = read_keyed<SWVertex>(c, count, kMinVertexEntry,
                                        keep == Keep::All ? &SWVertex::read : &SWVertex::read_without_uvs);
    return;
  }
  // Any other vertex type is accepted only with a zero count, because its entries have no reader.
  if (count != 0) {
    throw BinaryError::custom(type_position,
                              fmt::format("unsupported vertex type {} with {} vertices", obj.vertex_type, count));
  }
}

void read_polygon_section(ByteCursor& c, BspTreeType type, Keyed<Polygon>& polygons, std::optional<BspTree>& tree) {
  polygons = read_polygons(c, utils::read_compressed_u32(c));
  tree = BspTree::read(c, type);
}

// The drawing section as prune() leaves it: checked as read_polygon_section checks it, and empty.
void check_drawing_section(ByteCursor& c) {
  // The tree is still parsed, so malformed drawing bytes fail the pruning read just as they fail
  // the full read.
  skip_polygons(c, utils::read_compressed_u32(c));
  BspTree::read(c, BspTreeType::Drawing);
}

// The field order is fixed, and each optional part follows only when its flag bit is set.
GfxObj read_gfx_obj(ByteCursor& c, Keep keep) {
  GfxObj obj;
  obj.id = c.read_u32();
  obj.flags = c.read_u32();
  obj.surfaces = utils::read_smart_vec(c);
  read_vertices(c, obj, keep);
  if (obj.flags & GfxObj::kHasPhysics)
    read_polygon_section(c, BspTreeType::Physics, obj.physics_polygons, obj.physics_bsp);
  obj.sort_center = Vector3::read(c);
  if (obj.flags & GfxObj::kHasDrawing) {
    if (keep == Keep::All) read_polygon_section(c, BspTreeType::Drawing, obj.polygons, obj.drawing_bsp);
    else check_drawing_section(c);
  }
  if (obj.flags & GfxObj::kHasDidDegrade) obj.did_degrade = c.read_u32();
  return obj;
}

void write_polygon_section(OutputBuffer& out, BspTreeType type, const Keyed<Polygon>& polygons, const BspTree& tree) {
  utils::write_compressed_u32(out, static_cast<std::uint32_t>(polygons.size()));
  write_keyed(out, polygons);
  tree.write(out, type);
}

}  // namespace

GfxObj GfxObj::read(ByteCursor& c) { return read_gfx_obj(c, Keep::All); }

GfxObj GfxObj::read_for_pruning(ByteCursor& c) { return read_gfx_obj(c, Keep::Pruned); }

void GfxObj::write(OutputBuffer& out) const {
  // The three section bits are cleared and then set again from the optionals; other flag bits pass
  // through unchanged. A pruned object, whose drawing_bsp is reset, therefore loses kHasDrawing
  // here too.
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
  // Physics polygons are written only together with a physics tree; without the tree they are left
  // out.
  if (physics_bsp) write_polygon_section(out, BspTreeType::Physics, physics_polygons, *physics_bsp);
  sort_center.write(out);
  if (drawing_bsp) write_polygon_section(out, BspTreeType::Drawing, polygons, *drawing_bsp);
  if (did_degrade) out.write_u32(*did_degrade);
}

tl::expected<GfxObj, BinaryError> GfxObj::unpack(ByteView bytes) { return resources::decode<GfxObj>(bytes); }

// The result still holds each vertex's stored num_uvs with empty uvs, so call prune() before
// pack() for the written UV counts to match the lists.
tl::expected<GfxObj, BinaryError> GfxObj::unpack_for_pruning(ByteView bytes) {
  return resources::decode<GfxObj>(bytes, &GfxObj::read_for_pruning);
}

tl::expected<Bytes, BinaryError> GfxObj::pack() const { return resources::encode(*this); }

void GfxObj::prune() {
  // Bit k is set when some physics polygon names vertex k; negative ids name nothing and are
  // skipped.
  std::bitset<kNameableVertexKeys> used;
  for (const auto& [key, polygon] : physics_polygons) {
    for (std::int16_t vertex_id : polygon.vertex_ids) {
      if (vertex_id >= 0) used.set(static_cast<std::size_t>(vertex_id));
    }
  }
  // Keys from 0x8000 up can never be named, so they go too, which also keeps test() in range.
  // Example: physics ids {0, 2, -1} keep keys 0 and 2 and drop keys 1 and 40000.
  erase_if(vertices, [&](const auto& entry) { return entry.first >= kNameableVertexKeys || !used.test(entry.first); });
  // Surviving vertices keep only their origin and an empty UV count.
  for (auto& [key, vertex] : vertices) {
    vertex.num_uvs = 0;
    vertex.uvs = {};
    vertex.normal = Vector3{};
  }
  // Clearing drawing_bsp alone would already make write() omit the section and its flag.
  flags &= ~kHasDrawing;
  polygons.clear();
  drawing_bsp.reset();
}

}  // namespace velmora_dat::file_type
