/*
 * Reads and writes BSP trees in physics, drawing and cell forms, each storing different extras in
 * leaves and after a node's children. Nodes live in a flat vector and name their children by
 * index. add() requires children to exist before their parent, so the reader adds the root last.
 * On disk a tree is pre-order: a node's head, its children positive first, then its tail. The
 * reader rebuilds this with a stack of open nodes and the writer walks it with a stack of staged
 * steps, so depth needs no recursion.
 */
#include "velmora/dat/resources/physics.hpp"

#include <array>
#include <limits>
#include <stdexcept>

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
  // letter(0) is the most significant byte. A tag needs 'B' first and 'I' or 'n' third, and the
  // upper-case second and fourth letters mark the positive and negative child. Example: B, P, n, n
  // gives {true, false}, while B, p, I, n gives none.
  const auto letter = [tag](int index) { return static_cast<char>((tag >> (8 * (3 - index))) & 0xFF); };
  if (letter(0) != 'B' || (letter(2) != 'I' && letter(2) != 'n')) return {};
  if (letter(1) == 'P' && letter(3) == 'N') return {true, true};
  if (letter(1) == 'P' && letter(3) == 'n') return {true, false};
  if (letter(1) == 'p' && letter(3) == 'N') return {false, true};
  return {};
}

namespace {

enum class ChildSlot { Pos, Neg };

// The present children of a node, positive first.
struct Children {
  std::array<BspIndex, 2> index{};
  std::size_t count = 0;
};

Children children_of(const BspNode& node) {
  Children children;
  const auto add = [&](std::optional<BspIndex> child) {
    if (child) children.index[children.count++] = *child;
  };
  // A leaf matches neither branch and yields a count of 0.
  if (const auto* portal = std::get_if<BspPortal>(&node)) {
    add(portal->pos_node);
    add(portal->neg_node);
  } else if (const auto* internal = std::get_if<InternalNode>(&node)) {
    add(internal->pos_node);
    add(internal->neg_node);
  }
  return children;
}

void set_child(BspNode& node, ChildSlot slot, BspIndex child) {
  if (auto* portal = std::get_if<BspPortal>(&node)) {
    (slot == ChildSlot::Pos ? portal->pos_node : portal->neg_node) = child;
  } else if (auto* internal = std::get_if<InternalNode>(&node)) {
    (slot == ChildSlot::Pos ? internal->pos_node : internal->neg_node) = child;
  }
}

// ---- reading ----

BspLeaf read_leaf(ByteCursor& c, BspTreeType type) {
  BspLeaf leaf;
  leaf.leaf_index = c.read_u32();
  // Only physics leaves carry solid, a sphere and a polygon list; other forms store just the
  // index.
  if (type == BspTreeType::Physics) {
    leaf.solid = c.read_u32();
    leaf.sphere = Sphere::read(c);
    leaf.in_polys = read_u16_list(c, c.read_u32());
  }
  return leaf;
}

// Reads a node up to its first child: a leaf entirely, otherwise the tag and the plane.
BspNode read_head(ByteCursor& c, BspTreeType type) {
  const std::uint32_t tag = c.read_u32();
  // Any tag other than the leaf and portal tags becomes an internal node that keeps the tag, which
  // then decides its children.
  if (tag == kLeafTag) return read_leaf(c, type);
  const Plane plane = Plane::read(c);
  if (tag == kPortalTag) {
    BspPortal portal;
    portal.splitting_plane = plane;
    return portal;
  }
  InternalNode internal;
  internal.node_type = tag;
  internal.splitting_plane = plane;
  return internal;
}

void read_portal_tail(ByteCursor& c, BspTreeType type, BspPortal& portal) {
  if (type != BspTreeType::Drawing) return;
  portal.sphere = Sphere::read(c);
  // Both counts come before both lists, so the polygon list is read before the portal list.
  const std::uint32_t poly_count = c.read_u32();
  const std::uint32_t portal_count = c.read_u32();
  portal.in_polys = read_u16_list(c, poly_count);
  portal.in_portals.reserve(c.reservable(portal_count, 4));
  for (std::uint32_t i = 0; i < portal_count; ++i) portal.in_portals.push_back(PortalPoly::read(c));
}

void read_internal_tail(ByteCursor& c, BspTreeType type, InternalNode& internal) {
  // Cell nodes have no sphere, and only drawing nodes add a polygon list.
  if (type != BspTreeType::Cell) internal.sphere = Sphere::read(c);
  if (type == BspTreeType::Drawing) internal.in_polys = read_u16_list(c, c.read_u32());
}

// Reads what follows a node's children.
void read_tail(ByteCursor& c, BspTreeType type, BspNode& node) {
  if (auto* portal = std::get_if<BspPortal>(&node)) read_portal_tail(c, type, *portal);
  if (auto* internal = std::get_if<InternalNode>(&node)) read_internal_tail(c, type, *internal);
}

// A node whose head has been read and whose children are being read, in on-disk order.
struct OpenNode {
  BspNode node;
  // Slots announced by the head, positive first; filled counts how many are already set.
  std::array<ChildSlot, 2> wanted{};
  std::size_t wanted_count = 0;
  std::size_t filled = 0;
};

OpenNode open_node(BspNode node) {
  TagChildren children;
  // Portals always have both children, an internal node's tag decides its children, and a leaf
  // gets none.
  if (std::holds_alternative<BspPortal>(node)) children = {true, true};
  if (const auto* internal = std::get_if<InternalNode>(&node)) children = children_for_tag(internal->node_type);
  OpenNode open{std::move(node)};
  if (children.pos) open.wanted[open.wanted_count++] = ChildSlot::Pos;
  if (children.neg) open.wanted[open.wanted_count++] = ChildSlot::Neg;
  return open;
}

// ---- writing ----

void write_count(OutputBuffer& out, std::size_t count) {
  // A count above the u32 range throws instead of being truncated.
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
  // For non-physics forms the leaf index is the only leaf field, mirroring read_leaf.
  if (type != BspTreeType::Physics) return;
  out.write_u32(leaf.solid);
  write_sphere(out, leaf.sphere);
  write_count(out, leaf.in_polys.size());
  write_u16_list(out, leaf.in_polys);
}

void write_head(OutputBuffer& out, BspTreeType type, const BspNode& node) {
  if (const auto* leaf = std::get_if<BspLeaf>(&node)) return write_leaf(out, type, *leaf);
  if (const auto* portal = std::get_if<BspPortal>(&node)) {
    out.write_u32(kPortalTag);
    portal->splitting_plane.write(out);
    return;
  }
  // The stored tag is written back unchanged, and the reader derives this node's children from
  // that tag.
  const auto& internal = std::get<InternalNode>(node);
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
  if (const auto* portal = std::get_if<BspPortal>(&node)) write_portal_tail(out, type, *portal);
  if (const auto* internal = std::get_if<InternalNode>(&node)) write_internal_tail(out, type, *internal);
}

}  // namespace

BspIndex BspTree::add(BspNode node) {
  const Children children = children_of(node);
  for (std::size_t k = 0; k < children.count; ++k) {
    // Each child index must name a node already in the vector.
    if (children.index[k] >= nodes_.size()) throw std::invalid_argument("a BSP node's child must be added before it");
  }
  // Adding stops once the size reaches the largest BspIndex, so every returned index fits the
  // type.
  if (nodes_.size() >= std::numeric_limits<BspIndex>::max()) throw std::length_error("too many BSP nodes");
  nodes_.push_back(std::move(node));
  return static_cast<BspIndex>(nodes_.size() - 1);
}

BspTree BspTree::read(ByteCursor& c, BspTreeType type) {
  BspTree tree;
  std::vector<OpenNode> open_nodes;
  for (;;) {
    OpenNode current = open_node(read_head(c, type));
    // A node with children stays open, and its tail waits until those children are done.
    if (current.wanted_count > 0) {
      open_nodes.push_back(std::move(current));
      continue;
    }
    // A childless node is complete at once.
    read_tail(c, type, current.node);
    BspIndex finished = tree.add(std::move(current.node));
    // Hand each completed subtree to its parent until some parent still waits for a child.
    while (!open_nodes.empty()) {
      OpenNode& parent = open_nodes.back();
      // Children arrive in the order listed in wanted, so the positive slot fills before the
      // negative.
      set_child(parent.node, parent.wanted[parent.filled++], finished);
      if (parent.filled < parent.wanted_count) break;
      BspNode done = std::move(parent.node);
      open_nodes.pop_back();
      // A parent's tail follows its last child on disk, so it can be read only now.
      read_tail(c, type, done);
      finished = tree.add(std::move(done));
    }
    // An empty stack means the root just finished; any bytes after it are left to the caller.
    if (open_nodes.empty()) return tree;
  }
}

void BspTree::write(OutputBuffer& out, BspTreeType type) const {
  // An empty tree cannot be written, because the walk starts from the root.
  if (nodes_.empty()) throw BinaryError::custom(out.position(), "a BSP tree needs a root node");
  // Stage 0 writes the head, 1 and 2 descend into the children present, 3 writes the tail.
  struct Step {
    BspIndex node;
    std::size_t stage;
  };
  std::vector<Step> steps{{root_index(), 0}};
  while (!steps.empty()) {
    const BspNode& node = nodes_[steps.back().node];
    // The stage is read and then advanced in place, so returning to this step moves it to the next
    // stage.
    const std::size_t stage = steps.back().stage++;
    if (stage == 0) {
      write_head(out, type, node);
    } else if (stage <= 2) {
      const Children children = children_of(node);
      // An absent child skips its stage, so a leaf goes from head straight to tail.
      if (stage <= children.count) steps.push_back({children.index[stage - 1], 0});
    } else {
      write_tail(out, type, node);
      steps.pop_back();
    }
  }
}

}  // namespace velmora_dat::physics
