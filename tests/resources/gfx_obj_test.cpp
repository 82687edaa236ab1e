// Graphics objects: layout by flags, what pruning keeps, the canonical output form, and the
// errors of damaged input.
#include "velmora/dat/resources/gfx_obj.hpp"

#include <gtest/gtest.h>

#include "resources/byte_builder.hpp"
#include "resources/gfx_obj_fixture.hpp"
#include "support/truncation.hpp"

namespace {

using velmora_common::binary::Bytes;
using velmora_dat::file_type::GfxObj;
using velmora_test::ByteBuilder;
using velmora_test::prefix;
using namespace velmora_test::gfx_obj;

Bytes pack(const GfxObj& obj) {
  auto packed = obj.pack();
  EXPECT_TRUE(packed.has_value()) << packed.error().message();
  return packed ? *packed : Bytes{};
}

GfxObj unpack(const Bytes& data) {
  auto obj = GfxObj::unpack(data);
  EXPECT_TRUE(obj.has_value()) << obj.error().message();
  return obj ? std::move(*obj) : GfxObj{};
}

// Unpacks, prunes and packs, so tests compare pruned output as bytes.
Bytes prune_and_pack(const Bytes& data) {
  GfxObj obj = unpack(data);
  obj.prune();
  return pack(obj);
}

TEST(GfxObj, SmallestObjectIs29BytesAndIsUnchangedByPruning) {
  // The 29 bytes are id 1, flags 0, a one-byte surface count of zero, vertex type 1, a vertex
  // count of 0 and a 12-byte sort center. Flags 0 leave out every tree and polygon list.
  const Bytes data = ByteBuilder().raw({1, 0, 0, 0, 0, 0, 0, 0, 0x00, 1, 0, 0, 0, 0, 0, 0, 0}).zeros(12).bytes();
  ASSERT_EQ(data.size(), 29u);
  const GfxObj obj = unpack(data);
  EXPECT_EQ(obj.id, 1u);
  EXPECT_TRUE(obj.surfaces.empty());
  EXPECT_EQ(pack(obj), data);
  EXPECT_EQ(prune_and_pack(data), data);
}

TEST(GfxObj, WithoutPhysicsPruningRemovesEveryVertex) {
  ByteBuilder in;
  // Flags 0 mean no physics polygons, so no vertex is named and pruning writes a vertex count of
  // zero.
  vertex(vertex(header(in, 0, 2), 0, kOne), 1, kTwo);
  sort_center(in);
  ByteBuilder out;
  sort_center(header(out, 0, 0));
  const GfxObj obj = unpack(in.bytes());
  EXPECT_EQ(obj.vertices.size(), 2u);
  EXPECT_EQ(pack(obj), in.bytes());
  EXPECT_EQ(prune_and_pack(in.bytes()), out.bytes());
}

// An object with every section its flags ask for: one vertex, one polygon per section.
Bytes object_with_flags(std::uint32_t flags) {
  // Sections come in stored order: vertices, physics polygons and tree (bit 0x01), sort center,
  // drawing polygons and tree (bit 0x02), did_degrade (bit 0x08). Each polygon section starts with
  // a one-byte count of 1.
  ByteBuilder b;
  vertex(header(b, flags, 1), 0, kOne);
  if (flags & 0x01) physics_leaf(polygon(b.u8(1), 0, {0}));
  sort_center(b);
  if (flags & 0x02) drawing_leaf(polygon(b.u8(1), 0, {0}));
  if (flags & 0x08) b.u32(0xDEADBEEF);
  return b.bytes();
}

std::uint32_t written_flags(const Bytes& packed) { return velmora_common::binary::ByteCursor(packed, 4).read_u32(); }

TEST(GfxObj, PruningClearsOnlyTheDrawingFlag) {
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> cases = {
      {0x0B, 0x09}, {0x06, 0x04}, {0x02, 0x00}, {0x01, 0x01}, {0xFFFFFFFF, 0xFFFFFFFD}, {0xF0F0F0F2, 0xF0F0F0F0}};
  for (const auto& [in, pruned] : cases) {
    SCOPED_TRACE(in);
    const Bytes data = object_with_flags(in);
    EXPECT_EQ(pack(unpack(data)), data);
    const Bytes out = prune_and_pack(data);
    EXPECT_EQ(written_flags(out), pruned);
    // did_degrade survives pruning exactly when bit 0x08 was set.
    EXPECT_EQ(unpack(out).did_degrade, (in & 0x08) ? std::optional<std::uint32_t>(0xDEADBEEF) : std::nullopt);
  }
}

TEST(GfxObj, PruningKeepsOnlyVerticesNamedByPhysicsPolygonsWithoutUvsOrNormals) {
  ByteBuilder in;
  header(in, 0x03, 7);
  // The physics polygons name keys 3, 1 and 5 only. Keys 0, 2 and 0x7FFF are named by the drawing
  // polygon alone, and 0x8000 by nobody.
  for (std::uint16_t key : {0, 1, 2, 3, 5, 0x7FFF, 0x8000}) vertex(in, key, kOne);
  in.u8(2);
  polygon(in, 0, {3, 1, -1});
  polygon(in, 1, {5, -32768});  // -32768 is 0x8000 as a signed id: it names nothing
  physics_leaf(in);
  sort_center(in);
  polygon(in.u8(1), 0, {0, 2, 0x7FFF});  // drawing polygons keep nothing alive
  drawing_leaf(in);

  ByteBuilder out;
  header(out, 0x01, 3);
  // Each kept vertex is written with a zero UV count, its original origin and a zeroed 12-byte
  // normal, in ascending key order.
  for (std::uint16_t key : {1, 3, 5}) out.u16(key).u16(0).floats({kOne, kTwo, kThree}).zeros(12);
  out.u8(2);
  polygon(out, 0, {3, 1, -1});
  polygon(out, 1, {5, -32768});
  physics_leaf(out);
  sort_center(out);

  EXPECT_EQ(pack(unpack(in.bytes())), in.bytes());
  EXPECT_EQ(prune_and_pack(in.bytes()), out.bytes());
  EXPECT_EQ(prune_and_pack(out.bytes()), out.bytes()) << "pruning twice changes nothing";
}

// Canonical output sorts vertices and polygons by key, keeps one vertex per key, writes each count
// in its shortest form and drops bytes after did_degrade.
TEST(GfxObj, OutputIsCanonical) {
  ByteBuilder in;
  header(in, 0x09, 4);
  vertex(in, 2, kThree);
  vertex(in, 0, kOne);
  vertex(in, 1, kTwo);
  vertex(in, 0, kTwo);  // repeated key: the later vertex wins
  in.raw({0x80, 0x02});  // count 2 in a needlessly long form
  polygon(in, 9, {1});
  polygon(in, 4, {0});
  physics_leaf(in);
  sort_center(in);
  in.u32(77).raw({0xAA, 0xBB});  // did_degrade, then bytes that belong to nothing

  ByteBuilder out;
  header(out, 0x09, 3);
  vertex(out, 0, kTwo);
  vertex(out, 1, kTwo);
  vertex(out, 2, kThree);
  out.u8(2);
  polygon(out, 4, {0});
  polygon(out, 9, {1});
  physics_leaf(out);
  sort_center(out);
  out.u32(77);

  const Bytes once = pack(unpack(in.bytes()));
  EXPECT_EQ(once, out.bytes());
  EXPECT_EQ(pack(unpack(once)), once);
}

TEST(GfxObj, LargeCountsUseTheirShortestForms) {
  // 200 surfaces and 300 physics polygons: a two-byte smart vector count and polygon count.
  ByteBuilder in;
  // Id 1 and flags 0x01, then a surface count of 200 in the two-byte form. A first byte with the
  // high bit set starts that form, so one byte holds at most 0x7F.
  in.u32(1).u32(0x01).raw({0x80, 200});
  for (std::uint32_t i = 0; i < 200; ++i) in.u32(i);
  // Vertex type 1 and zero vertices, then 300 as the two-byte form 0x81 0x2C, that is 0x012C.
  in.u32(1).u32(0).raw({0x81, 0x2C});
  for (std::uint16_t key = 0; key < 300; ++key) polygon(in, key, {});
  physics_leaf(in);
  sort_center(in);
  EXPECT_EQ(pack(unpack(in.bytes())), in.bytes());
}

TEST(GfxObj, VertexTypeWithoutLayoutRoundTripsWhenEmpty) {
  ByteBuilder in;
  // Id 5, flags 0, no surfaces, vertex type 0 and no vertices; an unsupported vertex type passes
  // when there is nothing to lay out.
  in.u32(5).u32(0).raw({0x00}).u32(0).u32(0);
  sort_center(in);
  const GfxObj obj = unpack(in.bytes());
  EXPECT_EQ(obj.vertex_type, 0u);
  EXPECT_EQ(pack(obj), in.bytes());
}

TEST(GfxObj, VertexTypeWithoutLayoutAndVerticesIsRejected) {
  ByteBuilder in;
  in.u32(5).u32(0).raw({0x02}).u32(1).u32(2).u32(7).u32(3);
  vertex(in, 0, kOne);
  sort_center(in);
  const auto result = GfxObj::unpack(in.bytes());
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(result.error().is_unexpected_end());
  // 0x11 is offset 17: id 4, flags 4, surface count 1 and two surface words 8.
  EXPECT_EQ(result.error().message(), "unsupported vertex type 7 with 3 vertices at 0x11");
}

TEST(GfxObj, DamagedInputFailsWithTheInnermostRecordContext) {
  const Bytes whole = object_with_flags(0x0B);
  ByteBuilder huge_vertex_count;
  header(huge_vertex_count, 0, 0xFFFFFFFF).zeros(30);  // one vertex, then two bytes
  ByteBuilder huge_smart_vector;
  huge_smart_vector.u32(1).u32(0).raw({0xFF, 0xFF, 0xFF, 0xFF}).zeros(64);
  ByteBuilder huge_polygon_count;
  header(huge_polygon_count, 0x01, 0).raw({0xFF, 0xFF, 0xFF, 0xFF}).zeros(64);
  struct Case {
    const char* what;
    Bytes data;
    std::vector<std::string> context;
  };
  // Cut 27 falls in origin x because the header ends at 21 and key and UV count take 4 bytes. The
  // sort center begins 39 bytes before the end (drawing count 1, polygon 14, leaf 8, did_degrade
  // 4), so cutting 34 from the end leaves 5 of its bytes, inside y.
  const std::vector<Case> cases = {
      {"inside flags", prefix(whole, 6), {}},
      {"inside a vertex origin", prefix(whole, 27), {"While parsing field 'x' in Vector3", "While parsing field 'origin' in SWVertex"}},
      {"inside the sort center", prefix(whole, whole.size() - 34), {"While parsing field 'y' in Vector3"}},
      {"inside the drawing tree", prefix(whole, whole.size() - 6), {}},
      {"inside did_degrade", prefix(whole, whole.size() - 1), {}},
      {"vertex count beyond the input", huge_vertex_count.bytes(), {"While parsing field 'num_uvs' in SWVertex"}},
      {"smart vector count beyond the input", huge_smart_vector.bytes(), {}},
      {"polygon count beyond the input", huge_polygon_count.bytes(), {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    const auto result = GfxObj::unpack(tc.data);
    ASSERT_FALSE(result.has_value());
    velmora_test::expect_end_of_data(result.error(), tc.context);
  }
  velmora_test::expect_every_prefix_fails(
      whole, [](const Bytes& cut) { return velmora_test::failure_of(GfxObj::unpack(cut)); });
}

}  // namespace
