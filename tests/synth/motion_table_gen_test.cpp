/*
 * Checks encode_motion_table byte by byte against a layout spelled out with the MotionTableBytes
 * fixture. It then reads the result back with MotionTable::read and requires that re-encoding
 * gives the same bytes. A second case bounds the number of animations in one entry by the single
 * count byte that stores it.
 */
#include "velmora/synth/motion_table_gen.hpp"

#include <gtest/gtest.h>

#include "resources/motion_fixture.hpp"

namespace velmora_dat::file_type {
namespace {

using velmora_common::binary::Bytes;
using velmora_synth::encode_motion_table;
using velmora_test::motion::MotionTableBytes;

MotionData with_anim(std::uint32_t anim_id, float framerate) {
  MotionData data;
  data.anims.push_back(AnimData{anim_id, 1, 2, framerate});
  return data;
}

TEST(MotionTableEncoder, WritesTheStoredLayoutAndReadsBackToTheSameBytes) {
  MotionTable table;
  table.id = 0x09000001;
  table.default_style = 0x8000003D;
  table.style_defaults = {{0x8000003D, 0x41000003}, {0x8000003C, 0x41000003}};
  table.cycles[0x003D0003] = MotionData{};
  MotionData walk = with_anim(0x03000001, 30.0f);
  walk.bitfield = 1;
  walk.velocity = Vector3{1, 2, 3};
  walk.omega = Vector3{4, 5, 6};  // the flags field says nothing: the encoder derives the byte
  table.cycles[0x003D0005] = walk;
  MotionData turn = with_anim(0x03000002, 15.0f);
  turn.omega = Vector3{0, 0, 1.5f};
  table.modifiers[0x10000051] = turn;
  table.links[0x003D0003] = {{0x45000005, with_anim(0x03000003, 30.0f)}};
  table.links[0x003D0007] = {};

  // Each entry's four-byte head is animation count, bitfield, flags and 0. Walk has 1, 1, 3, with
  // both vectors written after its animation; turn, with only omega set, gets flags 2 and only
  // omega written. Style pairs come out in ascending key order, and the empty link map is written
  // as its key and a count of 0.
  const Bytes expected = MotionTableBytes()
                             .u32(0x09000001).u32(0x8000003D)
                             .u32(2).u32(0x8000003C).u32(0x41000003).u32(0x8000003D).u32(0x41000003)
                             .u32(2)
                             .u32(0x003D0003).u8(0).u8(0).u8(0).u8(0)
                             .u32(0x003D0005).u8(1).u8(1).u8(3).u8(0).anim(0x03000001, 30.0f).vec(1, 2, 3).vec(4, 5, 6)
                             .u32(1)
                             .u32(0x10000051).u8(1).u8(0).u8(2).u8(0).anim(0x03000002, 15.0f).vec(0, 0, 1.5f)
                             .u32(2)
                             .u32(0x003D0003).u32(1).u32(0x45000005).u8(1).u8(0).u8(0).u8(0).anim(0x03000003, 30.0f)
                             .u32(0x003D0007).u32(0)
                             .bytes();
  const Bytes encoded = encode_motion_table(table);
  EXPECT_EQ(encoded, expected);

  auto read = MotionTable::read(encoded);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->style_defaults, table.style_defaults);
  EXPECT_EQ(read->cycles.at(0x003D0005).flags, MotionData::kHasVelocity | MotionData::kHasOmega);
  EXPECT_EQ(read->cycles.at(0x003D0005).anims.at(0).anim_id, 0x03000001u);
  EXPECT_EQ(read->links.at(0x003D0003).at(0x45000005).anims.at(0).framerate, 30.0f);
  EXPECT_EQ(encode_motion_table(*read), encoded);
}

TEST(MotionTableEncoder, RefusesMoreAnimationsThanTheCountByteHolds) {
  MotionTable table;
  table.cycles[1].anims.resize(256);
  EXPECT_THROW(encode_motion_table(table), std::length_error);
  table.cycles[1].anims.resize(255);
  // The 24 bytes are the table's six u32 fields (id, default style and four counts), and the 8 are
  // the cycle's key and head; no vectors are written, as none are set.
  EXPECT_EQ(encode_motion_table(table).size(), 24 + 8 + 255 * AnimData::kSize);
}

}  // namespace
}  // namespace velmora_dat::file_type
