#include "velmora/dat/resources/physics.hpp"

#include <array>
#include <limits>
#include <type_traits>

#include "resource_io.hpp"

namespace velmora_dat::physics {

using velmora_common::binary::BinaryError;
using velmora_common::binary::RecordReader;
using resources::read_u16_list;
using resources::write_u16_list;

PortalPoly PortalPoly::read(ByteCursor& c) {
  RecordReader r(c, "PortalPoly");
  PortalPoly p;
  p.portal_index = r.u16("portal_index");
  p.poly_id = r.u16("poly_id");
  return p;
}

void PortalPoly::write(OutputBuffer& out) const {
  out.write_u16(portal_index);
  out.write_u16(poly_id);
}

TagChildren children_for_tag(std::uint32_t tag) {
  const auto letter = [tag](int index) { return static_cast<char>((tag >> (8 * (3 - index))) & 0xFF); };
  if (letter(0) != 'B' || (letter(2) != 'I' && letter(2) != 'n')) return {};
  if (letter(1) == 'P' && letter(3) == 'N') return {true, true};
  if (letter(1) == 'P' && letter(3) == 'n') return {true, false};
  if (letter(1) == 'p' && letter(3) == 'N') return {false, true};
  return {};
}

namespace {

using Child = std::unique_ptr<BspNode>;

// The pos and neg child slots of a node, or nulls for a leaf.
template <class Node>
auto child_slots(Node& node) {
  using Slot = std::conditional_t<std::is_const_v<Node>, const Child*, Child*>;
  using Slots = std::array<Slot, 2>;
  if (auto* portal = std::get_if<BspPortal>(&node.payload)) return Slots{&portal->pos_node, &portal->neg_node};
  if (auto* internal = std::get_if<InternalNode>(&node.payload)) return Slots{&internal->pos_node, &internal->neg_node};
  return Slots{nullptr, nullptr};
}

std::array<const BspNode*, 2> children_of(const BspNode& node) {
  const auto slots = child_slots(node);
  return {slots[0] ? slots[0]->get() : nullptr, slots[1] ? slots[1]->get() : nullptr};
}

// Moves a node's children out so that destroying the node itself never recurses.
void detach_children(BspNode& node, std::vector<Child>& orphans) {
  for (Child* slot : child_slots(node)) {
    if (slot && *slot) orphans.push_back(std::move(*slot));
  }
}

// ---- reading ----

BspLeaf read_leaf(ByteCursor& c, BspTreeType type) {
  BspLeaf leaf;
  leaf.leaf_index = c.read_u32();
  if (type == BspTreeType::Physics) {
    leaf.solid = c.read_u32();
    leaf.sphere = Sphere::read(c);
    leaf.in_polys = read_u16_list(c, c.read_u32());
  }
  return leaf;
}

// Reads a node up to its first child: a leaf entirely, otherwise the tag and the plane.
Child read_head(ByteCursor& c, BspTreeType type) {
  const std::uint32_t tag = c.read_u32();
  if (tag == kLeafTag) return std::make_unique<BspNode>(read_leaf(c, type));
  const Plane plane = Plane::read(c);
  if (tag == kPortalTag) {
    BspPortal portal;
    portal.splitting_plane = plane;
    return std::make_unique<BspNode>(std::move(portal));
  }
  InternalNode internal;
  internal.node_type = tag;
  internal.splitting_plane = plane;
  return std::make_unique<BspNode>(std::move(internal));
}

void read_portal_tail(ByteCursor& c, BspTreeType type, BspPortal& portal) {
  if (type != BspTreeType::Drawing) return;
  portal.sphere = Sphere::read(c);
  const std::uint32_t poly_count = c.read_u32();
  const std::uint32_t portal_count = c.read_u32();
  portal.in_polys = read_u16_list(c, poly_count);
  portal.in_portals.reserve(c.reservable(portal_count, 4));
  for (std::uint32_t i = 0; i < portal_count; ++i) portal.in_portals.push_back(PortalPoly::read(c));
}

void read_internal_tail(ByteCursor& c, BspTreeType type, InternalNode& internal) {
  if (type != BspTreeType::Cell) internal.sphere = Sphere::read(c);
  if (type == BspTreeType::Drawing) internal.in_polys = read_u16_list(c, c.read_u32());
}

// Reads what follows a node's children.
void read_tail(ByteCursor& c, BspTreeType type, BspNode& node) {
  if (auto* portal = std::get_if<BspPortal>(&node.payload)) read_portal_tail(c, type, *portal);
  if (auto* internal = std::get_if<InternalNode>(&node.payload)) read_internal_tail(c, type, *internal);
}

// A node whose head has been read and whose children are being read, in on-disk order.
struct OpenNode {
  Child node;
  std::array<Child*, 2> wanted{};
  std::size_t wanted_count = 0;
  std::size_t filled = 0;
};

OpenNode open_node(Child node) {
  OpenNode open{std::move(node)};
  const auto slots = child_slots(*open.node);
  TagChildren children{true, true};
  if (auto* internal = std::get_if<InternalNode>(&open.node->payload)) children = children_for_tag(internal->node_type);
  if (slots[0] && children.pos) open.wanted[open.wanted_count++] = slots[0];
  if (slots[1] && children.neg) open.wanted[open.wanted_count++] = slots[1];
  return open;
}

// ---- writing ----

void write_count(OutputBuffer& out, std::size_t count) {
  if (count > std::numeric_limits<std::uint32_t>::max()) {
    throw BinaryError::custom(out.position(), "list too long for a u32 count");
  }
  out.write_u32(static_cast<std::uint32_t>(count));
}

void write_sphere(OutputBuffer& out, const std::optional<Sphere>& sphere) {
  sphere.value_or(Sphere{}).write(out);  // a missing sphere is 16 zero bytes
}

void write_leaf(OutputBuffer& out, BspTreeType type, const BspLeaf& leaf) {
  out.write_u32(kLeafTag);
  out.write_u32(leaf.leaf_index);
  if (type != BspTreeType::Physics) return;
  out.write_u32(leaf.solid);
  write_sphere(out, leaf.sphere);
  write_count(out, leaf.in_polys.size());
  write_u16_list(out, leaf.in_polys);
}

void write_head(OutputBuffer& out, BspTreeType type, const BspNode& node) {
  if (const auto* leaf = std::get_if<BspLeaf>(&node.payload)) return write_leaf(out, type, *leaf);
  if (const auto* portal = std::get_if<BspPortal>(&node.payload)) {
    out.write_u32(kPortalTag);
    portal->splitting_plane.write(out);
    return;
  }
  const auto& internal = std::get<InternalNode>(node.payload);
  out.write_u32(internal.node_type);
  internal.splitting_plane.write(out);
}

void write_portal_tail(OutputBuffer& out, BspTreeType type, const BspPortal& portal) {
  if (type != BspTreeType::Drawing) return;
  write_sphere(out, portal.sphere);
  write_count(out, portal.in_polys.size());
  write_count(out, portal.in_portals.size());
  write_u16_list(out, portal.in_polys);
  for (const PortalPoly& p : portal.in_portals) p.write(out);
}

void write_internal_tail(OutputBuffer& out, BspTreeType type, const InternalNode& internal) {
  if (type != BspTreeType::Cell) write_sphere(out, internal.sphere);
  if (type != BspTreeType::Drawing) return;
  write_count(out, internal.in_polys.size());
  write_u16_list(out, internal.in_polys);
}

void write_tail(OutputBuffer& out, BspTreeType type, const BspNode& node) {
  if (const auto* portal = std::get_if<BspPortal>(&node.payload)) write_portal_tail(out, type, *portal);
  if (const auto* internal = std::get_if<InternalNode>(&node.payload)) write_internal_tail(out, type, *internal);
}

// ---- comparing ----

// Everything but the children.
bool same_node_fields(const BspNode& a, const BspNode& b) {
  if (a.payload.index() != b.payload.index()) return false;
  if (const auto* leaf = std::get_if<BspLeaf>(&a.payload)) return *leaf == std::get<BspLeaf>(b.payload);
  if (const auto* portal = std::get_if<BspPortal>(&a.payload)) {
    const auto& other = std::get<BspPortal>(b.payload);
    return portal->splitting_plane == other.splitting_plane && portal->sphere == other.sphere &&
           portal->in_polys == other.in_polys && portal->in_portals == other.in_portals;
  }
  const auto& x = std::get<InternalNode>(a.payload);
  const auto& y = std::get<InternalNode>(b.payload);
  return x.node_type == y.node_type && x.splitting_plane == y.splitting_plane && x.sphere == y.sphere &&
         x.in_polys == y.in_polys;
}

}  // namespace

BspNode& BspNode::operator=(BspNode&& other) noexcept {
  if (this != &other) {
    BspNode old(std::move(*this));  // the old subtree goes through the non-recursive destructor
    payload = std::move(other.payload);
  }
  return *this;
}

BspNode::~BspNode() {
  std::vector<Child> orphans;
  detach_children(*this, orphans);
  while (!orphans.empty()) {
    Child node = std::move(orphans.back());
    orphans.pop_back();
    detach_children(*node, orphans);
  }
}

BspNode BspNode::read(ByteCursor& c, BspTreeType type) {
  std::vector<OpenNode> open_nodes;
  for (;;) {
    OpenNode current = open_node(read_head(c, type));
    if (current.wanted_count > 0) {
      open_nodes.push_back(std::move(current));
      continue;
    }
    Child finished = std::move(current.node);
    read_tail(c, type, *finished);
    // Hand each completed subtree to its parent until some parent still waits for a child.
    while (!open_nodes.empty()) {
      OpenNode& parent = open_nodes.back();
      *parent.wanted[parent.filled++] = std::move(finished);
      if (parent.filled < parent.wanted_count) break;
      finished = std::move(parent.node);
      open_nodes.pop_back();
      read_tail(c, type, *finished);
    }
    if (finished) return std::move(*finished);
  }
}

void BspNode::write(OutputBuffer& out, BspTreeType type) const {
  // Stage 0 writes the head, 1 and 2 descend into pos and neg, 3 writes the tail.
  struct Step {
    const BspNode* node;
    int stage;
  };
  std::vector<Step> steps{{this, 0}};
  while (!steps.empty()) {
    const BspNode& node = *steps.back().node;
    const int stage = steps.back().stage++;
    if (stage == 0) {
      write_head(out, type, node);
    } else if (stage <= 2) {
      if (const BspNode* child = children_of(node)[stage - 1]) steps.push_back({child, 0});
    } else {
      write_tail(out, type, node);
      steps.pop_back();
    }
  }
}

bool operator==(const BspNode& a, const BspNode& b) {
  std::vector<std::array<const BspNode*, 2>> pending{{&a, &b}};
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    if (!same_node_fields(*x, *y)) return false;
    const auto x_children = children_of(*x);
    const auto y_children = children_of(*y);
    for (std::size_t k = 0; k < 2; ++k) {
      if ((x_children[k] == nullptr) != (y_children[k] == nullptr)) return false;
      if (x_children[k]) pending.push_back({x_children[k], y_children[k]});
    }
  }
  return true;
}

}  // namespace velmora_dat::physics
