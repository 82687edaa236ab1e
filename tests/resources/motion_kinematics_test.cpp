/*
 * Checks how per-cycle velocity and angular velocity are derived from motion tables and stored
 * animations, and the byte layout of the asset that holds them. Small builders turn root origins
 * and (animation id, framerate) lists into Animation, AnimationLookup and MotionData values.
 * derive_cycle_kinematics handles one cycle, and derive_motion_kinematics combines setups, tables
 * and the lookup into a MotionKinematics asset. The asset is checked through write against bytes
 * built field by field with AssetBytes, and read back through unpack. Several cases pin
 * single-precision rounding and summation order, because derived velocities are compared bit for
 * bit.
 */
#include "velmora/dat/resources/motion_kinematics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <map>
#include <vector>

namespace velmora_dat::file_type {
namespace {

using velmora_common::binary::Bytes;

// Serializes a whole asset into an empty buffer, so expected byte strings start at the magic.
Bytes serialize(const MotionKinematics& kinematics) {
  OutputBuffer out;
  kinematics.write(out);
  return std::move(out).take();
}

// Expected asset bytes, written field by field.
class AssetBytes {
 public:
  AssetBytes& u8(std::uint8_t v) { return out_.write_u8(v), *this; }
  AssetBytes& u32(std::uint32_t v) { return out_.write_u32(v), *this; }
  AssetBytes& vec(Vector3 v) { return v.write(out_), *this; }
  // Magic and version are two u32 values; the empty-asset test shows they are written low byte
  // first.
  AssetBytes& header() { return u32(0x4D4F544B).u32(1); }
  Bytes bytes() const { return out_.bytes(); }

 private:
  OutputBuffer out_;
};

// Gives exact bit patterns for comparisons that must tell apart NaN payloads, negative zero, or
// values one ulp apart.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// Flags are 1 only when root origins exist. Each origin becomes one position frame with
// orientation (1,0,0,0), and the frame count equals the number of origins.
Animation animation(std::uint32_t id, std::vector<Vector3> root_origins) {
  Animation anim;
  anim.id = id;
  anim.flags = root_origins.empty() ? 0 : 1;
  anim.num_frames = static_cast<std::uint32_t>(root_origins.size());
  for (const Vector3& origin : root_origins) anim.pos_frames.push_back(Frame{origin, {1, 0, 0, 0}});
  return anim;
}

AnimationLookup lookup(std::vector<Animation> animations) {
  AnimationLookup by_id;
  // insert_or_assign makes a later animation with an id already present replace the earlier one.
  for (Animation& anim : animations) by_id.insert_or_assign(anim.id, std::move(anim));
  return by_id;
}

// Each (id, framerate) pair becomes an AnimData with low and high frames 0. Velocity and omega
// stay unset, so the key alone decides whether animations are consulted.
MotionData cycle_of(std::vector<std::pair<std::uint32_t, float>> anims) {
  MotionData motion;
  for (const auto& [id, framerate] : anims) motion.anims.push_back(AnimData{id, 0, 0, framerate});
  return motion;
}

// Unwraps a derivation, recording its error message as a test failure and returning an empty
// CycleKinematics so the remaining checks still run.
CycleKinematics derive_ok(std::uint32_t key, const MotionData& motion, const AnimationLookup& animations) {
  auto cycle = derive_cycle_kinematics(key, motion, animations);
  EXPECT_TRUE(cycle.has_value()) << (cycle ? "" : cycle.error().message());
  return cycle ? *cycle : CycleKinematics{};
}

// Eight bytes of magic and version, then the setup-default count and table count, both zero: 8 + 4
// + 4 = 16.
TEST(MotionKinematics, EmptyAssetIsSixteenBytes) {
  EXPECT_EQ(serialize(MotionKinematics::new_()),
            (Bytes{0x4B, 0x54, 0x4F, 0x4D, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(MotionKinematics, WritesEveryTableInAscendingUnsignedKeyOrderWithExactCycleBlocks) {
  const Vector3 velocity{1.5f, -0.0f, std::bit_cast<float>(0x7FC01234u)};
  const Vector3 omega{0, 0, 3.25f};
  MotionKinematics asset = MotionKinematics::new_();
  asset.insert_setup_default(0x80000002, 0x09000003);
  asset.insert_setup_default(0x02000001, 0x09000001);
  // For a repeated setup key, the later value 0x09000002 is the one written.
  asset.insert_setup_default(0x02000001, 0x09000002);  // replaces
  MotionKinematicsTable walk = MotionKinematicsTable::new_(0x90000001, 0x8000003D);
  walk.insert_cycle(0x80000007, CycleKinematics{velocity, omega});
  walk.insert_cycle(0x45000005, CycleKinematics{std::nullopt, omega});
  walk.insert_cycle(0x44000007, CycleKinematics{velocity, std::nullopt});
  walk.insert_cycle(0x00000003, CycleKinematics{});
  // For a repeated table id, the later table (default style 8) replaces this one whole, with no
  // cycles merged.
  asset.insert_table(MotionKinematicsTable::new_(0x09000001, 7));  // replaced below
  asset.insert_table(walk);
  asset.insert_table(MotionKinematicsTable::new_(0x09000001, 8));

  // Layout traced from these bytes: setup defaults as a count then key/value pairs; tables as a
  // count, then id, default style and cycle count; each cycle as key, presence byte (0 none, 1
  // velocity, 2 omega, 3 both) and the vectors present, velocity before omega. Keys sort as
  // unsigned, so 0x80000007 follows 0x45000005 and 0x90000001 follows 0x09000001.
  const Bytes expected = AssetBytes()
                             .header()
                             .u32(2).u32(0x02000001).u32(0x09000002).u32(0x80000002).u32(0x09000003)
                             .u32(2)
                             .u32(0x09000001).u32(8).u32(0)
                             .u32(0x90000001).u32(0x8000003D).u32(4)
                             .u32(0x00000003).u8(0)
                             .u32(0x44000007).u8(1).vec(velocity)
                             .u32(0x45000005).u8(2).vec(omega)
                             .u32(0x80000007).u8(3).vec(velocity).vec(omega)
                             .bytes();
  EXPECT_EQ(serialize(asset), expected);
}

// write appends rather than resetting the buffer: one prior byte plus the 16-byte empty asset
// gives 17, and the magic's first byte follows the 0xAA.
TEST(MotionKinematics, WriteAppendsAtTheBufferPosition) {
  OutputBuffer out;
  out.write_u8(0xAA);
  MotionKinematics::new_().write(out);
  ASSERT_EQ(out.bytes().size(), 17u);
  EXPECT_EQ(out.bytes()[0], 0xAA);
  EXPECT_EQ(out.bytes()[1], 0x4B);
}

// Animations are needed only when the cycle stores no velocity, lists at least one anim, and the
// key's low 16 bits are 5 or 7. The high half is ignored, so 0xFFFF0005 qualifies and 0x00070000
// does not.
TEST(CycleNeedsAnimations, OnlyCyclesWithoutVelocityWithAnimsAndLowHalfFiveOrSeven) {
  const MotionData with_anims = cycle_of({{1, 30.0f}});
  MotionData stored_velocity = with_anims;
  stored_velocity.velocity = Vector3{1, 0, 0};
  struct Case {
    std::uint32_t key;
    const MotionData& motion;
    bool needed;
  };
  for (const Case& c : {Case{0x00000005, with_anims, true}, Case{0x00000007, with_anims, true},
                        Case{0xFFFF0005, with_anims, true}, Case{0x41000007, with_anims, true},
                        Case{0x00000006, with_anims, false}, Case{0x00000004, with_anims, false},
                        Case{0x00000003, with_anims, false}, Case{0x00070000, with_anims, false},
                        Case{0x00010007, MotionData{}, false}, Case{0x00000007, stored_velocity, false}}) {
    EXPECT_EQ(cycle_needs_animations(c.key, c.motion), c.needed) << std::hex << c.key;
  }
}

// Root origins (0,1,0) and (0,2,0) sum to (0,3,0). Length 3 over 2 frames is 1.5, and times
// framerate 30 that gives 45, placed on x even though the motion is along y. The stored omega is
// copied unchanged.
TEST(DeriveCycleKinematics, WorkedExampleGivesFortyFiveAlongX) {
  const AnimationLookup anims = lookup({animation(0x03000001, {{0, 1, 0}, {0, 2, 0}})});
  MotionData motion = cycle_of({{0x03000001, 30.0f}});
  motion.omega = Vector3{0, 0, -1};
  // The two keys have different high halves and low halves 7 and 5, and both give the same result.
  for (std::uint32_t key : {0x44000007u, 0x12340005u}) {
    const CycleKinematics cycle = derive_ok(key, motion, anims);
    EXPECT_EQ(cycle.velocity, (Vector3{45, 0, 0}));
    EXPECT_EQ(cycle.omega, (Vector3{0, 0, -1}));
  }
}

// None of these cycles may consult the lookup, which is empty.
TEST(DeriveCycleKinematics, CopiesStoredValuesAndNeedsNoAnimationOtherwise) {
  // A stored velocity is copied as is, even a NaN with payload. Anim 0x0300DEAD is never looked
  // up, because a stored velocity means no animation is needed.
  const Vector3 stored{std::bit_cast<float>(0xFFC00001u), 2, 3};
  MotionData with_velocity = cycle_of({{0x0300DEAD, 30.0f}});
  with_velocity.velocity = stored;
  const CycleKinematics kept = derive_ok(0x44000007, with_velocity, {});
  ASSERT_TRUE(kept.velocity);
  EXPECT_EQ(bits(kept.velocity->x), 0xFFC00001u);

  MotionData omega_only = cycle_of({{0x0300DEAD, 30.0f}});
  omega_only.omega = Vector3{0, 1, 0};
  // Low half 6 never needs animations, so only the stored omega comes through; presence 2 is the
  // omega-only code.
  const CycleKinematics turning = derive_ok(0x44000006, omega_only, {});
  EXPECT_FALSE(turning.velocity);
  EXPECT_EQ(turning.omega, (Vector3{0, 1, 0}));
  EXPECT_EQ(turning.presence(), 2);

  // An empty cycle lists no anims, so even a key with low half 7 yields neither vector.
  const CycleKinematics empty = derive_ok(0x44000007, MotionData{}, {});
  EXPECT_FALSE(empty.velocity || empty.omega);
}

// Every case uses key 0x45000005, whose low half is 5, and stores no omega, so omega stays empty
// throughout.
TEST(DeriveCycleKinematics, VelocityFromRootFrames) {
  const AnimationLookup anims = lookup({
      animation(0xA, {{1, 0, 0}, {-1, 0, 0}}),  // sums to zero
      animation(0xB, {}),                       // no root frames
      animation(0xC, {{0, 3, 0}}),
      animation(0xD, {{0, 0, 0}}),
  });
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, float>> anims;
    std::optional<Vector3> velocity;
  };
  // The derivation sums every root origin over the listed anims in order, divides the sum's length
  // by the total frame count, and multiplies by the first anim's framerate. A zero sum still gives
  // a zero velocity, and no frames at all give none. In the last case 0xB has no frames and 0xC
  // gives (0,3,0) over one frame: 3 / 1 * 4 = 12, using the 4.0 from 0xB.
  const std::vector<Case> cases = {
      {"zero sums still give a velocity", {{0xA, 30.0f}}, Vector3{0, 0, 0}},
      {"no root frames give none", {{0xB, 30.0f}, {0xB, 30.0f}}, std::nullopt},
      // Counted twice: (0, 6, 0) over 3 frames, not (0, 3, 0) over 2.
      {"a repeated anim counts twice", {{0xC, 10.0f}, {0xD, 99.0f}, {0xC, 99.0f}}, Vector3{20, 0, 0}},
      {"framerate of the first anim", {{0xB, 4.0f}, {0xC, 8.0f}}, Vector3{12, 0, 0}},
  };
  for (const Case& c : cases) {
    const CycleKinematics cycle = derive_ok(0x45000005, cycle_of(c.anims), anims);
    EXPECT_EQ(cycle.velocity, c.velocity) << c.name;
    EXPECT_FALSE(cycle.omega) << c.name;
  }
}

// The lookup stops at the first id missing in list order, so 0x0300ABCD is reported although
// 0x03000002 is also absent. The message prints the id as 0x followed by eight uppercase hex
// digits.
TEST(DeriveCycleKinematics, ReportsTheFirstMissingAnimationInListOrder) {
  const AnimationLookup anims = lookup({animation(0x03000001, {{0, 1, 0}})});
  const auto cycle = derive_cycle_kinematics(
      0x44000007, cycle_of({{0x03000001, 30.0f}, {0x0300ABCD, 30.0f}, {0x03000002, 30.0f}}), anims);
  ASSERT_FALSE(cycle.has_value());
  EXPECT_EQ(cycle.error().anim_id, 0x0300ABCDu);
  EXPECT_EQ(cycle.error().message(), "missing animation 0x0300ABCD while deriving motion kinematics");
  EXPECT_EQ(MissingAnimation{0xA}.message(), "missing animation 0x0000000A while deriving motion kinematics");
}

// Each step rounds to single precision: computing in double (or fusing a multiply-add) and
// rounding once at the end gives a different float for these inputs.
TEST(DeriveCycleKinematics, EveryStepRoundsToSinglePrecision) {
  // Hex float literals fix the inputs exactly. The two ASSERT_NE checks show that double
  // evaluation and fused multiply-add both miss the expected bits, so the final check can pass
  // only with rounding at each step.
  const float x = 0x1.d100f8p+0f, y = 0x1.90e76p+0f, z = 0x1.30a342p+0f;
  const double in_double = (std::sqrt((double(x) * x + double(y) * y) + double(z) * z) / 3) * 30;
  const float fused = (std::sqrt(std::fma(z, z, std::fma(x, x, y * y))) / 3.0f) * 30.0f;
  ASSERT_NE(bits(static_cast<float>(in_double)), 0x41D62F06u);
  ASSERT_NE(bits(fused), 0x41D62F06u);
  // One non-zero origin and two zero ones make the sum (x,y,z) and the divisor 3 frames, matching
  // the /3 in the reference computations.
  const AnimationLookup anims = lookup({animation(0x03000001, {{x, y, z}, {0, 0, 0}, {0, 0, 0}})});
  // Key 7 has low half 7 and the cycle stores no velocity, so the root frames are used.
  const CycleKinematics cycle = derive_ok(7, cycle_of({{0x03000001, 30.0f}}), anims);
  ASSERT_TRUE(cycle.velocity);
  EXPECT_EQ(bits(cycle.velocity->x), 0x41D62F06u);
  EXPECT_EQ(bits(cycle.velocity->y), 0u);
  EXPECT_EQ(bits(cycle.velocity->z), 0u);
}

// Clients reproduce the velocity bit for bit, so the squares are summed x plus y first, then z.
// For these origins the other association, x*x + (y*y + z*z), rounds to the next float up.
TEST(DeriveCycleKinematics, SquaresAreSummedXPlusYThenZ) {
  const float x = 4092, y = 181, z = 109;
  // y_then_z builds the association the derivation must not use, so that the wrong result can be
  // checked first.
  volatile float xx = x * x, yy = y * y, zz = z * z;  // volatile: each sum rounds as written
  const float y_then_z = yy + zz;
  // With framerate 1 and one frame, the velocity equals the length of the root origin itself, so
  // its bits show the summation order directly.
  ASSERT_EQ(bits(std::sqrt(xx + y_then_z)), 0x45800B9Cu);
  const AnimationLookup anims = lookup({animation(0x03000001, {{x, y, z}})});
  const CycleKinematics cycle = derive_ok(7, cycle_of({{0x03000001, 1.0f}}), anims);
  ASSERT_TRUE(cycle.velocity);
  EXPECT_EQ(bits(cycle.velocity->x), 0x45800B9Bu);
}

// 2^24 + 1 is not a float, so the running sum stays at 2^24 where a double sum would reach
// 2^24 + 2: speed = (2^24 / 3, rounded) * 30 = 167772160 rather than 167772176.
TEST(DeriveCycleKinematics, RunningSumsAccumulateInSinglePrecision) {
  // Key 5 has low half 5, so all three frames are summed. Each of the two unit origins after the
  // large one is absorbed by float rounding.
  const AnimationLookup anims = lookup({animation(0x03000001, {{16777216.0f, 0, 0}, {1, 0, 0}, {1, 0, 0}})});
  const CycleKinematics cycle = derive_ok(5, cycle_of({{0x03000001, 30.0f}}), anims);
  ASSERT_TRUE(cycle.velocity);
  EXPECT_EQ(cycle.velocity->x, 167772160.0f);
}

SetupModel setup(std::uint32_t id, std::optional<std::uint32_t> motion_table) {
  SetupModel model;
  model.id = id;
  model.default_motion_table_id = motion_table;
  return model;
}

// Fills only id, default style and the cycles map; modifiers and links stay empty unless set
// afterwards.
MotionTable table(std::uint32_t id, std::uint32_t default_style, MotionDataMap cycles) {
  MotionTable motion_table;
  motion_table.id = id;
  motion_table.default_style = default_style;
  motion_table.cycles = std::move(cycles);
  return motion_table;
}

TEST(DeriveMotionKinematics, BuildsTheAssetFromSetupsTablesAndAnimations) {
  // Only one setup default is expected: 0x02000011 has no motion table and is dropped, and the
  // second entry for 0x02000010 replaces the first.
  const std::vector<SetupModel> setups = {setup(0x02000010, 0x09000001), setup(0x02000011, std::nullopt),
                                          setup(0x02000010, 0x09000002)};
  MotionTable walker = table(0x09000001, 0x8000003D, {{0x44000007, cycle_of({{0x03000001, 30.0f}})}});
  // Unused collections never need animations, even missing ones.
  walker.modifiers[0x44000007] = cycle_of({{0x0300DEAD, 30.0f}});
  walker.links[1][0x44000007] = cycle_of({{0x0300BEEF, 30.0f}});
  // Two tables share id 0x09000001, and the asset holds walker's default style and cycles, so the
  // later table in the list wins.
  const std::vector<MotionTable> tables = {table(0x09000001, 1, {{6, cycle_of({{0x0300DEAD, 30.0f}})}}),
                                           walker, table(0x09000002, 2, {})};
  const AnimationLookup anims = lookup({animation(0x03000001, {{0, 1, 0}, {0, 2, 0}})});

  const auto asset = derive_motion_kinematics(setups, tables, anims);
  ASSERT_TRUE(asset.has_value()) << asset.error().message();
  // Only the cycles map reaches the asset. Walker's single cycle derives (45,0,0) from the same
  // origins as the worked example, with presence 1 because it stores no omega; table 0x09000002 is
  // written with zero cycles.
  const Bytes expected = AssetBytes()
                             .header()
                             .u32(1).u32(0x02000010).u32(0x09000002)
                             .u32(2)
                             .u32(0x09000001).u32(0x8000003D).u32(1).u32(0x44000007).u8(1).vec({45, 0, 0})
                             .u32(0x09000002).u32(2).u32(0)
                             .bytes();
  EXPECT_EQ(serialize(*asset), expected);

  // Tables given up to the derivation make the same asset and are not kept.
  std::vector<MotionTable> given_up = tables;
  const auto from_given_up = derive_motion_kinematics(setups, std::move(given_up), anims);
  ASSERT_TRUE(from_given_up.has_value()) << from_given_up.error().message();
  EXPECT_EQ(serialize(*from_given_up), expected);
  EXPECT_TRUE(given_up.empty());
}

// Both cycles in table 0x09000001 need animations. 0x00000007 is handled before 0x80000007, so 0xB
// is reported rather than 0xC, and 0xA from the second table is not the one reported.
TEST(DeriveMotionKinematics, ReportsTheFirstMissingAnimationInProcessingOrder) {
  const std::vector<MotionTable> tables = {
      table(0x09000001, 0, {{0x80000007, cycle_of({{0xC, 30.0f}})}, {0x00000007, cycle_of({{0xB, 30.0f}})}}),
      table(0x09000002, 0, {{0x00000005, cycle_of({{0xA, 30.0f}})}}),
  };
  const auto asset = derive_motion_kinematics({}, tables, {});
  ASSERT_FALSE(asset.has_value());
  EXPECT_EQ(asset.error().anim_id, 0xBu);
}

// Unpacks an asset, failing the test with the error message and returning an empty asset so later
// checks can still run.
MotionKinematics read_ok(const Bytes& bytes) {
  auto read = MotionKinematics::unpack(bytes);
  EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().message());
  return read ? *read : MotionKinematics{};
}

TEST(MotionKinematicsRead, GivesBackWhatWriteWroteAndKeepsTheLaterOfRepeatedKeys) {
  // Cycle keys include 0xFFFFFFFE, and presence values 0, 2 and 3 appear, so each stored shape
  // must survive unpack followed by write unchanged.
  const Bytes written = AssetBytes()
                            .header()
                            .u32(1).u32(0x02000010).u32(0x09000002)
                            .u32(1)
                            .u32(0x09000001).u32(0x8000003D).u32(3)
                            .u32(5).u8(0)
                            .u32(7).u8(3).vec({45, 0, 0}).vec({0, 0, 1.5f})
                            .u32(0xFFFFFFFE).u8(2).vec({0, 1, 0})
                            .bytes();
  Bytes with_trailing = written;
  with_trailing.push_back(0xAA);  // bytes after the asset are not part of it
  EXPECT_EQ(serialize(read_ok(with_trailing)), written);

  // Setup key 0x02000010, table id 0x09000001 and, inside the first table, cycle key 5 each appear
  // twice. The later table replaces the first whole, leaving default style 2 and no cycles.
  const Bytes repeated = AssetBytes()
                             .header()
                             .u32(2).u32(0x02000010).u32(0x09000001).u32(0x02000010).u32(0x09000002)
                             .u32(2)
                             .u32(0x09000001).u32(1).u32(2).u32(5).u8(0).u32(5).u8(1).vec({1, 2, 3})
                             .u32(0x09000001).u32(2).u32(0)
                             .bytes();
  const MotionKinematics asset = read_ok(repeated);
  EXPECT_EQ(asset.setup_defaults, (std::map<std::uint32_t, std::uint32_t>{{0x02000010, 0x09000002}}));
  ASSERT_EQ(asset.tables.size(), 1u);
  EXPECT_EQ(asset.tables.at(0x09000001).default_style, 2u);
  EXPECT_TRUE(asset.tables.at(0x09000001).cycles.empty());
}

TEST(MotionKinematicsRead, RefusesWhatItCannotReadNamingTheField) {
  // Builds an asset with no setups and one table holding one cycle, key 5, with the given presence
  // byte followed by the given number of floats. The presence byte sits at offset 32.
  const auto cycle_asset = [](std::uint8_t presence, std::size_t floats) {
    AssetBytes bytes;
    bytes.header().u32(0).u32(1).u32(0x09000001).u32(0).u32(1).u32(5).u8(presence);
    for (std::size_t i = 0; i < floats; ++i) bytes.u32(bits(1.0f));
    return bytes.bytes();
  };
  // Reported offsets point just past the offending field: the magic ends at 0x4, the version at
  // 0x8, and the presence byte at 0x21. Presence 3 needs six floats but gets four, so the velocity
  // reads in full, omega's x reads, and y fails. A setup count of 0xFFFFFFFF with one u32 after it
  // fails as short input and names no field.
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {AssetBytes().u32(0x4B544F4D).u32(1).u32(0).u32(0).bytes(),
       "motion kinematics magic 0x4B544F4D is not 0x4D4F544B at 0x4"},
      {AssetBytes().u32(0x4D4F544B).u32(2).u32(0).u32(0).bytes(),
       "motion kinematics version 0x00000002 is not 0x00000001 at 0x8"},
      {cycle_asset(4, 0), "undefined presence byte 4 at 0x21; While parsing field 'presence' in CycleKinematics"},
      {cycle_asset(3, 4),
       "failed to fill whole buffer; While parsing field 'y' in Vector3; While parsing field 'omega' in CycleKinematics"},
      {AssetBytes().header().u32(0xFFFFFFFF).u32(1).bytes(), "failed to fill whole buffer"},
  };
  for (const auto& [bytes, message] : cases) {
    auto read = MotionKinematics::unpack(bytes);
    ASSERT_FALSE(read.has_value()) << message;
    EXPECT_EQ(read.error().message(), message);
  }
}

}  // namespace
}  // namespace velmora_dat::file_type
