// Seeded generators of random, valid geometry resources, for property tests, benchmarks and
// synthetic DAT files.
//
// "Valid" means the value is what unpacking its own packed form gives back: list lengths agree
// with their count fields, optional sections agree with the flag bits, BSP nodes carry exactly
// the fields their tree type encodes and internal nodes the children their tag calls for.
// Floats are arbitrary bit patterns (NaNs, signed zeros, subnormals included), since the codecs
// move them unchanged, unless the shape asks for plausible ones.
//
// The sequence depends only on the seed (see rng.hpp); geometry draws from the Mersenne twister.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "velmora/dat/resources/env_cell.hpp"
#include "velmora/dat/resources/gfx_obj.hpp"
#include "velmora/synth/floats.hpp"
#include "velmora/synth/rng.hpp"

namespace velmora_synth {

namespace file_type = velmora_dat::file_type;
namespace graphics = velmora_dat::graphics;
namespace physics = velmora_dat::physics;
using velmora_dat::FlatMap;

// Upper bounds on the sizes of generated resources.
struct GeometryShape {
  std::uint32_t max_surfaces = 4;
  std::uint32_t max_vertices = 48;
  std::uint32_t max_uvs = 3;
  std::uint32_t max_polygons = 32;
  std::uint32_t max_polygon_vertices = 6;
  std::uint32_t max_tree_depth = 6;
  std::uint32_t max_node_keys = 4;
  std::uint32_t max_cell_portals = 8;
  std::uint32_t max_cell_refs = 16;
  std::uint32_t max_stabs = 8;
  FloatStyle floats = FloatStyle::BitPatterns;
};

// A shape close to the game's typical objects, for throughput measurements.
inline GeometryShape typical_shape() {
  GeometryShape shape;
  shape.max_surfaces = 8;
  shape.max_vertices = 400;
  shape.max_uvs = 2;
  shape.max_polygons = 300;
  shape.max_polygon_vertices = 5;
  shape.max_tree_depth = 9;
  shape.max_node_keys = 6;
  shape.max_cell_portals = 6;
  shape.max_cell_refs = 40;
  shape.max_stabs = 24;
  return shape;
}

class GeometryGenerator {
 public:
  using BspIndex = physics::BspIndex;
  using BspTree = physics::BspTree;
  using BspTreeType = physics::BspTreeType;
  using Polygon = graphics::Polygon;
  using SWVertex = graphics::SWVertex;

  explicit GeometryGenerator(std::uint64_t seed, GeometryShape shape = {})
      : rng_(seed, shape.floats, RngEngine::Mt19937_64), shape_(shape) {}

  // A float in the shape's style.
  float real() { return rng_.real(); }

  velmora_common::math::Vector3 vector3() { return {real(), real(), real()}; }
  velmora_common::math::Plane plane() { return {vector3(), real()}; }
  velmora_common::math::Sphere sphere() { return {vector3(), real()}; }
  graphics::Frame frame() {
    return {vector3(), {real(), real(), real(), real()}};
  }

  SWVertex vertex() {
    SWVertex v;
    v.num_uvs = static_cast<std::uint16_t>(rng_.up_to(shape_.max_uvs));
    v.origin = vector3();
    v.normal = vector3();
    for (std::uint16_t i = 0; i < v.num_uvs; ++i) v.uvs.push_back({real(), real()});
    return v;
  }

  // Vertex ids are drawn from `vertex_keys` mostly, sometimes negative or arbitrary.
  Polygon polygon(const std::vector<std::uint16_t>& vertex_keys) {
    static constexpr std::int32_t kSidesTypes[] = {0, 1, 2, 2, 3};
    Polygon p;
    p.num_vertices = static_cast<std::uint8_t>(rng_.up_to(shape_.max_polygon_vertices));
    p.stippling = rng_.u8();
    p.sides_type = rng_.percent(90) ? kSidesTypes[rng_.below(5)] : static_cast<std::int32_t>(rng_.u32());
    p.pos_surface = static_cast<std::int16_t>(rng_.u16());
    p.neg_surface = static_cast<std::int16_t>(rng_.u16());
    for (std::uint8_t i = 0; i < p.num_vertices; ++i) p.vertex_ids.push_back(vertex_id(vertex_keys));
    if (p.num_vertices > 0 && p.has_pos_uvs()) p.pos_uv_indices = bytes(p.num_vertices);
    if (p.num_vertices > 0 && p.has_neg_uvs()) p.neg_uv_indices = bytes(p.num_vertices);
    return p;
  }

  // Children nest at most max_tree_depth deep.
  BspTree tree(BspTreeType type) {
    BspTree tree;
    node(tree, type, shape_.max_tree_depth);
    return tree;
  }

  file_type::GfxObj gfx_obj() {
    file_type::GfxObj obj;
    obj.id = 0x01000000 | (rng_.u32() & 0xFFFFFF);
    obj.flags = rng_.u32() & ~(file_type::GfxObj::kHasPhysics | file_type::GfxObj::kHasDrawing |
                               file_type::GfxObj::kHasDidDegrade);
    for (std::uint32_t i = rng_.up_to(shape_.max_surfaces); i > 0; --i) obj.surfaces.push_back(rng_.u32());
    fill_vertices(obj);
    const std::vector<std::uint16_t> keys = keys_of(obj.vertices);
    if (rng_.percent(80)) {
      obj.flags |= file_type::GfxObj::kHasPhysics;
      obj.physics_polygons = polygons(keys);
      obj.physics_bsp = tree(BspTreeType::Physics);
    }
    obj.sort_center = vector3();
    if (rng_.percent(80)) {
      obj.flags |= file_type::GfxObj::kHasDrawing;
      obj.polygons = polygons(keys);
      obj.drawing_bsp = tree(BspTreeType::Drawing);
    }
    if (rng_.percent(50)) {
      obj.flags |= file_type::GfxObj::kHasDidDegrade;
      obj.did_degrade = rng_.u32();
    }
    return obj;
  }

  file_type::EnvCell env_cell() {
    using file_type::EnvCell;
    EnvCell cell;
    cell.id = rng_.u32();
    cell.flags = rng_.u32() & ~(EnvCell::kHasStabs | EnvCell::kHasTrailer);
    cell.extra_word = rng_.u32();
    cell.render_list = u16s(rng_.up_to(std::min<std::uint32_t>(shape_.max_cell_refs, 255)));
    cell.ref_a = rng_.u16();
    cell.ref_b = rng_.u16();
    cell.position = frame();
    for (std::uint32_t i = rng_.up_to(std::min<std::uint32_t>(shape_.max_cell_portals, 255)); i > 0; --i) {
      cell.portals.push_back({rng_.u16(), rng_.u16(), rng_.u16(), rng_.u16()});
    }
    cell.cell_list = u16s(rng_.up_to(shape_.max_cell_refs));
    if (rng_.percent(70)) {
      cell.flags |= EnvCell::kHasStabs;
      for (std::uint32_t i = rng_.up_to(shape_.max_stabs); i > 0; --i) cell.stabs.push_back({rng_.u32(), frame()});
    }
    if (rng_.percent(50)) {
      cell.flags |= EnvCell::kHasTrailer;
      cell.trailer_word = rng_.u32();
    }
    return cell;
  }

 private:
  std::vector<std::uint8_t> bytes(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = rng_.u8();
    return out;
  }

  std::vector<std::uint16_t> u16s(std::size_t n) {
    std::vector<std::uint16_t> out(n);
    for (auto& v : out) v = rng_.u16();
    return out;
  }

  std::int16_t vertex_id(const std::vector<std::uint16_t>& vertex_keys) {
    if (!vertex_keys.empty() && rng_.percent(90)) return static_cast<std::int16_t>(vertex_keys[rng_.below(static_cast<std::uint32_t>(vertex_keys.size()))]);
    return static_cast<std::int16_t>(rng_.u16());
  }

  // Dense keys from 0 as the game stores them, or scattered ones (some at 0x8000 and above).
  std::uint16_t key(std::uint32_t index) { return rng_.percent(80) ? static_cast<std::uint16_t>(index) : rng_.u16(); }

  template <class T>
  static std::vector<std::uint16_t> keys_of(const FlatMap<std::uint16_t, T>& entries) {
    std::vector<std::uint16_t> keys;
    for (const auto& entry : entries) keys.push_back(entry.first);
    return keys;
  }

  void fill_vertices(file_type::GfxObj& obj) {
    if (rng_.percent(5)) {
      obj.vertex_type = rng_.percent(50) ? 0 : rng_.u32() | 2;  // no layout: must stay empty
      return;
    }
    for (std::uint32_t i = 0, n = rng_.up_to(shape_.max_vertices); i < n; ++i) obj.vertices[key(i)] = vertex();
  }

  FlatMap<std::uint16_t, Polygon> polygons(const std::vector<std::uint16_t>& vertex_keys) {
    FlatMap<std::uint16_t, Polygon> out;
    for (std::uint32_t i = 0, n = rng_.up_to(shape_.max_polygons); i < n; ++i) out[key(i)] = polygon(vertex_keys);
    return out;
  }

  std::vector<std::uint16_t> node_keys(BspTreeType type, BspTreeType wanted) {
    return type == wanted ? u16s(rng_.up_to(shape_.max_node_keys)) : std::vector<std::uint16_t>{};
  }

  std::uint32_t internal_tag() {
    static constexpr std::uint32_t kChildTags[] = {0x4250494E, 0x42506E4E, 0x4250496E,
                                                   0x42506E6E, 0x4270494E, 0x42706E4E};
    if (rng_.percent(85)) return kChildTags[rng_.below(6)];
    const std::uint32_t tag = rng_.u32();
    return tag == physics::kLeafTag || tag == physics::kPortalTag ? 0 : tag;
  }

  // Adds a subtree, children first as the tree stores them, and returns its root's index.
  BspIndex node(BspTree& tree, BspTreeType type, std::uint32_t depth) {
    if (depth == 0 || rng_.percent(25)) return tree.add(leaf(type));
    if (rng_.percent(15)) return portal(tree, type, depth);
    physics::InternalNode internal;
    internal.node_type = internal_tag();
    internal.splitting_plane = plane();
    const physics::TagChildren children = physics::children_for_tag(internal.node_type);
    if (children.pos) internal.pos_node = node(tree, type, depth - 1);
    if (children.neg) internal.neg_node = node(tree, type, depth - 1);
    if (type != BspTreeType::Cell) internal.sphere = sphere();
    internal.in_polys = node_keys(type, BspTreeType::Drawing);
    return tree.add(std::move(internal));
  }

  physics::BspLeaf leaf(BspTreeType type) {
    physics::BspLeaf leaf;
    leaf.leaf_index = rng_.u32();
    if (type == BspTreeType::Physics) {
      leaf.solid = rng_.u32();
      leaf.sphere = sphere();
      leaf.in_polys = node_keys(type, BspTreeType::Physics);
    }
    return leaf;
  }

  BspIndex portal(BspTree& tree, BspTreeType type, std::uint32_t depth) {
    physics::BspPortal portal;
    portal.splitting_plane = plane();
    portal.pos_node = node(tree, type, depth - 1);
    portal.neg_node = node(tree, type, depth - 1);
    if (type == BspTreeType::Drawing) {
      portal.sphere = sphere();
      portal.in_polys = u16s(rng_.up_to(shape_.max_node_keys));
      for (std::uint32_t i = rng_.up_to(shape_.max_node_keys); i > 0; --i) portal.in_portals.push_back({rng_.u16(), rng_.u16()});
    }
    return tree.add(std::move(portal));
  }

  Rng rng_;
  GeometryShape shape_;
};

}  // namespace velmora_synth
