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
// Nesting depth is bounded only by the input's length, so reading, writing, comparing and
// destroying a tree walk it with an explicit stack: a hostile file cannot exhaust the call stack.
#pragma once

#include <cstdint>
#include <memory>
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

class BspNode;

struct BspLeaf {
  std::uint32_t leaf_index = 0;
  std::uint32_t solid = 0;
  std::optional<Sphere> sphere;
  std::vector<std::uint16_t> in_polys;

  friend bool operator==(const BspLeaf&, const BspLeaf&) = default;
};

struct BspPortal {
  Plane splitting_plane;
  std::unique_ptr<BspNode> pos_node;  // always present in a tree that was read
  std::unique_ptr<BspNode> neg_node;
  std::optional<Sphere> sphere;
  std::vector<std::uint16_t> in_polys;
  std::vector<PortalPoly> in_portals;
};

struct InternalNode {
  std::uint32_t node_type = 0;  // the tag exactly as read
  Plane splitting_plane;
  std::unique_ptr<BspNode> pos_node;
  std::unique_ptr<BspNode> neg_node;
  std::optional<Sphere> sphere;
  std::vector<std::uint16_t> in_polys;
};

// Which children an internal node's tag calls for.
struct TagChildren {
  bool pos = false;
  bool neg = false;
};
TagChildren children_for_tag(std::uint32_t tag);

class BspNode {
 public:
  using Payload = std::variant<BspLeaf, BspPortal, InternalNode>;

  // Implicit: any payload is a node.
  BspNode(BspLeaf leaf) : payload(std::move(leaf)) {}
  BspNode(BspPortal portal) : payload(std::move(portal)) {}
  BspNode(InternalNode internal) : payload(std::move(internal)) {}
  BspNode(BspNode&& other) noexcept = default;
  BspNode& operator=(BspNode&& other) noexcept;
  ~BspNode();

  // Reads a whole subtree; on success the cursor is just past it.
  static BspNode read(ByteCursor& cursor, BspTreeType type);
  // Writes the subtree; children are written as present, without consulting the tag.
  void write(OutputBuffer& out, BspTreeType type) const;

  // Structural, bitwise equality of whole subtrees.
  friend bool operator==(const BspNode& a, const BspNode& b);

  Payload payload;
};

}  // namespace velmora_dat::physics
