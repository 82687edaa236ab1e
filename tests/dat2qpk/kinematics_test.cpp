/*
 * Tests how gather_motion_kinematics derives a kinematics asset from a DAT. The
 * GatherMotionKinematics fixture collects files in a DatBuilder, saves them as a new DAT in a
 * temporary directory, opens that with DatDatabase and runs the derivation on it. The tests cover
 * which setup models and motion tables are used and which one wins when two share an id. They also
 * check that animations are matched by their own id, and which error kind and message comes back
 * when a read or a decode fails.
 */
#include "dat2qpk/kinematics.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "resources/motion_fixture.hpp"
#include "velmora/synth/builder.hpp"
#include "velmora/synth/temp_dir.hpp"

namespace velmora_tools::dat2qpk {
namespace {

using velmora_common::binary::Bytes;
using velmora_common::binary::OutputBuffer;
using velmora_common::math::Vector3;
using velmora_dat::DatDatabase;
using velmora_dat::file_type::MotionKinematics;
using velmora_dat::file_type::SetupModel;
using velmora_synth::DatBuilder;
using velmora_synth::DatLayout;
using velmora_synth::TempDir;
using velmora_test::motion::animation_bytes;
using velmora_test::motion::MotionTableBytes;

Bytes setup_bytes(std::uint32_t id, std::optional<std::uint32_t> default_motion_table) {
  SetupModel setup;
  setup.id = id;
  setup.default_motion_table_id = default_motion_table;
  return setup.pack().value();
}

// A motion table with one cycle listing one animation at 30 frames per second.
Bytes table_bytes(std::uint32_t id, std::uint32_t cycle_key, std::uint32_t anim_id, bool stored_velocity = false) {
  MotionTableBytes bytes;
  // One entry: the cycle key, one animation, and a flag set to 1 only when a velocity is stored in
  // the table. A stored velocity follows the animation as an extra vector.
  bytes.header(id, 0x8000003D).u32(1).entry(cycle_key, 1, stored_velocity ? 1 : 0).anim(anim_id, 30.0f);
  if (stored_velocity) bytes.vec(2, 0, 0);
  return bytes.u32(0).u32(0).bytes();
}

Bytes serialized(const MotionKinematics& kinematics) {
  OutputBuffer out;
  kinematics.write(out);
  return std::move(out).take();
}

class GatherMotionKinematics : public ::testing::Test {
 protected:
  void add(std::uint32_t id, const Bytes& data) { dat_.add_file({.id = id, .data = data}); }

  DatDatabase open() {
    dat_.write_directory();
    // Each call saves to a new numbered file (portal1.dat, portal2.dat, ...), so a test that opens
    // several times never overwrites a DAT it has already opened.
    const std::string path = dir_.path(fmt::format("portal{}.dat", ++opened_));
    dat_.save(path);
    auto db = DatDatabase::new_(path);
    if (!db) throw std::runtime_error(db.error().message());
    return std::move(*db);
  }

  ToolResult<MotionKinematics> gather() { return gather_motion_kinematics(open()); }

  MotionKinematics gather_ok() {
    auto kinematics = gather();
    if (!kinematics) throw std::runtime_error(kinematics.error().message());
    return std::move(*kinematics);
  }

  std::string derivation_failure() {
    auto kinematics = gather();
    EXPECT_FALSE(kinematics.has_value());
    // On an unexpected success the EXPECT_FALSE above has already failed the test. The empty
    // string keeps the caller's comparison from passing as well.
    if (kinematics) return "";
    const auto* failure = kinematics.error().as<ToolError::AssetDerivation>();
    EXPECT_NE(failure, nullptr) << kinematics.error().debug();
    return failure ? failure->text : "";
  }

  DatBuilder dat_;
  TempDir dir_;
  int opened_ = 0;
};

// A portal with no setups or tables still serializes to a fixed 16-byte asset, not to an empty
// one.
TEST_F(GatherMotionKinematics, EmptyPortalGivesTheSixteenByteAsset) {
  const auto bytes = serialize_motion_kinematics(gather_ok());
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, (Bytes{0x4B, 0x54, 0x4F, 0x4D, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(GatherMotionKinematics, DerivesFromEverySetupAndTableInAscendingIdOrder) {
  add(0x02000002, setup_bytes(0x02000010, 0x09000002));
  add(0x02000001, setup_bytes(0x02000010, 0x09000001));  // same own id, lower file id: replaced
  // A setup with no default motion table adds nothing, so 0x02000011 is absent from the expected
  // asset.
  add(0x02000003, setup_bytes(0x02000011, std::nullopt));
  add(0x09000002, table_bytes(0x09000001, 0x44000007, 0x03000001));
  add(0x09000001, table_bytes(0x09000001, 0x44000006, 0x0300DEAD));  // replaced by the file above
  add(0x03000001, animation_bytes(0x03000001, {{0, 1, 0}, {0, 2, 0}}));
  // A single byte would fail any parse, so the test only passes if files of other kinds are
  // skipped unread.
  add(0x01000001, Bytes{0xFF});  // a graphics object: never read here

  MotionKinematics expected = MotionKinematics::new_();
  expected.insert_setup_default(0x02000010, 0x09000002);
  auto table = velmora_dat::file_type::MotionKinematicsTable::new_(0x09000001, 0x8000003D);
  // Only the cycle from file 0x09000002 survives. Its animation 0x03000001 supplies the velocity,
  // and the replaced table's 0x0300DEAD is never looked up.
  table.insert_cycle(0x44000007, {Vector3{45, 0, 0}, std::nullopt});
  expected.insert_table(table);
  EXPECT_EQ(serialized(gather_ok()), serialized(expected));
}

// File 0x03000001 holds the animation whose own id is 0x03000002 and the other way round: the
// velocity of each cycle comes from the animation with the listed own id.
TEST_F(GatherMotionKinematics, AnimationsAreLookedUpByTheirOwnId) {
  add(0x09000001, MotionTableBytes()
                      .header(0x09000001)
                      .u32(2)
                      .entry(0x44000007, 1, 0).anim(0x03000001, 30.0f)
                      .entry(0x45000005, 1, 0).anim(0x03000002, 30.0f)
                      .u32(0).u32(0).bytes());
  add(0x03000001, animation_bytes(0x03000002, {{0, 10, 0}}));
  add(0x03000002, animation_bytes(0x03000001, {{0, 1, 0}, {0, 2, 0}}));
  const MotionKinematics kinematics = gather_ok();
  const auto& cycles = kinematics.tables.at(0x09000001).cycles;
  EXPECT_EQ(cycles.at(0x44000007).velocity, (Vector3{45, 0, 0}));
  EXPECT_EQ(cycles.at(0x45000005).velocity, (Vector3{300, 0, 0}));
}

TEST_F(GatherMotionKinematics, AnAnimationReadUnderAnotherIdIsMissing) {
  add(0x09000001, table_bytes(0x09000001, 0x44000007, 0x03000001));
  add(0x03000001, animation_bytes(0x03000007, {{0, 1, 0}}));
  // File id 0x03000001 exists but holds an animation whose own id is 0x03000007. No animation has
  // own id 0x03000001, so derivation fails rather than using the file.
  EXPECT_EQ(derivation_failure(), "missing animation 0x03000001 while deriving motion kinematics");
}

TEST_F(GatherMotionKinematics, StoredVelocityNeedsNoAnimation) {
  // The animation id here names no file. Success shows that a stored velocity is used as is, with
  // no animation read.
  add(0x09000001, table_bytes(0x09000001, 0x44000007, 0x0300DEAD, /*stored_velocity=*/true));
  const MotionKinematics kinematics = gather_ok();
  EXPECT_EQ(kinematics.tables.at(0x09000001).cycles.at(0x44000007).velocity, (Vector3{2, 0, 0}));
}

TEST_F(GatherMotionKinematics, NeededAnimationAbsentFromTheDatIsAReadFailure) {
  add(0x09000001, table_bytes(0x09000001, 0x44000007, 0x03000002));
  add(0x09000002, table_bytes(0x09000002, 0x44000005, 0x03000001));
  const auto kinematics = gather();
  ASSERT_FALSE(kinematics.has_value());
  const auto* failure = kinematics.error().as<ToolError::DatRead>();
  ASSERT_NE(failure, nullptr) << kinematics.error().debug();
  // Table 0x09000001 needs animation 0x03000002 and table 0x09000002 needs 0x03000001. The
  // reported id is the lower one, even though its table comes second.
  EXPECT_EQ(failure->id, 0x03000001u) << "animations are read in ascending id order";
  EXPECT_EQ(failure->source.message(), "File ID 03000001 not found in provider");
}

Bytes words(std::initializer_list<std::uint32_t> values) {
  OutputBuffer out;
  for (std::uint32_t v : values) out.write_u32(v);
  return std::move(out).take();
}

// Setup models first, then motion tables, then animations, each by ascending file id.
TEST_F(GatherMotionKinematics, ReportsTheFirstDecodeFailureInProcessingOrder) {
  struct Case {
    std::vector<std::pair<std::uint32_t, Bytes>> files;
    const char* message;
  };
  const Bytes bad_table = {1, 2};
  const Bytes bad_animation = {};
  // One frame without parts holding one hook of type 27, which ends at byte 0x1C.
  const Bytes unsupported_hook = words({0x03000001, 0, 0, 1, 1, 27, 0});
  const std::vector<Case> cases = {
      {{{0x02000002, words({2})}, {0x02000001, words({1})}, {0x09000001, bad_table}},
       "failed to parse setup model 0x02000001: failed to fill whole buffer"},
      {{{0x02000001, setup_bytes(1, 0x09000001)},
        {0x09000002, bad_table},
        {0x09000001, table_bytes(0x09000001, 0x44000007, 0x03000001)},
        {0x03000001, bad_animation}},
       "failed to parse motion table 0x09000002: failed to fill whole buffer"},
      {{{0x09000001, table_bytes(0x09000001, 0x44000007, 0x03000002)},
        {0x09000002, table_bytes(0x09000002, 0x44000007, 0x03000001)},
        {0x03000002, bad_animation},
        {0x03000001, unsupported_hook}},
       "failed to parse animation 0x03000001: Unsupported AnimationHook type: 0x0000001B at 0x1C"},
  };
  for (const Case& c : cases) {
    // The builder is reset so each case's DAT holds only that case's files. open() numbers the
    // saves, so earlier DATs stay as they were.
    dat_ = DatBuilder();
    for (const auto& [id, data] : c.files) add(id, data);
    EXPECT_EQ(derivation_failure(), c.message);
  }
}

// Classification uses the DAT's own kind: in a cell DAT, 0x09000001 is an indoor cell.
TEST_F(GatherMotionKinematics, IdsAreClassifiedWithTheKindOfTheDat) {
  DatLayout cell;
  cell.header = velmora_synth::cell_header();
  dat_ = DatBuilder(cell);
  add(0x09000001, Bytes{1});
  add(0x02000001, Bytes{1});
  // Both files are a single byte, which would fail to decode as a setup or a table. An empty
  // result with no error shows that in a cell DAT neither id is treated as one.
  EXPECT_EQ(gather_ok().tables.size(), 0u);
}

TEST(PortalNamespace, OnlyTheExactLabelIsThePortal) {
  EXPECT_TRUE(is_portal_namespace("eor/portal"));
  for (const char* other : {"eor/portal2", "EOR/portal", "eor/porta", "eor/cell", ""})
    EXPECT_FALSE(is_portal_namespace(other)) << other;
}

}  // namespace
}  // namespace velmora_tools::dat2qpk
