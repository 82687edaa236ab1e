/*
 * Tests decoding, packing and error reporting for a setup model. Fixture lays out stored words,
 * and the staged helpers below build models that stop partway through the layout. Fixture's
 * counting(base, n) writes n consecutive words from base, so each decoded float can be matched by
 * its bits to the word it came from. frame(base) writes seven words: origin x, y, z, then
 * orientation w, x, y, z. Canonical-form tests show that repeated keys keep the later entry, keyed
 * tables are packed in signed key order, and trailing bytes are dropped. Error tests check each
 * message, its field context and, for custom errors, a byte position.
 */
#include "velmora/dat/resources/setup_model.hpp"

#include <gtest/gtest.h>

#include "resources/animation_fixture.hpp"
#include "resources/setup_model_fixture.hpp"
#include "velmora/synth/animation_gen.hpp"

namespace velmora_test::animation {
using namespace velmora_dat::file_type;
using namespace velmora_synth::animation;
using velmora_synth::Rng;
namespace {

constexpr std::uint32_t kId = kSetupModelId;

// The stored model in stages: each stage is the previous one plus the next items of the layout,
// every optional list and table empty.
Fixture header(std::uint32_t flags = 0, std::uint32_t part_count = 0) { return Fixture().words({kId, flags, part_count}); }
Fixture through_locations() { return header().words({0, 0}); }  // no holding locations, no connection points
Fixture through_placements() { return through_locations().words({0}); }
Fixture through_collision() { return through_placements().words({0, 0}); }  // no cylinders, no spheres
// Four height words, then eight words for the sorting and selection spheres, each a center then a
// radius.
Fixture through_spheres() { return through_collision().counting(0x600, 4).counting(0x700, 8); }
Fixture through_lights() { return through_spheres().words({0}); }
// Five default ids, each 0, so all of them decode as absent.
Fixture complete() { return through_lights().words({0, 0, 0, 0, 0}); }

// Items 13 to 29, everything empty: what follows the placement table in a bare model.
Fixture after_placements() { return Fixture().words({0, 0}).counting(0x600, 12).words({0, 0, 0, 0, 0, 0}); }
// Items 7 to 29, everything empty: what follows the part lists in a bare model.
Fixture empty_body() { return Fixture().words({0, 0, 0}).bytes(after_placements().build()); }

// Unpacks a model that must decode. On failure the message is attached and a default model is
// returned, so later checks still run.
SetupModel unpack_ok(const Bytes& bytes) {
  auto model = SetupModel::unpack(bytes);
  EXPECT_TRUE(model.has_value()) << model.error().message();
  return model ? *model : SetupModel{};
}

// Packs a model that must encode, returning empty bytes on failure so the comparison that follows
// fails visibly.
Bytes pack_ok(const SetupModel& model) {
  auto bytes = model.pack();
  EXPECT_TRUE(bytes.has_value());
  return bytes ? *bytes : Bytes{};
}

TEST(SetupModel, DecodesEveryItemOfTheLayoutAndPacksItBack) {
  // Flags 0x103 set bits 0 and 1, so two parent indices and six scale floats follow the two parts.
  // With lights enabled there are two light entries.
  const Bytes stored = populated(true).build();
  const SetupModel model = unpack_ok(stored);

  EXPECT_EQ(model.id, kId);
  EXPECT_EQ(model.flags, 0x103u);
  EXPECT_EQ(model.parts, (std::vector<std::uint32_t>{0x01000010, 0x01000011}));
  EXPECT_EQ(model.parent_indices, (std::vector<std::uint32_t>{0xFFFFFFFF, 0}));
  ASSERT_EQ(model.default_scales.size(), 2u);
  // Scales count up from 0x3F800000, three per part, so part 1's z is the sixth word, 0x3F800005.
  EXPECT_EQ(bits_of(model.default_scales[1].z), 0x3F800005u);

  // The stored key 0xFFFFFFFE is read as a signed -2.
  ASSERT_EQ(model.holding_locations.count(-2), 1u);
  EXPECT_EQ(model.holding_locations.at(-2).part_id, 1u);
  // The frame starts at 0x100 with origin x, y, z, so orientation w, x, y, z are 0x103 to 0x106.
  EXPECT_EQ(bits_of(model.holding_locations.at(-2).frame.orientation.z), 0x106u);
  EXPECT_EQ(bits_of(model.connection_points.at(7).frame.origin.x), 0x200u);

  const PlacementType& placement = model.placement_frames.at(0x65);
  ASSERT_EQ(placement.part_frames.size(), 2u);
  EXPECT_EQ(bits_of(placement.part_frames[1].origin.x), 0x310u);
  // There are two part frames because the model has two parts. The type 1 hook carries the four
  // bytes after its type and direction words as its payload.
  ASSERT_EQ(placement.hooks.size(), 1u);
  EXPECT_EQ(placement.hooks[0].hook_type, 1u);
  EXPECT_EQ(placement.hooks[0].direction, 0xD1u);
  EXPECT_EQ(placement.hooks[0].payload, (Bytes{0xDD, 0xCC, 0xBB, 0xAA}));

  // Cylinder words 0x400 to 0x404 are origin x, y, z, then radius, then height.
  ASSERT_EQ(model.cyl_spheres.size(), 1u);
  EXPECT_EQ(bits_of(model.cyl_spheres[0].radius), 0x403u);
  EXPECT_EQ(bits_of(model.cyl_spheres[0].height), 0x404u);
  ASSERT_EQ(model.spheres.size(), 1u);
  EXPECT_EQ(bits_of(model.spheres[0].radius), 0x503u);
  // setup_height and step_down_height are the first and the fourth of the four height words.
  EXPECT_EQ(bits_of(model.setup_height), 0x600u);
  EXPECT_EQ(bits_of(model.step_down_height), 0x603u);
  EXPECT_EQ(bits_of(model.sorting_sphere.radius), 0x703u);
  EXPECT_EQ(bits_of(model.selection_sphere.center.x), 0x710u);

  ASSERT_EQ(model.lights.size(), 2u);
  // Each light is its key, a seven-word frame, then four words: color, intensity, one more, and
  // cone_angle last.
  EXPECT_EQ(model.lights.at(3).color, 0x810u);
  EXPECT_EQ(bits_of(model.lights.at(3).intensity), 0x811u);
  EXPECT_EQ(bits_of(model.lights.at(9).cone_angle), 0x913u);

  // A default id of 0 decodes as nullopt.
  EXPECT_EQ(model.default_animation_id, std::optional<std::uint32_t>(0x03000001));
  EXPECT_EQ(model.default_script_id, std::nullopt);
  EXPECT_EQ(model.default_motion_table_id, std::optional<std::uint32_t>(0x09000002));
  EXPECT_EQ(model.default_sound_table_id, std::nullopt);
  EXPECT_EQ(model.default_script_table_id, std::optional<std::uint32_t>(0x20000003));

  // Packing restores every byte, including flag bit 0x100, which the decoder does not act on.
  EXPECT_EQ(pack_ok(model), stored);
}

TEST(SetupModel, PartListsFollowFlagBitsOnly) {
  // Bits 0 and 1 clear: two parts but no parent indices and no scales; other bits are carried.
  const Bytes two_parts = Fixture().words({kId, 0xFFFFFFFC, 2, 0x11, 0x22}).bytes(empty_body().build()).build();
  const SetupModel model = unpack_ok(two_parts);
  EXPECT_EQ(model.parts, (std::vector<std::uint32_t>{0x11, 0x22}));
  EXPECT_TRUE(model.parent_indices.empty());
  EXPECT_TRUE(model.default_scales.empty());
  // Repacking gives the same bytes, so the unused flag bits survive in flags.
  EXPECT_EQ(pack_ok(model), two_parts);

  // Both bits set but no parts: nothing to read, and placements hold only their hooks.
  const Bytes no_parts = header(0x3, 0)
                             .words({0, 0, 1, 4})     // no locations; one placement, key 4
                             .words({1, 0, 0x55})     // one hook of type 0, direction 0x55
                             .bytes(after_placements().build())
                             .build();
  const SetupModel bare = unpack_ok(no_parts);
  EXPECT_TRUE(bare.parts.empty() && bare.parent_indices.empty() && bare.default_scales.empty());
  ASSERT_EQ(bare.placement_frames.count(4), 1u);
  EXPECT_TRUE(bare.placement_frames.at(4).part_frames.empty());
  // A type 0 hook carries no payload after its type and direction.
  EXPECT_EQ(bare.placement_frames.at(4).hooks, (std::vector<AnimationHook>{{0, 0x55, {}}}));
  EXPECT_EQ(pack_ok(bare), no_parts);
}

// A location entry: key, a part id equal to base, then a frame counted from base + 1.
Fixture location(std::uint32_t key, std::uint32_t base) { return Fixture().words({key, base}).frame(base + 1); }
// A light entry: key, a frame counted from base, then four words from base + 7.
Fixture light(std::uint32_t key, std::uint32_t base) { return Fixture().words({key}).frame(base).counting(base + 7, 4); }
Bytes empty_table() { return Fixture().words({0}).build(); }

// Each keyed table defaults to a lone zero count, and trailing defaults to no bytes.
struct Tables {
  Bytes holding = empty_table();
  Bytes connection = empty_table();
  Bytes placements = empty_table();
  Bytes lights = empty_table();
  Bytes trailing = {};
};

// A model without parts whose four keyed tables are the given sections (count included).
Bytes with_tables(const Tables& t) {
  return header()
      .bytes(t.holding)
      .bytes(t.connection)
      .bytes(t.placements)
      .words({0, 0})
      .counting(0x600, 12)
      .bytes(t.lights)
      .words({0, 0, 0, 0, 0})
      .bytes(t.trailing)
      .build();
}

TEST(SetupModel, PacksTheCanonicalForm) {
  struct Case {
    const char* name;
    Tables input;
    Tables canonical;
  };
  // Shared by both sides of the first case, so the later copy of key 5 is the one expected to
  // survive.
  const Fixture later_5 = location(5, 0x20);
  // Keys 0x80000000, 0xFFFFFFFF and 0xFFFFFFFC sort as negative values, ahead of 0, 1 and 4.
  // Without parts, a placement entry is just its key, a hook count and its hooks. Here 0xFFFFFFFF
  // holds one type 4 hook with direction 0x66 and 0x7FFFFFFF holds none.
  const std::vector<Case> cases = {
      {"a repeated holding key keeps the later entry",
       {.holding = Fixture().words({2}).bytes(location(5, 0x10).build()).bytes(later_5.build()).build()},
       {.holding = Fixture().words({1}).bytes(later_5.build()).build()}},
      {"holding keys are ordered as signed values",
       {.holding = Fixture().words({2}).bytes(location(0, 0x10).build()).bytes(location(0x80000000, 0x20).build()).build()},
       {.holding = Fixture().words({2}).bytes(location(0x80000000, 0x20).build()).bytes(location(0, 0x10).build()).build()}},
      {"connection points are ordered and deduplicated",
       {.connection = Fixture()
                          .words({3})
                          .bytes(location(1, 0x10).build())
                          .bytes(location(0xFFFFFFFF, 0x20).build())
                          .bytes(location(1, 0x30).build())
                          .build()},
       {.connection =
            Fixture().words({2}).bytes(location(0xFFFFFFFF, 0x20).build()).bytes(location(1, 0x30).build()).build()}},
      {"placement keys are ordered as signed values",
       {.placements = Fixture().words({2, 0x7FFFFFFF, 0, 0xFFFFFFFF, 1, 4, 0x66}).build()},
       {.placements = Fixture().words({2, 0xFFFFFFFF, 1, 4, 0x66, 0x7FFFFFFF, 0}).build()}},
      {"lights are ordered and deduplicated",
       {.lights = Fixture()
                      .words({3})
                      .bytes(light(4, 0x10).build())
                      .bytes(light(0xFFFFFFFC, 0x20).build())
                      .bytes(light(4, 0x30).build())
                      .build()},
       {.lights = Fixture().words({2}).bytes(light(0xFFFFFFFC, 0x20).build()).bytes(light(4, 0x30).build()).build()}},
      {"trailing bytes are dropped", {.trailing = Fixture().words({0xDEADBEEF, 1}).build()}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes canonical = with_tables(c.canonical);
    // Unpacking then packing the input must give the canonical bytes, and the canonical bytes must
    // come back unchanged through the same round trip.
    EXPECT_EQ(pack_ok(unpack_ok(with_tables(c.input))), canonical);
    EXPECT_EQ(pack_ok(unpack_ok(canonical)), canonical);
  }
}

TEST(SetupModel, ReadStopsAfterTheLastDefaultId) {
  // A complete bare model followed by one extra word.
  const Bytes stored = Fixture().bytes(complete().build()).words({0xDEADBEEF}).build();
  ByteCursor cursor(stored);
  SetupModel::read(cursor);
  // read consumes nothing past the fifth default id, leaving the final 4-byte word unread.
  EXPECT_EQ(cursor.position(), stored.size() - 4);
}

TEST(SetupModel, PruneEmptiesTheLightsAndNothingElse) {
  SetupModel model = unpack_ok(populated(true).build());
  // Pruning the model with lights must give exactly the model and the bytes of the same fixture
  // without lights, so nothing but the lights changes.
  model.prune();
  const Bytes without_lights = populated(false).build();
  EXPECT_EQ(pack_ok(model), without_lights);
  EXPECT_EQ(model, unpack_ok(without_lights));
}

TEST(SetupModel, ReportsTheFirstFieldThatCannotBeRead) {
  struct Case {
    const char* name;
    Bytes input;
    ExpectedError expected;
  };
  // Context lines for field reads that can run off the end, listed innermost first in each
  // expectation.
  const std::string vector_x = "While parsing field 'x' in Vector3";
  const std::string vector_y = "While parsing field 'y' in Vector3";
  const std::string vector_z = "While parsing field 'z' in Vector3";
  const std::string quaternion_w = "While parsing field 'w' in Quaternion";
  const std::string quaternion_y = "While parsing field 'y' in Quaternion";
  const std::string origin = "While parsing field 'origin' in Frame";
  const std::string orientation = "While parsing field 'orientation' in Frame";
  const std::string location_frame = "While parsing field 'frame' in LocationType";
  const std::string light_location = "While parsing field 'viewer_space_location' in LightInfo";
  // Placement counts of 0x80000000 and above are reported as negative at position 24, just after
  // the count word (12 header bytes + two zero table counts + the count). 0x7FFFFFFF is positive
  // and runs out of data instead. The hook error's 40 is 12 header bytes plus seven words, ending
  // with the hook's direction. A short placement frame carries only Frame and Quaternion context,
  // while locations and lights add their own record's field.
  const std::vector<Case> cases = {
      {"empty input", {}, {kEndOfData}},
      {"part count far beyond the data", Fixture().words({kId, 0, 0xFFFFFFFF, 1, 2}).build(), {kEndOfData}},
      {"parent indices cut short", header(0x1, 2).words({0x11, 0x22, 0}).build(), {kEndOfData}},
      {"default scales cut short", header(0x2, 1).words({0x11}).counting(0x3F800000, 2).build(), {kEndOfData, {vector_z}}},
      {"holding location cut before its part_id",
       header().words({1, 5}).build(),
       {kEndOfData, {"While parsing field 'part_id' in LocationType"}}},
      {"holding location cut inside its frame",
       header().words({1, 5, 0}).counting(0x100, 1).build(),
       {kEndOfData, {vector_y, origin, location_frame}}},
      {"connection point cut inside its orientation",
       header().words({0, 1, 5, 0}).counting(0x100, 3).build(),
       {kEndOfData, {quaternion_w, orientation, location_frame}}},
      {"placement count -1",
       through_locations().words({0xFFFFFFFF}).bytes(after_placements().build()).build(),
       {"SetupModel 0x0200ABCD declared negative placement count -1", {}, 24}},
      {"placement count 0x80000000",
       through_locations().words({0x80000000}).bytes(after_placements().build()).build(),
       {"SetupModel 0x0200ABCD declared negative placement count -2147483648", {}, 24}},
      {"placement count 0x7FFFFFFF", through_locations().words({0x7FFFFFFF, 4, 0, 5, 0}).build(), {kEndOfData}},
      {"placement part frame cut short",
       header(0, 1).words({0x11, 0, 0, 1, 4}).counting(0x300, 5).build(),
       {kEndOfData, {quaternion_y, orientation}}},
      {"placement hook count beyond the data", header().words({0, 0, 1, 4, 0xFFFFFFFF}).build(), {kEndOfData}},
      {"placement hook of type 27",
       header().words({0, 0, 1, 4, 1, 27, 0}).bytes(after_placements().build()).build(),
       {"Unsupported AnimationHook type: 0x0000001B", {}, 40}},
      {"cylinder count beyond the data",
       through_placements().words({0xFFFFFFFF}).counting(0x400, 5).build(),
       {kEndOfData, {vector_x, "While parsing field 'origin' in CylSphere"}}},
      {"cylinder cut inside its origin",
       through_placements().words({1}).counting(0x400, 2).build(),
       {kEndOfData, {vector_z, "While parsing field 'origin' in CylSphere"}}},
      {"cylinder cut before its height",
       through_placements().words({1}).counting(0x400, 4).build(),
       {kEndOfData, {"While parsing field 'height' in CylSphere"}}},
      {"sphere cut before its radius",
       through_placements().words({0, 1}).counting(0x500, 3).build(),
       {kEndOfData, {"While parsing field 'radius' in Sphere"}}},
      {"setup_height missing", through_collision().build(), {kEndOfData}},
      {"selection sphere missing",
       through_collision().counting(0x600, 8).build(),
       {kEndOfData, {vector_x, "While parsing field 'center' in Sphere"}}},
      {"light cut inside its location",
       through_spheres().words({1, 3}).counting(0x800, 3).build(),
       {kEndOfData, {quaternion_w, orientation, light_location}}},
      {"light cut before its color",
       through_spheres().words({1, 3}).frame(0x800).build(),
       {kEndOfData, {"While parsing field 'color' in LightInfo"}}},
      {"light cut before its cone_angle",
       through_spheres().words({1, 3}).frame(0x800).counting(0x807, 3).build(),
       {kEndOfData, {"While parsing field 'cone_angle' in LightInfo"}}},
      {"last default id cut short", complete().cut(1), {kEndOfData}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(SetupModel::unpack(c.input), c.expected);
  }
}

TEST(SetupModel, EveryTruncationFailsWithEndOfDataAndRestoresTheCursor) {
  // Ten seeded random models, each of which must fail to read at every shorter length.
  for (std::uint64_t seed = 1; seed <= 10; ++seed) {
    Rng rng(seed);
    SCOPED_TRACE(seed);
    expect_every_prefix_fails(pack_ok(random_setup_model(rng)),
                              cursor_decoder([](ByteCursor& cursor) { SetupModel::read(cursor); }));
  }
}

TEST(SetupModel, GeneratedModelsSurviveARoundTrip) {
  // Three hundred seeds: the decoded model must equal the generated one and pack back to the same
  // bytes.
  for (std::uint64_t seed = 0; seed < 300; ++seed) {
    Rng rng(seed);
    const SetupModel generated = random_setup_model(rng);
    const Bytes packed = pack_ok(generated);
    const SetupModel decoded = unpack_ok(packed);
    ASSERT_EQ(decoded, generated) << "seed " << seed;
    ASSERT_EQ(pack_ok(decoded), packed) << "seed " << seed;
  }
}

}  // namespace
}  // namespace velmora_test::animation
