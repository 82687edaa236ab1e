// BSP trees: the encoding of each node kind in each tree type, the tag letters that decide an
// internal node's children, errors of short input, children that must precede their parent, and
// trees nested far deeper than any call stack would allow.
#include "velmora/dat/resources/physics.hpp"

#include <gtest/gtest.h>

#include "resources/byte_builder.hpp"

namespace {

using namespace velmora_dat::physics;
using velmora_common::binary::BinaryError;
using velmora_common::binary::ByteCursor;
using velmora_common::binary::Bytes;
using velmora_common::binary::OutputBuffer;
using velmora_test::ByteBuilder;
using velmora_test::prefix;

constexpr std::uint32_t kOne = 0x3F800000;  // 1.0f

// Fixed bit patterns rather than computed values, so read_exactly's byte-exact write-back shows
// each float keeps its bits. The first three words form the normal.
ByteBuilder& plane(ByteBuilder& b) { return b.floats({kOne, 0x80000000, 0x7FC00001, 0x40000000}); }
// Center x, y, z then radius, 16 bytes, matching the field order in the short-input error
// contexts.
ByteBuilder& sphere(ByteBuilder& b) { return b.floats({0x40400000, 0x40800000, 0x40A00000, kOne}); }
// A leaf as drawing and cell trees store it: tag and index, 8 bytes.
ByteBuilder& drawing_leaf(ByteBuilder& b, std::uint32_t index) { return b.u32(kLeafTag).u32(index); }

Bytes write_tree(const BspTree& tree, BspTreeType type) {
  OutputBuffer out;
  tree.write(out, type);
  return out.bytes();
}

// Reads a whole tree and checks that it used every byte and writes back to the same bytes.
BspTree read_exactly(const Bytes& data, BspTreeType type) {
  ByteCursor c(data);
  BspTree tree = BspTree::read(c, type);
  EXPECT_EQ(c.position(), data.size());
  EXPECT_EQ(write_tree(tree, type), data);
  return tree;
}

// Returns the error a read throws. If none is thrown, it records a test failure and returns a
// placeholder error, so callers still have a value to inspect.
BinaryError read_error(const Bytes& data, BspTreeType type) {
  ByteCursor c(data);
  try {
    BspTree::read(c, type);
  } catch (const BinaryError& e) {
    return e;
  }
  ADD_FAILURE() << "read succeeded";
  return BinaryError::custom(0, "no error");
}

TEST(BspLeaf, DrawingLeafIsTagAndIndexOnly) {
  // The leaf tag as raw stored bytes, which pins its byte order independently of kLeafTag.
  const Bytes data = ByteBuilder().raw({0x46, 0x41, 0x45, 0x4C}).u32(7).bytes();
  ASSERT_EQ(data.size(), 8u);
  const BspTree tree = read_exactly(data, BspTreeType::Drawing);
  ASSERT_EQ(tree.size(), 1u);
  const auto& leaf = std::get<BspLeaf>(tree.root());
  EXPECT_EQ(leaf.leaf_index, 7u);
  EXPECT_EQ(leaf.solid, 0u);
  EXPECT_FALSE(leaf.sphere.has_value());
  EXPECT_TRUE(leaf.in_polys.empty());
}

TEST(BspLeaf, PhysicsLeafCarriesSolidSphereAndPolygonKeys) {
  ByteBuilder b;
  // Tag, leaf index 2, solid 1, a 16-byte sphere, a 32-bit key count of 3 and three 16-bit keys: 4
  // + 4 + 4 + 16 + 4 + 6 = 38 bytes.
  b.u32(kLeafTag).u32(2).u32(1);
  sphere(b).u32(3).u16(4).u16(0xFFFF).u16(0);
  ASSERT_EQ(b.size(), 38u);
  const BspTree tree = read_exactly(b.bytes(), BspTreeType::Physics);
  const auto& leaf = std::get<BspLeaf>(tree.root());
  EXPECT_EQ(leaf.solid, 1u);
  ASSERT_TRUE(leaf.sphere.has_value());
  // Key 0xFFFF is kept as an ordinary key.
  EXPECT_EQ(leaf.in_polys, (std::vector<std::uint16_t>{4, 0xFFFF, 0}));
}

TEST(InternalNode, NegOnlyTagInDrawingTreeReadsPlaneChildSphereAndKeys) {
  ByteBuilder b;
  b.raw({0x4E, 0x49, 0x70, 0x42});  // "BpIN"
  plane(b);
  drawing_leaf(b, 9);
  // In a drawing tree, an internal node's sphere, key count and keys follow its children.
  sphere(b).u32(2).u16(10).u16(11);
  const BspTree tree = read_exactly(b.bytes(), BspTreeType::Drawing);
  const auto& internal = std::get<InternalNode>(tree.root());
  // The four raw bytes read little-endian as 0x4270494E, which is kept unchanged in node_type.
  EXPECT_EQ(internal.node_type, 0x4270494Eu);
  EXPECT_FALSE(internal.pos_node.has_value());
  ASSERT_TRUE(internal.neg_node.has_value());
  EXPECT_EQ(std::get<BspLeaf>(tree.node(*internal.neg_node)).leaf_index, 9u);
  EXPECT_TRUE(internal.sphere.has_value());
  EXPECT_EQ(internal.in_polys, (std::vector<std::uint16_t>{10, 11}));
}

TEST(InternalNode, ZeroTagHasNoChildrenAndIsWrittenBackAsZero) {
  ByteBuilder b;
  // Tag 0 gives no children. A physics internal node then stores just its plane and its sphere, 4
  // + 16 + 16 = 36 bytes.
  b.u32(0);
  plane(b);
  sphere(b);
  const BspTree tree = read_exactly(b.bytes(), BspTreeType::Physics);
  const auto& internal = std::get<InternalNode>(tree.root());
  EXPECT_EQ(internal.node_type, 0u);
  EXPECT_FALSE(internal.pos_node.has_value());
  EXPECT_FALSE(internal.neg_node.has_value());
  EXPECT_TRUE(internal.in_polys.empty());
}

TEST(InternalNode, TagLettersDecideTheChildren) {
  struct Case {
    const char* name;  // most significant byte first
    bool pos;
    bool neg;
  };
  // In these cases the second letter 'P' gives a positive child and the fourth letter 'N' a
  // negative one. Tags outside the accepted letters, such as "BPiN", "bPIN" or four 0xFF bytes,
  // get neither.
  const std::vector<Case> cases = {
      {"BPIN", true, true},   {"BPnN", true, true},   {"BPIn", true, false}, {"BPnn", true, false},
      {"BpIN", false, true},  {"BpnN", false, true},  {"Bpnn", false, false}, {"BPiN", false, false},
      {"BPNN", false, false}, {"bPIN", false, false}, {"APIN", false, false}, {"BPIm", false, false},
      {"BXIN", false, false}, {"\xFF\xFF\xFF\xFF", false, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::uint32_t tag = 0;
    // Packs the name into the tag with its first character in the highest byte, so 'B' lands in
    // bits 24 to 31.
    for (int i = 0; i < 4; ++i) tag = (tag << 8) | static_cast<std::uint8_t>(tc.name[i]);
    // A cell tree has no sphere or keys on internal nodes: tag, plane, children only.
    ByteBuilder b;
    b.u32(tag);
    plane(b);
    if (tc.pos) drawing_leaf(b, 1);
    if (tc.neg) drawing_leaf(b, 2);
    const BspTree tree = read_exactly(b.bytes(), BspTreeType::Cell);
    const auto& internal = std::get<InternalNode>(tree.root());
    EXPECT_EQ(internal.pos_node.has_value(), tc.pos);
    EXPECT_EQ(internal.neg_node.has_value(), tc.neg);
    if (tc.pos) {
      EXPECT_EQ(std::get<BspLeaf>(tree.node(*internal.pos_node)).leaf_index, 1u);
    }
    if (tc.neg) {
      EXPECT_EQ(std::get<BspLeaf>(tree.node(*internal.neg_node)).leaf_index, 2u);
    }
    EXPECT_FALSE(internal.sphere.has_value());
    // children_for_tag must agree with what the reader did for the same tag.
    EXPECT_EQ(children_for_tag(tag).pos, tc.pos);
    EXPECT_EQ(children_for_tag(tag).neg, tc.neg);
  }
}

TEST(BspPortal, PhysicsAndCellPortalsAreTagPlaneAndChildrenOnly) {
  for (BspTreeType type : {BspTreeType::Physics, BspTreeType::Cell}) {
    ByteBuilder b;
    // The portal tag as raw stored bytes.
    b.raw({0x54, 0x52, 0x4F, 0x50});
    plane(b);
    b.u32(0);  // pos: an internal node with tag 0
    plane(b);
    if (type == BspTreeType::Physics) sphere(b);
    b.u32(kLeafTag).u32(3);  // neg: a leaf
    // In a physics tree the leaf also stores solid 0, a sphere and a zero key count.
    if (type == BspTreeType::Physics) sphere(b.u32(0)).u32(0);
    const BspTree tree = read_exactly(b.bytes(), type);
    const auto& portal = std::get<BspPortal>(tree.root());
    // A portal's two children are plain indices rather than optionals, so both are always read.
    EXPECT_EQ(std::get<InternalNode>(tree.node(portal.pos_node)).node_type, 0u);
    EXPECT_EQ(std::get<BspLeaf>(tree.node(portal.neg_node)).leaf_index, 3u);
    EXPECT_FALSE(portal.sphere.has_value());
  }
}

TEST(BspPortal, DrawingPortalPutsBothCountsBeforeBothLists) {
  ByteBuilder b;
  b.u32(kPortalTag);
  plane(b);
  drawing_leaf(b, 1);
  drawing_leaf(b, 2);
  // After the sphere come the 32-bit polygon count 2 and portal count 1, then two 16-bit polygon
  // keys, then one 4-byte portal reference holding 5 and 7.
  sphere(b).raw({0x02, 0, 0, 0, 0x01, 0, 0, 0}).u16(0x0A0B).u16(0x0C0D).raw({0x05, 0x00, 0x07, 0x00});
  const BspTree tree = read_exactly(b.bytes(), BspTreeType::Drawing);
  const auto& portal = std::get<BspPortal>(tree.root());
  EXPECT_EQ(portal.in_polys, (std::vector<std::uint16_t>{0x0A0B, 0x0C0D}));
  ASSERT_EQ(portal.in_portals.size(), 1u);
  EXPECT_EQ(portal.in_portals[0], (PortalPoly{5, 7}));
}

TEST(BspTree, MissingSpheresAreWrittenAsZeros) {
  BspTree tree;
  InternalNode internal;
  internal.node_type = 0x4250496E;  // "BPIn": the writer follows the children present, not the tag
  internal.neg_node = tree.add(BspLeaf{4, 0, std::nullopt, {}});
  tree.add(std::move(internal));
  const Bytes written = write_tree(tree, BspTreeType::Physics);
  ByteBuilder expected;
  // Tag, the default plane as 16 zero bytes, and the child leaf (tag, index 4, solid 0, zero
  // sphere, zero key count). Last comes the parent's absent sphere as 16 zeros, after its child.
  expected.u32(0x4250496E).zeros(16).u32(kLeafTag).u32(4).u32(0).zeros(16).u32(0).zeros(16);
  EXPECT_EQ(written, expected.bytes());
}

// A child must already be in the tree, so no node can reach itself and every walk ends.
TEST(BspTree, RefusesChildrenThatAreNotAlreadyInTheTree) {
  BspTree tree;
  InternalNode dangling;
  dangling.pos_node = 0;
  // Index 0 does not exist in an empty tree, so the add throws.
  EXPECT_THROW(tree.add(dangling), std::invalid_argument);
  const BspIndex leaf = tree.add(BspLeaf{});
  BspPortal self_loop;
  self_loop.pos_node = leaf;
  self_loop.neg_node = leaf + 1;  // the portal's own index
  // Index 1 would be the portal itself. Refusing it keeps every child index below its parent's.
  EXPECT_THROW(tree.add(self_loop), std::invalid_argument);
  // Both refused adds left the tree unchanged.
  EXPECT_EQ(tree.size(), 1u);

  OutputBuffer out;
  // An empty tree has no root, so writing throws before any byte is output.
  EXPECT_THROW(BspTree().write(out, BspTreeType::Drawing), BinaryError);
  EXPECT_TRUE(out.bytes().empty());
}

TEST(BspTree, ShortInputFailsWithTheInnermostRecordContext) {
  ByteBuilder physics;  // BPIN with two physics leaves
  physics.u32(0x4250494E);
  plane(physics);
  // Byte offsets: tag 0-4 and plane 4-20. The first leaf spans 20-54, with its sphere at 32-48 and
  // its one key at 52-54. The second leaf spans 54-86, with its sphere at 66-82. The root's sphere
  // is at 86-102.
  sphere(physics.u32(kLeafTag).u32(1).u32(0)).u32(1).u16(5);
  sphere(physics.u32(kLeafTag).u32(2).u32(0)).u32(0);
  sphere(physics);
  const Bytes tree = physics.bytes();

  ByteBuilder drawing;
  drawing.u32(kPortalTag);
  plane(drawing);
  drawing_leaf(drawing, 1);
  drawing_leaf(drawing, 2);
  sphere(drawing).u32(0).u32(1).u16(3).u16(4);  // one portal reference
  const Bytes portal = drawing.bytes();

  // cut is how many leading bytes are kept, and context lists the expected field lines innermost
  // first.
  struct Case {
    const Bytes* data;
    BspTreeType type;
    std::size_t cut;
    std::vector<std::string> context;
  };
  // Cut 9 keeps the tag, normal x and one byte of y. Cut 80 and size - 1 fall in radii (78-82 and
  // 98-102). For the portal, size - 3 leaves one byte of the reference and size - 1 leaves three.
  // Integer fields such as tags, counts and keys add no context.
  const std::vector<Case> cases = {
      {&tree, BspTreeType::Physics, 3, {}},  // inside the tag
      {&tree, BspTreeType::Physics, 9, {"While parsing field 'y' in Vector3", "While parsing field 'normal' in Plane"}},
      {&tree, BspTreeType::Physics, 20, {}},  // first child's tag
      {&tree, BspTreeType::Physics, 32, {"While parsing field 'x' in Vector3", "While parsing field 'center' in Sphere"}},
      {&tree, BspTreeType::Physics, 53, {}},  // first child's key
      {&tree, BspTreeType::Physics, 80, {"While parsing field 'radius' in Sphere"}},  // second child's sphere
      {&tree, BspTreeType::Physics, tree.size() - 1, {"While parsing field 'radius' in Sphere"}},
      {&portal, BspTreeType::Drawing, portal.size() - 3, {"While parsing field 'portal_index' in PortalPoly"}},
      {&portal, BspTreeType::Drawing, portal.size() - 1, {"While parsing field 'poly_id' in PortalPoly"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.cut);
    velmora_test::expect_end_of_data(read_error(prefix(*tc.data, tc.cut), tc.type), tc.context);
  }
  // Every prefix of the physics tree, the empty one included, must end in the unexpected-end
  // error.
  for (std::size_t n = 0; n < tree.size(); ++n) {
    EXPECT_TRUE(read_error(prefix(tree, n), BspTreeType::Physics).is_unexpected_end()) << n;
  }
}

TEST(BspTree, HugeCountFailsAtTheEndOfInput) {
  ByteBuilder b;
  // A physics leaf that declares 0xFFFFFFFF keys but holds one must fail at the end of input, with
  // no field context.
  sphere(b.u32(kLeafTag).u32(0).u32(0)).u32(0xFFFFFFFF).u16(1);
  velmora_test::expect_end_of_data(read_error(b.bytes(), BspTreeType::Physics), {});
}

// Each level is a "BPIn" node with only a positive child: 20 bytes in a cell tree.
Bytes deep_cell_tree(std::size_t depth) {
  ByteBuilder b;
  // All levels' tags and planes come first and the leaf closes the innermost level, so 500000
  // levels take 500000 * 20 + 8 = 10000008 bytes.
  for (std::size_t i = 0; i < depth; ++i) plane(b.u32(0x4250496E));
  drawing_leaf(b, 42);
  return b.bytes();
}

TEST(BspTree, ExtremeNestingIsReadWrittenComparedAndDestroyedWithoutRecursion) {
  constexpr std::size_t kDepth = 500'000;  // far beyond what a recursive walk survives
  const Bytes data = deep_cell_tree(kDepth);
  // Held in an optional so the test can destroy it explicitly later.
  std::optional<BspTree> first = read_exactly(data, BspTreeType::Cell);
  ByteCursor c(data);
  BspTree second = BspTree::read(c, BspTreeType::Cell);
  // Comparing two such trees has to cope with the same depth.
  EXPECT_TRUE(*first == second);

  const BspNode* deepest = &second.root();
  // Walks down the positive children in a loop, from the root to the leaf at the bottom.
  for (std::size_t i = 0; i < kDepth; ++i) deepest = &second.node(*std::get<InternalNode>(*deepest).pos_node);
  EXPECT_EQ(std::get<BspLeaf>(*deepest).leaf_index, 42u);

  second = std::move(*first);  // replacing a deep tree destroys the old one
  // Destroys the moved-from tree as well.
  first.reset();
  EXPECT_EQ(write_tree(second, BspTreeType::Cell), data);

  // Dropping the leaf's last byte must still fail with the unexpected-end error after all 500000
  // levels have been read.
  const Bytes cut = prefix(data, data.size() - 1);
  EXPECT_TRUE(read_error(cut, BspTreeType::Cell).is_unexpected_end());
}

}  // namespace
