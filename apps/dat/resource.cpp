/*
 * Decodes one resource's bytes as a chosen ResourceKind and turns the result into an ordered JSON
 * tree, which can then be rendered as indented text. decode_to_json and check_decodes both go
 * through dispatch, which picks the resource type, and with_decoded, which decodes the bytes and
 * passes the value to a callback. with_decoded turns decode errors and bad_alloc into a Result
 * error. Each resource_json overload writes its fields in a fixed order. BSP trees are expanded
 * only to ShowOptions::bsp_depth levels, and deeper subtrees are replaced by a node count.
 * json_to_text walks the same tree, so the text and JSON outputs hold the same fields.
 */
#include "dat/resource.hpp"

#include <new>
#include <vector>

#include <fmt/format.h>

#include "velmora/dat/file_type.hpp"
#include "velmora/dat/resources/animation.hpp"
#include "velmora/dat/resources/env_cell.hpp"
#include "velmora/dat/resources/gfx_obj.hpp"
#include "velmora/dat/resources/motion_kinematics.hpp"
#include "velmora/dat/resources/motion_table.hpp"
#include "velmora/dat/resources/setup_model.hpp"

namespace velmora_tools::dat {

namespace ft = velmora_dat::file_type;
namespace gfx = velmora_dat::graphics;
namespace phys = velmora_dat::physics;
using velmora_common::binary::BinaryError;
using velmora_common::math::Plane;
using velmora_common::math::Quaternion;
using velmora_common::math::Sphere;
using velmora_common::math::Vector3;

namespace {

// The decoders, exactly as the converter calls them.
tl::expected<ft::GfxObj, BinaryError> decode(ByteView b, ft::GfxObj*) { return ft::GfxObj::unpack(b); }
// Each overload is picked by the type of its null pointer argument; the pointer itself is never
// used.
tl::expected<ft::SetupModel, BinaryError> decode(ByteView b, ft::SetupModel*) { return ft::SetupModel::unpack(b); }
tl::expected<ft::EnvCell, BinaryError> decode(ByteView b, ft::EnvCell*) { return ft::EnvCell::unpack(b); }
tl::expected<ft::Animation, BinaryError> decode(ByteView b, ft::Animation*) { return ft::Animation::read(b); }
tl::expected<ft::MotionTable, BinaryError> decode(ByteView b, ft::MotionTable*) { return ft::MotionTable::read(b); }
[[nodiscard]] tl::expected<ft::MotionKinematics, BinaryError> decode(ByteView b, ft::MotionKinematics*) {
  return ft::MotionKinematics::unpack(b);
}

// Calls `use` with the decoded resource, or returns why it did not decode. A resource too large
// to decode in memory is reported like one that is malformed.
template <class Resource, class Use>
auto with_decoded(ByteView bytes, Use use) -> Result<decltype(use(std::declval<const Resource&>()))> {
  // The try block covers both the decode and the callback, so running out of memory while building
  // the JSON is reported the same way.
  try {
    auto decoded = decode(bytes, static_cast<Resource*>(nullptr));
    // The decode error's message becomes the Result's error.
    if (!decoded) return velmora_cli::fail(decoded.error().message());
    return use(*decoded);
  } catch (const std::bad_alloc&) {
    return velmora_cli::fail("out of memory while decoding");
  }
}

template <class Use>
auto dispatch(ResourceKind kind, ByteView bytes, Use use) {
  switch (kind) {
    case ResourceKind::GfxObj: return with_decoded<ft::GfxObj>(bytes, use);
    case ResourceKind::SetupModel: return with_decoded<ft::SetupModel>(bytes, use);
    case ResourceKind::EnvCell: return with_decoded<ft::EnvCell>(bytes, use);
    case ResourceKind::Animation: return with_decoded<ft::Animation>(bytes, use);
    case ResourceKind::MotionTable: return with_decoded<ft::MotionTable>(bytes, use);
    // Both None and MotionKinematics leave the switch and decode as MotionKinematics below.
    case ResourceKind::None:  // decoded_kind() never gives it
    case ResourceKind::MotionKinematics: break;
  }
  return with_decoded<ft::MotionKinematics>(bytes, use);
}

// ---- Records ----

std::string hex_id(std::uint32_t id) { return fmt::format("0x{:08X}", id); }

// Vectors are written as [x, y, z] and quaternions as [w, x, y, z], w first.
Json to_json(const Vector3& v) { return Json::array({v.x, v.y, v.z}); }
Json to_json(const Quaternion& q) { return Json::array({q.w, q.x, q.y, q.z}); }
Json to_json(const Plane& p) { return {{"normal", to_json(p.normal)}, {"d", p.d}}; }
Json to_json(const Sphere& s) { return {{"center", to_json(s.center)}, {"radius", s.radius}}; }
Json to_json(const gfx::Frame& f) { return {{"origin", to_json(f.origin)}, {"orientation", to_json(f.orientation)}}; }

template <class T>
Json optional_json(const std::optional<T>& value) {
  return value ? to_json(*value) : Json(nullptr);
}

// A present id is written as eight-digit hex, such as "0x0000002A"; an absent one as null.
Json optional_id(const std::optional<std::uint32_t>& id) { return id ? Json(hex_id(*id)) : Json(nullptr); }

template <class Range, class Convert>
Json array_of(const Range& items, Convert convert) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(convert(item));
  return out;
}

template <class Range>
Json plain_array(const Range& items) {
  return array_of(items, [](const auto& item) { return Json(item); });
}

// Turns map entries into objects whose "key" comes first, followed by the fields convert returns.
// convert must give an object for update to merge, so vertex 3 becomes {"key": 3, "origin": ...}.
template <class Map, class Convert>
Json keyed(const Map& map, Convert convert) {
  return array_of(map, [&](const auto& entry) {
    Json row = {{"key", entry.first}};
    row.update(convert(entry.second));
    return row;
  });
}

Json to_json(const gfx::SWVertex& v) {
  return {{"origin", to_json(v.origin)},
          {"normal", to_json(v.normal)},
          {"uvs", array_of(v.uvs, [](const gfx::Vec2Duv& uv) { return Json::array({uv.u, uv.v}); })}};
}

Json to_json(const gfx::Polygon& p) {
  return {{"stippling", p.stippling},          {"sides_type", p.sides_type},
          {"pos_surface", p.pos_surface},      {"neg_surface", p.neg_surface},
          {"vertex_ids", plain_array(p.vertex_ids)}, {"pos_uv_indices", plain_array(p.pos_uv_indices)},
          {"neg_uv_indices", plain_array(p.neg_uv_indices)}};
}

// ---- BSP trees ----

std::string tag_text(std::uint32_t tag) {
  // Writes the four bytes high byte first. Any byte outside printable ASCII, such as 0x0A, becomes
  // '?'.
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto c = static_cast<char>((tag >> shift) & 0xFF);
    text += c >= 0x20 && c < 0x7F ? c : '?';
  }
  return text;
}

// A leaf has no children; a portal or internal node has up to two, skipping absent ones.
std::vector<phys::BspIndex> children_of(const phys::BspNode& node) {
  std::vector<phys::BspIndex> children;
  const auto add = [&](std::optional<phys::BspIndex> child) {
    if (child) children.push_back(*child);
  };
  if (const auto* portal = std::get_if<phys::BspPortal>(&node)) {
    add(portal->pos_node);
    add(portal->neg_node);
  } else if (const auto* internal = std::get_if<phys::InternalNode>(&node)) {
    add(internal->pos_node);
    add(internal->neg_node);
  }
  return children;
}

// The nodes below the depth limit are counted with a stack of their own rather than by
// recursion, whatever the tree's depth.
std::uint64_t count_nodes(const phys::BspTree& tree, phys::BspIndex root) {
  // The count includes root itself, so a lone leaf counts 1.
  std::uint64_t count = 0;
  std::vector<phys::BspIndex> pending{root};
  while (!pending.empty()) {
    const phys::BspIndex index = pending.back();
    pending.pop_back();
    ++count;
    for (phys::BspIndex child : children_of(tree.node(index))) pending.push_back(child);
  }
  return count;
}

Json bsp_json(const phys::BspTree& tree, phys::BspIndex index, std::uint32_t depth_left);

Json child_json(const phys::BspTree& tree, std::optional<phys::BspIndex> child, std::uint32_t depth_left) {
  if (!child) return nullptr;
  // When depth_left reaches 0, the child is summarised by its subtree's node count. bsp_depth 0
  // shows only the root with truncated children; bsp_depth 1 also shows the children and truncates
  // the grandchildren.
  if (depth_left == 0) return {{"truncated", true}, {"nodes", count_nodes(tree, *child)}};
  return bsp_json(tree, *child, depth_left - 1);
}

Json leaf_json(const phys::BspLeaf& leaf) {
  return {{"node", "LEAF"}, {"leaf_index", leaf.leaf_index}, {"solid", leaf.solid},
          {"sphere", optional_json(leaf.sphere)}, {"in_polys", plain_array(leaf.in_polys)}};
}

Json portal_json(const phys::BspTree& tree, const phys::BspPortal& portal, std::uint32_t depth_left) {
  return {{"node", "PORT"},
          {"splitting_plane", to_json(portal.splitting_plane)},
          {"sphere", optional_json(portal.sphere)},
          {"in_polys", plain_array(portal.in_polys)},
          {"in_portals", array_of(portal.in_portals,
                                  [](const phys::PortalPoly& p) {
                                    return Json{{"portal_index", p.portal_index}, {"poly_id", p.poly_id}};
                                  })},
          {"pos", child_json(tree, portal.pos_node, depth_left)},
          {"neg", child_json(tree, portal.neg_node, depth_left)}};
}

Json internal_json(const phys::BspTree& tree, const phys::InternalNode& internal, std::uint32_t depth_left) {
  return {{"node", tag_text(internal.node_type)},
          {"splitting_plane", to_json(internal.splitting_plane)},
          {"sphere", optional_json(internal.sphere)},
          {"in_polys", plain_array(internal.in_polys)},
          {"pos", child_json(tree, internal.pos_node, depth_left)},
          {"neg", child_json(tree, internal.neg_node, depth_left)}};
}

// Recursion here is bounded by the depth limit, not by the input.
Json bsp_json(const phys::BspTree& tree, phys::BspIndex index, std::uint32_t depth_left) {
  const phys::BspNode& node = tree.node(index);
  // A node is a leaf, a portal, or otherwise an internal node.
  if (const auto* leaf = std::get_if<phys::BspLeaf>(&node)) return leaf_json(*leaf);
  if (const auto* portal = std::get_if<phys::BspPortal>(&node)) return portal_json(tree, *portal, depth_left);
  return internal_json(tree, std::get<phys::InternalNode>(node), depth_left);
}

Json tree_json(const std::optional<phys::BspTree>& tree, std::uint32_t depth) {
  // An absent or empty tree is written as null.
  if (!tree || tree->empty()) return nullptr;
  // "nodes" counts the whole tree, whatever depth the root's expansion stops at.
  return {{"nodes", count_nodes(*tree, tree->root_index())}, {"root", bsp_json(*tree, tree->root_index(), depth)}};
}

// ---- Resources ----

Json resource_json(const ft::GfxObj& g, const ShowOptions& options) {
  // Each list comes with its count, so the size stays visible when the list is long.
  return {{"resource", "GfxObj"},
          {"id", hex_id(g.id)},
          {"flags", g.flags},
          {"surfaces", array_of(g.surfaces, hex_id)},
          {"vertex_type", g.vertex_type},
          {"vertex_count", g.vertices.size()},
          {"vertices", keyed(g.vertices, [](const gfx::SWVertex& v) { return to_json(v); })},
          {"physics_polygon_count", g.physics_polygons.size()},
          {"physics_polygons", keyed(g.physics_polygons, [](const gfx::Polygon& p) { return to_json(p); })},
          {"physics_bsp", tree_json(g.physics_bsp, options.bsp_depth)},
          {"sort_center", to_json(g.sort_center)},
          {"polygon_count", g.polygons.size()},
          {"polygons", keyed(g.polygons, [](const gfx::Polygon& p) { return to_json(p); })},
          {"drawing_bsp", tree_json(g.drawing_bsp, options.bsp_depth)},
          {"did_degrade", optional_id(g.did_degrade)}};
}

Json location_json(const ft::LocationType& l) { return {{"part_id", l.part_id}, {"frame", to_json(l.frame)}}; }

Json hook_json(const ft::AnimationHook& h) {
  // Only the payload's size is shown, not its bytes.
  return {{"hook_type", h.hook_type}, {"direction", h.direction}, {"payload_bytes", h.payload.size()}};
}

Json animation_frame_json(const ft::AnimationFrame& f) {
  return {{"part_frames", array_of(f.part_frames, [](const gfx::Frame& p) { return to_json(p); })},
          {"hooks", array_of(f.hooks, hook_json)}};
}

Json resource_json(const ft::SetupModel& s, const ShowOptions&) {
  return {{"resource", "SetupModel"},
          {"id", hex_id(s.id)},
          {"flags", s.flags},
          {"part_count", s.parts.size()},
          {"parts", array_of(s.parts, hex_id)},
          {"parent_indices", plain_array(s.parent_indices)},
          {"default_scales", array_of(s.default_scales, [](const Vector3& v) { return to_json(v); })},
          {"holding_locations", keyed(s.holding_locations, location_json)},
          {"connection_points", keyed(s.connection_points, location_json)},
          {"placement_frames", keyed(s.placement_frames, animation_frame_json)},
          {"cyl_spheres", array_of(s.cyl_spheres,
                                   [](const ft::CylSphere& c) {
                                     return Json{{"origin", to_json(c.origin)}, {"radius", c.radius}, {"height", c.height}};
                                   })},
          {"spheres", array_of(s.spheres, [](const Sphere& sp) { return to_json(sp); })},
          {"setup_height", s.setup_height},
          {"setup_radius", s.setup_radius},
          {"step_up_height", s.step_up_height},
          {"step_down_height", s.step_down_height},
          {"sorting_sphere", to_json(s.sorting_sphere)},
          {"selection_sphere", to_json(s.selection_sphere)},
          {"light_count", s.lights.size()},
          {"default_animation_id", optional_id(s.default_animation_id)},
          {"default_script_id", optional_id(s.default_script_id)},
          {"default_motion_table_id", optional_id(s.default_motion_table_id)},
          {"default_sound_table_id", optional_id(s.default_sound_table_id)},
          {"default_script_table_id", optional_id(s.default_script_table_id)}};
}

Json resource_json(const ft::EnvCell& c, const ShowOptions&) {
  return {{"resource", "EnvCell"},
          {"id", hex_id(c.id)},
          {"flags", c.flags},
          {"extra_word", c.extra_word},
          {"render_list", plain_array(c.render_list)},
          {"ref_a", c.ref_a},
          {"ref_b", c.ref_b},
          {"position", to_json(c.position)},
          {"portals", array_of(c.portals,
                               [](const ft::CellPortal& p) {
                                 return Json{{"flags", p.flags}, {"polygon_id", p.polygon_id},
                                             {"other_cell_id", p.other_cell_id}, {"other_portal_id", p.other_portal_id}};
                               })},
          {"cell_list", plain_array(c.cell_list)},
          {"stabs", array_of(c.stabs,
                             [](const ft::Stab& s) { return Json{{"stab_id", hex_id(s.stab_id)}, {"position", to_json(s.position)}}; })},
          {"trailer_word", c.trailer_word ? Json(*c.trailer_word) : Json(nullptr)}};
}

Json resource_json(const ft::Animation& a, const ShowOptions&) {
  return {{"resource", "Animation"},
          {"id", hex_id(a.id)},
          {"flags", a.flags},
          {"num_parts", a.num_parts},
          {"num_frames", a.num_frames},
          {"pos_frames", array_of(a.pos_frames, [](const gfx::Frame& f) { return to_json(f); })},
          {"frames", array_of(a.frames, animation_frame_json)}};
}

Json motion_json(const ft::MotionData& m) {
  return {{"bitfield", m.bitfield},
          {"flags", m.flags},
          {"anims", array_of(m.anims,
                             [](const ft::AnimData& a) {
                               return Json{{"anim_id", hex_id(a.anim_id)}, {"low_frame", a.low_frame},
                                           {"high_frame", a.high_frame}, {"framerate", a.framerate}};
                             })},
          {"velocity", optional_json(m.velocity)},
          {"omega", optional_json(m.omega)}};
}

Json motion_map_json(const ft::MotionDataMap& map) { return keyed(map, motion_json); }

Json resource_json(const ft::MotionTable& t, const ShowOptions&) {
  Json styles = Json::array();
  // One entry per style and its default motion, in the map's order.
  for (const auto& [style, motion] : t.style_defaults) styles.push_back({{"style", style}, {"default_motion", motion}});
  Json links = Json::array();
  // Each outer link key holds a full motion map of its own.
  for (const auto& [outer, map] : t.links) links.push_back({{"key", outer}, {"motions", motion_map_json(map)}});
  return {{"resource", "MotionTable"},
          {"id", hex_id(t.id)},
          {"default_style", t.default_style},
          {"style_defaults", std::move(styles)},
          {"cycles", motion_map_json(t.cycles)},
          {"modifiers", motion_map_json(t.modifiers)},
          {"links", std::move(links)}};
}

Json cycle_kinematics_json(const ft::CycleKinematics& c) {
  return {{"velocity", optional_json(c.velocity)}, {"omega", optional_json(c.omega)}};
}

Json resource_json(const ft::MotionKinematics& k, const ShowOptions&) {
  Json defaults = Json::array();
  // Both ids in each pair are written as hex.
  for (const auto& [setup, table] : k.setup_defaults)
    defaults.push_back({{"setup_id", hex_id(setup)}, {"motion_table_id", hex_id(table)}});
  return {{"resource", "MotionKinematics"},
          {"version", k.version},
          {"setup_defaults", std::move(defaults)},
          {"tables", array_of(k.tables, [](const auto& entry) {
             const ft::MotionKinematicsTable& t = entry.second;
             return Json{{"id", hex_id(t.id)},
                         {"default_style", t.default_style},
                         {"cycles", keyed(t.cycles, cycle_kinematics_json)}};
           })}};
}

// ---- Text ----

bool is_scalar_array(const Json& value) {
  // An empty array counts as scalar, so it prints on the member's own line as [].
  if (!value.is_array()) return false;
  for (const Json& item : value)
    if (item.is_structured()) return false;
  return true;
}

// Strings print without quotes; numbers, booleans and null print as their JSON text.
std::string scalar_text(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

void append_text(std::string& out, const Json& value, const std::string& indent);

void append_member(std::string& out, const std::string& name, const Json& value, const std::string& indent) {
  // A scalar array stays on one line as JSON, for example "in_polys: [1,2,5]". Strings inside it
  // keep their quotes.
  if (!value.is_structured() || is_scalar_array(value)) {
    out += fmt::format("{}{}: {}\n", indent, name, value.is_array() ? value.dump() : scalar_text(value));
  } else if (value.empty()) {
    // Empty containers print on the member's line instead of opening an empty block.
    out += fmt::format("{}{}: {}\n", indent, name, value.is_array() ? "[]" : "{}");
  } else {
    out += fmt::format("{}{}:\n", indent, name);
    append_text(out, value, indent + "  ");
  }
}

void append_text(std::string& out, const Json& value, const std::string& indent) {
  if (value.is_object()) {
    for (const auto& [name, member] : value.items()) append_member(out, name, member, indent);
    return;
  }
  std::size_t index = 0;
  // Array items are named by position, as [0], [1] and so on, at the same indent as object
  // members.
  for (const Json& item : value) append_member(out, fmt::format("[{}]", index++), item, indent);
}

}  // namespace

std::optional<ResourceKind> decoded_kind(std::uint32_t file_type) {
  // The mapping from file type to kind is velmora_dat's; None means no decoder, and is turned into
  // an empty optional here.
  const ResourceKind kind = velmora_dat::resource_kind_of(file_type);
  if (kind == ResourceKind::None) return std::nullopt;
  return kind;
}

Result<void> check_decodes(ResourceKind kind, ByteView bytes) {
  // The callback ignores the decoded value, so only whether the bytes decode matters.
  auto decoded = dispatch(kind, bytes, [](const auto&) { return true; });
  if (!decoded) return tl::unexpected(std::move(decoded.error()));
  return {};
}

Result<Json> decode_to_json(ResourceKind kind, ByteView bytes, const ShowOptions& options) {
  // The options reach resource_json, where only the GfxObj overload uses them, for its BSP depth.
  return dispatch(kind, bytes, [&](const auto& resource) { return resource_json(resource, options); });
}

std::string json_to_text(const Json& tree) {
  std::string out;
  // Top-level members start with no indent; each nested level adds two spaces.
  append_text(out, tree, "");
  return out;
}

}  // namespace velmora_tools::dat
