// BSP trees over a graphics object's polygons.
//
// Every node starts with a u32 tag: LEAF (0x4C454146) is a leaf, PORT (0x504F5254) a portal node,
// any other value an internal node whose tag letters (most significant byte first) say which
// children follow: "BP?N" both, "BP?n" positive only, "Bp?N" negative only, where ? is 'I' or
// 'n'; any other tag has no children. The tree type decides which optional fields are encoded:
//
//   leaf      tag, leaf_index; Physics: solid, sphere, u32 count, count x u16 in_polys
//   portal    tag, plane, pos, neg; Drawing: sphere, u32 poly count, u32 portal count,
//             in_polys (u16 each), in_portals (portal_index u16, poly_id u16 each)
//   internal  tag, plane, children per tag; Drawing and Physics: sphere;
//             Drawing: u32 count, count x u16 in_polys
//
// A sphere that the encoding needs but the node lacks is written as 16 zero bytes.
//
// Nesting depth is bounded only by the input's length. A tree keeps its nodes in one list and
// names children by their index in it, so destroying and comparing a tree touch no call stack at
// all, and reading and writing walk it with an explicit stack: a hostile file cannot exhaust
// the call stack.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "velmora/common/binary.hpp"
#include "velmora/common/math.hpp"

namespace velmora_dat::physics {

using velmora_common::binary::ByteCursor;
using velmora_common::binary::OutputBuffer;
using velmora_common::math::Plane;
using velmora_common::math::Sphere;

enum class BspTreeType : std::uint32_t { Drawing = 0, Physics = 1, Cell = 2 };

inline constexpr std::uint32_t kLeafTag = 0x4C454146;    // "LEAF"
inline constexpr std::uint32_t kPortalTag = 0x504F5254;  // "PORT"

struct PortalPoly {
  std::uint16_t portal_index = 0;
  std::uint16_t poly_id = 0;

  static PortalPoly read(ByteCursor& cursor);
  void write(OutputBuffer& out) const;

  friend bool operator==(const PortalPoly&, const PortalPoly&) = default;
};

// A node's place in its tree's node list.
using BspIndex = std::uint32_t;

struct BspLeaf {
  std::uint32_t leaf_index = 0;
  std::uint32_t solid = 0;
  std::optional<Sphere> sphere;
  std::vector<std::uint16_t> in_polys;

  friend bool operator==(const BspLeaf&, const BspLeaf&) = default;
};

struct BspPortal {
  Plane splitting_plane;
  BspIndex pos_node = 0;  // a portal always has both children
  BspIndex neg_node = 0;
  std::optional<Sphere> sphere;
  std::vector<std::uint16_t> in_polys;
  std::vector<PortalPoly> in_portals;

  friend bool operator==(const BspPortal&, const BspPortal&) = default;
};

struct InternalNode {
  std::uint32_t node_type = 0;  // the tag exactly as read
  Plane splitting_plane;
  std::optional<BspIndex> pos_node;
  std::optional<BspIndex> neg_node;
  std::optional<Sphere> sphere;
  std::vector<std::uint16_t> in_polys;

  friend bool operator==(const InternalNode&, const InternalNode&) = default;
};

using BspNode = std::variant<BspLeaf, BspPortal, InternalNode>;

// Which children an internal node's tag calls for.
struct TagChildren {
  bool pos = false;
  bool neg = false;
};
TagChildren children_for_tag(std::uint32_t tag);

// A whole tree. Nodes are stored children before their parent, the positive subtree before the
// negative one, and the root last: the order in which reading completes them and in which a
// recursive builder adds them. Every tree built that way stores one shape one way, so two trees
// are equal exactly when their node lists are.
class BspTree {
 public:
  // Appends a node whose children are already in the tree and returns its index; the last node
  // added is the root. A child index not below the new node's own is a builder's mistake and
  // throws std::invalid_argument, which keeps every walk of the tree finite.
  BspIndex add(BspNode node);

  // Reads a whole tree; on success the cursor is just past it.
  static BspTree read(ByteCursor& cursor, BspTreeType type);
  // Writes the tree from its root; children are written as present, without consulting the
  // tag. A tree without nodes has no encoding and fails with a BinaryError.
  void write(OutputBuffer& out, BspTreeType type) const;

  bool empty() const { return nodes_.empty(); }
  std::size_t size() const { return nodes_.size(); }
  const BspNode& node(BspIndex index) const { return nodes_.at(index); }
  const BspNode& root() const { return nodes_.back(); }  // of a tree that is not empty
  BspIndex root_index() const { return static_cast<BspIndex>(nodes_.size() - 1); }

  friend bool operator==(const BspTree&, const BspTree&) = default;

 private:
  std::vector<BspNode> nodes_;
};

}  // namespace velmora_dat::physics
