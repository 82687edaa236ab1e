/*
 * Tests reading and writing a motion table: an id, a default style, a map of style defaults and
 * three keyed collections of motion data, the last one nested two keys deep. read_ok and
 * read_error wrap the Bytes overload of MotionTable::read, which returns a value or an error.
 * Several tests use the ByteCursor overload instead, which throws BinaryError, and check where it
 * leaves the cursor. Each motion entry stores a key, an animation count byte, a bitfield byte and
 * a flags byte, then pads to a four-byte boundary counted from the table's first byte before its
 * animations and vectors. The writer tests pin the exact stored layout and check that reading and
 * packing again reproduces the same bytes.
 */
#include "velmora/dat/resources/motion_table.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <string>

#include "resources/motion_fixture.hpp"
#include "support/truncation.hpp"

namespace velmora_dat::file_type {
namespace {

using velmora_common::binary::Bytes;

using TableBytes = velmora_test::motion::MotionTableBytes;

// Reads a table that must decode. On failure the error message is attached to the test failure and
// an empty MotionTable is returned, so the caller's later checks still run.
MotionTable read_ok(const Bytes& data) {
  auto table = MotionTable::read(data);
  EXPECT_TRUE(table.has_value()) << (table ? "" : table.error().message());
  return table ? *table : MotionTable{};
}

// Reads bytes that must fail and returns the error message, or an empty string if the read
// unexpectedly succeeded.
std::string read_error(const Bytes& data) {
  auto table = MotionTable::read(data);
  EXPECT_FALSE(table.has_value());
  return table ? "" : table.error().message();
}

TEST(MotionTable, EmptyTableIsTwentyFourBytesAndTrailingBytesAreIgnored) {
  // header(7, 0x8000003D) writes 12 bytes: the id, the default style and a zero style-default
  // count. The three zero words are the cycle, modifier and link counts, so 12 + 3 * 4 = 24.
  Bytes data = TableBytes().header(7, 0x8000003D).u32(0).u32(0).u32(0).bytes();
  ASSERT_EQ(data.size(), 24u);
  // The extra byte must be left unread: the cursor has to stop at 24.
  data.push_back(0xAB);
  velmora_common::binary::ByteCursor cursor(data);
  const MotionTable table = MotionTable::read(cursor);
  EXPECT_EQ(cursor.position(), 24u);
  EXPECT_EQ(table.id, 7u);
  EXPECT_EQ(table.default_style, 0x8000003Du);
  EXPECT_TRUE(table.style_defaults.empty());
  EXPECT_TRUE(table.cycles.empty());
  EXPECT_TRUE(table.modifiers.empty());
  EXPECT_TRUE(table.links.empty());
}

TEST(MotionTable, ReadsEveryCollectionAndKeepsTheLaterOfRepeatedKeys) {
  // Style defaults repeat key 1, so the map keeps 1 -> 11 over 1 -> 10. The cycles repeat
  // 0x41000003, so four stored entries give three keys, and the second copy, with no animations
  // and flags 0, wins.
  const Bytes data = TableBytes()
                         .u32(0x09000002).u32(0x8000003D)
                         .u32(3).u32(1).u32(10).u32(2).u32(20).u32(1).u32(11)  // style defaults
                         .u32(4)                                               // cycles
                         .entry(0x41000003, 1, 0x07, 0x5A).anim(0x03000010, 30.0f).vec(1, 2, 3).vec(4, 5, 6)
                         .entry(0x45000005, 0, 0x02).vec(0, 0, 7)
                         .entry(0x41000003, 0, 0x00)  // replaces the first entry
                         .entry(0x44000007, 2, 0x01).anim(0xAA, 10.0f).anim(0xBB, 20.0f).vec(8, 9, 10)
                         .u32(1).entry(0x51, 0, 0x00)                          // modifiers
                         .u32(2)                                               // links
                         .u32(0x100).u32(1).entry(0x200, 1, 0).anim(0xCC, 15.0f)
                         .u32(0x101).u32(0)
                         .bytes();
  const MotionTable table = read_ok(data);
  EXPECT_EQ(table.style_defaults, (std::map<std::uint32_t, std::uint32_t>{{1, 11}, {2, 20}}));

  ASSERT_EQ(table.cycles.size(), 3u);
  const MotionData& replaced = table.cycles.at(0x41000003);
  EXPECT_TRUE(replaced.anims.empty());
  EXPECT_EQ(replaced.flags, 0);
  EXPECT_FALSE(replaced.velocity || replaced.omega);

  const MotionData& omega_only = table.cycles.at(0x45000005);
  // Flags byte 0x02 maps to kHasOmega alone, so only the omega vector is read after this entry.
  EXPECT_EQ(omega_only.flags, MotionData::kHasOmega);
  EXPECT_FALSE(omega_only.velocity);
  EXPECT_EQ(omega_only.omega, (Vector3{0, 0, 7}));

  // Flags 0x01 selects velocity only, and both animations are read before that vector.
  const MotionData& walking = table.cycles.at(0x44000007);
  ASSERT_EQ(walking.anims.size(), 2u);
  EXPECT_EQ(walking.anims[1].anim_id, 0xBBu);
  EXPECT_EQ(walking.anims[1].low_frame, 1u);
  EXPECT_EQ(walking.anims[1].high_frame, 2u);
  EXPECT_EQ(walking.anims[1].framerate, 20.0f);
  EXPECT_EQ(walking.velocity, (Vector3{8, 9, 10}));
  EXPECT_FALSE(walking.omega);

  ASSERT_EQ(table.modifiers.size(), 1u);
  EXPECT_TRUE(table.modifiers.count(0x51));
  ASSERT_EQ(table.links.size(), 2u);
  // Links nest two levels: outer key 0x100 holds one inner entry keyed 0x200. Key 0x101 stores an
  // inner count of zero and still appears, as an empty map.
  EXPECT_EQ(table.links.at(0x100).at(0x200).anims.at(0).anim_id, 0xCCu);
  EXPECT_TRUE(table.links.at(0x101).empty());
}

TEST(MotionTable, FlagsByteKeepsOnlyTheVelocityAndOmegaBits) {
  // Flags 0xFF are masked to the two known bits, so both vectors are read, while the bitfield byte
  // 0x80 is kept whole.
  const Bytes data = TableBytes().header().u32(1).entry(5, 0, 0xFF, 0x80).vec(1, 2, 3).vec(4, 5, 6)
                         .u32(0).u32(0).bytes();
  const MotionData cycle = read_ok(data).cycles.at(5);
  EXPECT_EQ(cycle.flags, 3);
  EXPECT_EQ(cycle.bitfield, 0x80);
  EXPECT_EQ(cycle.velocity, (Vector3{1, 2, 3}));
  EXPECT_EQ(cycle.omega, (Vector3{4, 5, 6}));
}

TEST(MotionTable, ReadsTheLargestAnimCount) {
  TableBytes bytes;
  // 255 is the most a count byte holds. The size check adds 12 header bytes, 4 for the cycle
  // count, 8 for the entry with its gap, 255 * 16 for the animations and 8 for the modifier and
  // link counts: 4112 bytes.
  bytes.header().u32(1).entry(7, 255, 0);
  for (std::uint32_t i = 0; i < 255; ++i) bytes.anim(i, 30.0f);
  const Bytes data = bytes.u32(0).u32(0).bytes();
  ASSERT_EQ(data.size(), 12 + 4 + 8 + 255 * 16 + 8u);
  const MotionData cycle = read_ok(data).cycles.at(7);
  ASSERT_EQ(cycle.anims.size(), 255u);
  EXPECT_EQ(cycle.anims[254].anim_id, 254u);
}

TEST(MotionTable, FloatsKeepTheirBitPatterns) {
  // Negative zero equals positive zero and a NaN equals nothing under float ==, so the checks
  // compare raw bit patterns instead.
  const float nan_with_payload = std::bit_cast<float>(0x7FC01234u);
  const Bytes data = TableBytes().header().u32(1).entry(5, 1, 1).anim(1, -0.0f).vec(nan_with_payload, 0, 0)
                         .u32(0).u32(0).bytes();
  const MotionData cycle = read_ok(data).cycles.at(5);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(cycle.anims[0].framerate), 0x80000000u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(cycle.velocity->x), 0x7FC01234u);
}

// The gap is counted from the table's first byte, not from the start of the buffer holding it.
TEST(MotionTable, AlignmentGapIsCountedFromTheFirstByteOfTheStoredFile) {
  // The entry's three bytes end at table offset 23, so one gap byte aligns the animation to 24.
  // With a lead of 1 to 3, counting from the buffer start would skip a different number of bytes
  // and misread the animation id.
  const Bytes table = TableBytes().header().u32(1).entry(5, 1, 0).anim(0x42, 30.0f).u32(0).u32(0).bytes();
  for (std::size_t lead : {1u, 2u, 3u, 4u}) {
    Bytes data(lead, 0xCD);
    data.insert(data.end(), table.begin(), table.end());
    // The cursor begins at lead, the table's first byte, rather than at buffer offset 0.
    velmora_common::binary::ByteCursor cursor(data, lead);
    const MotionTable read = MotionTable::read(cursor);
    EXPECT_EQ(read.cycles.at(5).anims.at(0).anim_id, 0x42u) << "lead " << lead;
    EXPECT_EQ(cursor.position(), data.size()) << "lead " << lead;
  }
}

TEST(MotionTable, GapReachingPastTheEndFailsOnlyAtTheNextRead) {
  // The last link's entry ends with its flags byte; no gap byte is stored and nothing follows.
  const Bytes ends_in_gap = TableBytes().header().u32(0).u32(0).u32(1).u32(0x100).u32(1)
                                .u32(0x200).u8(0).u8(0).u8(0).bytes();
  // These bytes end at table offset 39, inside a gap that would reach 40. The read still succeeds
  // because nothing is read after that gap.
  EXPECT_EQ(read_ok(ends_in_gap).links.at(0x100).count(0x200), 1u);

  // Here the count byte promises one animation. The gap falls at table offset 23, where the data
  // ends, so the animation read runs out of data.
  const Bytes needs_more = TableBytes().header().u32(1).u32(5).u8(1).u8(0).u8(0).bytes();
  EXPECT_EQ(read_error(needs_more), "failed to fill whole buffer");
}

TEST(MotionTable, TruncationAtEveryLengthFailsWithTheEndOfDataError) {
  // The table covers each kind of record: the header, a cycle with an animation and both vectors,
  // a modifier, and a link entry with a velocity.
  const Bytes data = TableBytes()
                         .header().u32(1).entry(0x44000007, 1, 3).anim(1, 30.0f).vec(1, 2, 3).vec(4, 5, 6)
                         .u32(1).entry(0x51, 1, 0).anim(2, 30.0f)
                         .u32(1).u32(0x100).u32(1).entry(0x200, 1, 1).anim(3, 30.0f).vec(7, 8, 9)
                         .bytes();
  read_ok(data);
  // Each strictly shorter prefix must fail. The read_ok call above shows the full input itself is
  // valid.
  velmora_test::expect_every_prefix_fails(
      data, [](const Bytes& cut) { return velmora_test::failure_of(MotionTable::read(cut)); });
}

TEST(MotionTable, ShortVectorsCarryTheirFieldContextAndOtherFieldsNone) {
  // base is 12 header bytes + 4 for the cycle count + 8 for the entry + 16 for one animation = 40
  // bytes. Any extra bytes fall in the velocity and omega vectors.
  const Bytes base = TableBytes().header().u32(1).entry(5, 1, 3).anim(1, 30.0f).bytes();
  struct Case {
    std::size_t extra;  // bytes kept after the anim
    const char* message;
  };
  for (const Case& c : {
           // Six extra bytes keep velocity.x and half of y. Twenty keep all of velocity plus
           // omega's x and y, so the cut lands in omega.z and the Vector3 context names that
           // field.
           Case{6, "failed to fill whole buffer; While parsing field 'y' in Vector3"},
           Case{12 + 8, "failed to fill whole buffer; While parsing field 'z' in Vector3"},
       }) {
    Bytes data = TableBytes().header().u32(1).entry(5, 1, 3).anim(1, 30.0f).vec(1, 2, 3).vec(4, 5, 6).bytes();
    data.resize(base.size() + c.extra);
    EXPECT_EQ(read_error(data), c.message);
  }
  Bytes short_anim = base;
  // Cutting two bytes off the animation gives the bare end-of-data message: animation fields add
  // no field context.
  short_anim.resize(base.size() - 2);
  EXPECT_EQ(read_error(short_anim), "failed to fill whole buffer");
}

// Counts far beyond the data end in the end-of-data error, not in a huge reservation.
TEST(MotionTable, CorruptCountsEndInAnErrorNotInExhaustion) {
  // The style-default count 0xFFFFFFFF is followed by one pair only. The other cases put the huge
  // count on the cycles, on the outer links and on one link's inner map.
  const Bytes huge_style_defaults = TableBytes().u32(1).u32(2).u32(0xFFFFFFFF).u32(1).u32(2).bytes();
  const Bytes huge_cycles = TableBytes().header().u32(0xFFFFFFFF).entry(5, 0, 0).bytes();
  const Bytes huge_links = TableBytes().header().u32(0).u32(0).u32(0xFFFFFFFF).u32(1).u32(0).bytes();
  const Bytes huge_inner = TableBytes().header().u32(0).u32(0).u32(1).u32(1).u32(0xFFFFFFFF).bytes();
  for (const Bytes& data : {huge_style_defaults, huge_cycles, huge_links, huge_inner})
    EXPECT_EQ(read_error(data), "failed to fill whole buffer");
}

TEST(MotionTable, FailedReadPutsTheCursorBackAtTheTableStart) {
  // id, default_style and S after a leading word; the cycle count is missing.
  const Bytes data = TableBytes().u32(0).u32(0).u32(0).u32(0).bytes();
  // The cursor starts 4 bytes in and 12 bytes remain after it: enough for the three header words
  // but not for the cycle count.
  velmora_common::binary::ByteCursor table_cursor(data, 4);
  EXPECT_THROW(MotionTable::read(table_cursor), BinaryError);
  // A thrown read leaves the cursor where the table began, not at offset 16 where it failed.
  EXPECT_EQ(table_cursor.position(), 4u);
}

TEST(ParseMotionDataMap, ReadsOneTableAtTheCursor) {
  // Two entries with no header: key 9 has no animations and key 0x80000000 has one. That is 4 + 8
  // + 8 + 16 = 36 bytes, all of which the cursor consumes.
  const Bytes data = TableBytes().u32(2).entry(9, 0, 0).entry(0x80000000, 1, 0).anim(3, 12.5f).bytes();
  velmora_common::binary::ByteCursor cursor(data);
  const MotionDataMap map = parse_motion_data_map(cursor);
  EXPECT_EQ(cursor.position(), data.size());
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(0x80000000).anims.at(0).framerate, 12.5f);
}

// Builds motion data with one animation over frames 1 to 2, the same low and high frames that the
// byte builder's anim writes.
MotionData with_anim(std::uint32_t anim_id, float framerate) {
  MotionData data;
  data.anims.push_back(AnimData{anim_id, 1, 2, framerate});
  return data;
}

TEST(MotionTableWriter, WritesTheStoredLayoutAndReadsBackToTheSameBytes) {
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

  // Style defaults come in ascending key order, 0x8000003C before 0x8000003D. Each entry has
  // count, bitfield and flags bytes, then a zero gap byte. Flags are 3 for walk, which has both
  // vectors, and 2 for turn, which has omega only. The empty link 0x003D0007 is just its key and a
  // zero count.
  const Bytes expected = TableBytes()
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
  const Bytes encoded = *table.pack();
  EXPECT_EQ(encoded, expected);

  // Gaps count from the table's own first byte, wherever the table starts in the buffer.
  velmora_common::binary::OutputBuffer shifted;
  // One leading byte moves the table off four-byte alignment in the output buffer, yet the bytes
  // after that lead must equal the packed form.
  shifted.write_u8(0xEE);
  table.write(shifted);
  EXPECT_EQ(Bytes(shifted.bytes().begin() + 1, shifted.bytes().end()), encoded);

  // Reading the packed bytes sets flags from the stored flags byte, and packing the result again
  // must reproduce the same bytes.
  auto read = MotionTable::read(encoded);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->style_defaults, table.style_defaults);
  EXPECT_EQ(read->cycles.at(0x003D0005).flags, MotionData::kHasVelocity | MotionData::kHasOmega);
  EXPECT_EQ(read->cycles.at(0x003D0005).anims.at(0).anim_id, 0x03000001u);
  EXPECT_EQ(read->links.at(0x003D0003).at(0x45000005).anims.at(0).framerate, 30.0f);
  EXPECT_EQ(*read->pack(), encoded);
}

TEST(MotionTableWriter, RefusesMoreAnimationsThanTheCountByteHolds) {
  MotionTable table;
  table.cycles[1].anims.resize(256);
  const auto refused = table.pack();  // fails at the count byte, just after the cycle's key
  ASSERT_FALSE(refused.has_value());
  // 0x14 = 12 header bytes + 4 for the cycle count + 4 for the cycle's key, which is where the
  // count byte would go.
  EXPECT_EQ(refused.error().message(), "a MotionData holds at most 255 animations at 0x14");
  table.cycles[1].anims.resize(255);
  // With 255 animations the pack succeeds: 24 bytes of empty table, 8 for the entry and 255 * 16
  // for the animations, 4112 bytes.
  EXPECT_EQ(table.pack()->size(), 24 + 8 + 255 * AnimData::kSize);
}

}  // namespace
}  // namespace velmora_dat::file_type
