// Vertices and polygons: which optional lists a polygon carries, bit-exact round trips, and the
// errors of short input.
#include "velmora/dat/resources/graphics.hpp"

#include <gtest/gtest.h>

#include "resources/byte_builder.hpp"

namespace {

using namespace velmora_dat::graphics;
using velmora_common::binary::BinaryError;
using velmora_common::binary::ByteCursor;
using velmora_common::binary::Bytes;
using velmora_common::binary::OutputBuffer;
using velmora_test::ByteBuilder;
using velmora_test::prefix;

template <class Record>
Bytes write_record(const Record& record) {
  OutputBuffer out;
  record.write(out);
  return out.bytes();
}

struct PolygonLayout {
  std::uint8_t n;
  std::uint8_t stippling;
  std::int32_t sides_type;
  std::size_t pos_uvs;
  std::size_t neg_uvs;
};

Bytes polygon_bytes(const PolygonLayout& layout) {
  ByteBuilder b;
  // The fixed 10-byte head: count and stippling as one byte each, sides type as four bytes, then
  // the two surface ids 0x1234 and 0xFFFE, the second of which reads back as -2.
  b.u8(layout.n).u8(layout.stippling).u32(static_cast<std::uint32_t>(layout.sides_type)).u16(0x1234).u16(0xFFFE);
  static constexpr std::uint16_t kIds[] = {0xFFFF, 0x8000, 0x0001};
  // Vertex ids cycle through three values that cover the signed edges: read as int16 they give -1,
  // -32768 and 1.
  for (std::uint8_t i = 0; i < layout.n; ++i) b.u16(kIds[i % 3]);
  // UV bytes differ per side and per position, so a list written to the wrong side or in the wrong
  // order breaks the byte comparison.
  for (std::size_t i = 0; i < layout.pos_uvs; ++i) b.u8(static_cast<std::uint8_t>(0x10 + i));
  for (std::size_t i = 0; i < layout.neg_uvs; ++i) b.u8(static_cast<std::uint8_t>(0x20 + i));
  return b.bytes();
}

TEST(Polygon, StipplingAndSidesTypeDecideTheUvLists) {
  // The cases expect a positive UV list unless stippling bit 0x04 is set, and a negative list only
  // when sides_type is 2 and bit 0x08 is clear. Each list present holds one byte per vertex, so
  // n=255 carries 255 positive UV bytes.
  const std::vector<PolygonLayout> layouts = {
      {0, 0x00, 2, 0, 0},  // no vertices: 10 bytes whatever the flags say
      {0, 0xFF, 7, 0, 0},
      {3, 0x04, 2, 0, 3},  // 19 bytes
      {3, 0x00, 1, 3, 0},  // 19 bytes
      {3, 0x0C, 2, 0, 0},  // 16 bytes
      {3, 0x00, 2, 3, 3},  // 22 bytes
      {3, 0x08, 2, 3, 0},
      {3, 0xF3, 2, 3, 3},  // other stippling bits are carried, not interpreted
      {255, 0x00, -1, 255, 0},
  };
  for (const PolygonLayout& layout : layouts) {
    SCOPED_TRACE(testing::Message() << "n=" << int(layout.n) << " stippling=" << int(layout.stippling)
                                    << " sides_type=" << layout.sides_type);
    const Bytes data = polygon_bytes(layout);
    // The size check guards the builder itself: 10 head bytes, two per vertex id and one per UV
    // index, e.g. 10 + 6 + 3 + 3 = 22 for three vertices with both lists.
    EXPECT_EQ(data.size(), 10 + 2 * layout.n + layout.pos_uvs + layout.neg_uvs);
    ByteCursor c(data);
    const Polygon poly = Polygon::read(c);
    // The reader must consume exactly the built bytes; a leftover or overrun means it expected a
    // list where none is stored, or skipped one that is.
    EXPECT_EQ(c.position(), data.size());
    EXPECT_EQ(poly.vertex_ids.size(), layout.n);
    EXPECT_EQ(poly.pos_uv_indices.size(), layout.pos_uvs);
    EXPECT_EQ(poly.neg_uv_indices.size(), layout.neg_uvs);
    EXPECT_EQ(poly.sides_type, layout.sides_type);
    EXPECT_EQ(write_record(poly), data);
  }
}

TEST(Polygon, VertexIdsAreSignedAndSurfacesCarried) {
  const Bytes data = polygon_bytes({3, 0x0C, 0, 0, 0});
  ByteCursor c(data);
  const Polygon poly = Polygon::read(c);
  EXPECT_EQ(poly.vertex_ids, (std::vector<std::int16_t>{-1, -32768, 1}));
  EXPECT_EQ(poly.pos_surface, 0x1234);
  EXPECT_EQ(poly.neg_surface, -2);
}

TEST(Polygon, ShortInputIsTheBareEndOfDataError) {
  const Bytes data = polygon_bytes({3, 0x00, 2, 3, 3});
  // Every proper prefix of the 22-byte polygon, from empty to one byte short, must fail. The empty
  // expected context means Polygon reads report the bare end-of-data error without naming a field.
  for (std::size_t n = 0; n < data.size(); ++n) {
    SCOPED_TRACE(n);
    const Bytes cut = prefix(data, n);
    ByteCursor c(cut);
    try {
      Polygon::read(c);
      ADD_FAILURE() << "read succeeded";
    } catch (const BinaryError& e) {
      velmora_test::expect_end_of_data(e, {});
    }
  }
}

// Builds a vertex as a 16-bit declared UV count, origin and normal as three raw float bit patterns
// each, then stored_uvs pairs. Declared and stored counts may differ, so the reader can be made to
// run out of input partway through the UV list.
Bytes vertex_bytes(std::uint16_t declared_uvs, std::size_t stored_uvs) {
  ByteBuilder b;
  // The normal holds negative zero, a NaN with payload and a subnormal, so the write-back
  // comparison fails if any float is converted on the way through.
  b.u16(declared_uvs).floats({0x3F800000, 0x40000000, 0x40400000}).floats({0x80000000, 0x7FC00001, 0x00000001});
  for (std::size_t i = 0; i < stored_uvs; ++i) b.floats({0x3E800000 + static_cast<std::uint32_t>(i), 0xBF000000});
  return b.bytes();
}

TEST(SWVertex, IsTwentySixBytesPlusEightPerUv) {
  for (std::uint16_t uvs : {0, 2}) {
    const Bytes data = vertex_bytes(uvs, uvs);
    // 2 + 12 + 12 = 26 head bytes, then each UV is two four-byte floats: 42 bytes for two UVs.
    EXPECT_EQ(data.size(), 26u + 8u * uvs);
    ByteCursor c(data);
    const SWVertex vertex = SWVertex::read(c);
    EXPECT_EQ(c.position(), data.size());
    EXPECT_EQ(vertex.num_uvs, uvs);
    EXPECT_EQ(vertex.uvs.size(), uvs);
    EXPECT_EQ(write_record(vertex), data);
  }
}

TEST(SWVertex, ShortReadNamesTheFieldAndRestoresThePosition) {
  struct Case {
    std::uint16_t declared_uvs;
    std::size_t available;
    std::vector<std::string> context;
  };
  // Offsets: num_uvs 0-1, origin 2-13, normal 14-25, first UV 26-33, second UV 34-41. A cut names
  // the field it falls in: 37 bytes leaves the second u one byte short, and 38 leaves v empty.
  // With 0xFFFF declared, the 42 stored bytes hold only two UVs, so the third u finds nothing.
  const std::vector<Case> cases = {
      {2, 1, {"While parsing field 'num_uvs' in SWVertex"}},
      {2, 2, {"While parsing field 'x' in Vector3", "While parsing field 'origin' in SWVertex"}},
      {2, 13, {"While parsing field 'z' in Vector3", "While parsing field 'origin' in SWVertex"}},
      {2, 14, {"While parsing field 'x' in Vector3", "While parsing field 'normal' in SWVertex"}},
      {2, 37, {"While parsing field 'u' in Vec2Duv", "While parsing field 'uvs' in SWVertex"}},
      {2, 38, {"While parsing field 'v' in Vec2Duv", "While parsing field 'uvs' in SWVertex"}},
      // A huge declared count fails when the input runs out, not on allocation.
      {0xFFFF, 42, {"While parsing field 'u' in Vec2Duv", "While parsing field 'uvs' in SWVertex"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.available);
    const Bytes whole = vertex_bytes(tc.declared_uvs, 2);
    // Two 0xEE bytes precede the vertex and the cursor starts at 2, so after a failed read the
    // position must return to 2, the record's start, not to 0.
    const Bytes data = ByteBuilder().raw({0xEE, 0xEE}).append(prefix(whole, tc.available)).bytes();
    ByteCursor c(data, 2);
    try {
      SWVertex::read(c);
      ADD_FAILURE() << "read succeeded";
    } catch (const BinaryError& e) {
      velmora_test::expect_end_of_data(e, tc.context);
    }
    EXPECT_EQ(c.position(), 2u);
  }
}

}  // namespace
