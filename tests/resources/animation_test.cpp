/*
 * Checks Animation reading and packing against little-endian fixtures built word by word, and
 * against seeded random animations from the synth generator. The layout exercised here is a header
 * of id, flags, part count and frame count. When flags bit zero is set, one root position frame
 * per animation frame follows it. Then each frame holds one part frame per part, a hook count word
 * and that many hooks. A hook is a type word, a direction word and a payload whose length its type
 * decides, with type 5 varying. The tests read from bytes (an expected-style result) or from a
 * ByteCursor (the Animation itself), and check that pack gives the stored bytes back.
 */
#include "velmora/dat/resources/animation.hpp"

#include <gtest/gtest.h>

#include "resources/animation_fixture.hpp"
#include "velmora/synth/animation_gen.hpp"

namespace velmora_test::animation {
using namespace velmora_dat::file_type;
using namespace velmora_synth::animation;
using velmora_synth::Rng;
namespace {

// Written as the first header word of most fixtures and expected back as `id`.
constexpr std::uint32_t kId = 0x03000123;

// gtest builds the streamed message only when the check fails, so error() is called only on a
// failed result; a default Animation is returned then, so the caller's checks still run and
// report.
Animation read_ok(const Bytes& bytes) {
  auto animation = Animation::read(bytes);
  EXPECT_TRUE(animation.has_value()) << animation.error().message();
  return animation ? *animation : Animation{};
}

// Flags word 1 sets bit zero, so the two root frames come before frame 0's part frames, one per
// animation frame.
TEST(Animation, DecodesRootFramesPartFramesAndHooks) {
  const Bytes stored = Fixture()
                           .words({kId, 1, 2, 2})             // id, flags, two parts, two frames
                           .frame(0x100)                      // root position frames
                           .frame(0x110)
                           .frame(0x200)                      // frame 0: part frames
                           .frame(0x210)
                           .words({2, 3, 0xD0}).counting(0x300, 7)  // hook of type 3: 28 bytes
                           .words({5, 0xD1}).bytes({0xAB, 0x01, 0x00, 0xEE})  // type 5, short form
                           .frame(0x400)                      // frame 1: part frames, no hooks
                           .frame(0x410)
                           .words({0})
                           .build();
  const Animation animation = read_ok(stored);

  EXPECT_EQ(animation.id, kId);
  EXPECT_EQ(animation.flags, 1u);
  EXPECT_EQ(animation.num_parts, 2u);
  EXPECT_EQ(animation.num_frames, 2u);
  ASSERT_EQ(animation.pos_frames.size(), 2u);
  // As these expectations show, each fixture frame is seven words counting up from its argument:
  // origin x, y, z, then orientation w, x, y, z. So 0x113 is w of the frame at 0x110, and 0x216 is
  // z of the frame at 0x210.
  EXPECT_EQ(bits_of(animation.pos_frames[1].origin.x), 0x110u);
  EXPECT_EQ(bits_of(animation.pos_frames[1].orientation.w), 0x113u);
  ASSERT_EQ(animation.frames.size(), 2u);
  ASSERT_EQ(animation.frames[0].part_frames.size(), 2u);
  EXPECT_EQ(bits_of(animation.frames[0].part_frames[1].orientation.z), 0x216u);
  ASSERT_EQ(animation.frames[0].hooks.size(), 2u);
  EXPECT_EQ(animation.frames[0].hooks[0].hook_type, 3u);
  EXPECT_EQ(animation.frames[0].hooks[0].direction, 0xD0u);
  // The type 3 hook took exactly seven words, so the type 5 hook right after it started at the
  // right byte.
  EXPECT_EQ(animation.frames[0].hooks[0].payload, Fixture().counting(0x300, 7).build());
  EXPECT_EQ(animation.frames[0].hooks[1].payload, (Bytes{0xAB, 0x01, 0x00, 0xEE}));
  EXPECT_EQ(animation.frames[1].part_frames.size(), 2u);
  EXPECT_TRUE(animation.frames[1].hooks.empty());

  // Byte equality proves that the flags word, counts, hook order and type 5 padding are all
  // written back as they were stored.
  EXPECT_EQ(*animation.pack(), stored);
}

TEST(Animation, KeepsOnlyBitZeroOfTheFlagsWord) {
  struct Case {
    std::uint32_t flags_word;
    std::uint32_t kept;
  };
  // The cases are 0x2 (only bit one set), 0xFFFFFFFE (every bit but zero) and 0xFFFFFFFF. Only the
  // last keeps 1, and only then is the root frame present in the input.
  for (const Case& c : {Case{0x2, 0}, Case{0xFFFFFFFE, 0}, Case{0xFFFFFFFF, 1}}) {
    SCOPED_TRACE(c.flags_word);
    Fixture f;
    f.words({kId, c.flags_word, 0, 1});
    if (c.kept) f.frame(0x100);
    // The single trailing zero word is the only frame's hook count; with zero parts the frame
    // holds no part frames.
    const Animation animation = read_ok(f.words({0}).build());  // one frame without parts or hooks
    EXPECT_EQ(animation.flags, c.kept);
    // With one frame, a kept bit zero means exactly one root position frame and a cleared bit
    // means none.
    EXPECT_EQ(animation.pos_frames.size(), c.kept);
    ASSERT_EQ(animation.frames.size(), 1u);
    EXPECT_TRUE(animation.frames[0].part_frames.empty() && animation.frames[0].hooks.empty());
  }
}

// The seven-part count and the set flag do nothing without frames; the reader stops at 16 bytes,
// leaving 0xDEADBEEF unread.
TEST(Animation, WithoutFramesEndsAfterItsHeaderAndIgnoresTrailingBytes) {
  const Bytes stored = Fixture().words({kId, 1, 7, 0, 0xDEADBEEF}).build();
  ByteCursor cursor(stored);
  const Animation animation = Animation::read(cursor);
  EXPECT_EQ(cursor.position(), 16u);
  EXPECT_TRUE(animation.pos_frames.empty());
  EXPECT_TRUE(animation.frames.empty());
}

// Each supported hook type takes exactly its payload and padding: the reader stops right before
// a sentinel that follows, and writing gives the hook's bytes back.
TEST(AnimationHook, ReadsThePayloadLengthItsTypeGivesAndWritesItBack) {
  struct Case {
    std::uint32_t hook_type;
    Bytes payload;
  };
  std::vector<Case> cases;
  for (std::uint32_t type = 0; type <= kMaxAnimationHookType; ++type) {
    if (type == 5) continue;
    Bytes payload(stored_payload_length(type, false));
    // Distinct byte values make a shifted or misaligned payload show up as a mismatch.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(0xA0 + i);
    cases.push_back({type, payload});
  }
  cases.push_back({5, {0xAB, 0x01, 0x00, 0xEE}});                          // W = 0x0001: 3 + 1 padding
  cases.push_back({5, {0xAB, 0x01, 0x80, 0x34, 0x12, 0xEE, 0xEF, 0xF0}});  // W = 0x8001: 5 + 3 padding

  for (const Case& c : cases) {
    SCOPED_TRACE(c.hook_type);
    // A hook's bytes are its type word, its direction word and the payload, with type 5's padding
    // counted inside the payload.
    const Bytes hook_bytes = Fixture().words({c.hook_type, 0xD1EC7105}).bytes(c.payload).build();
    // The sentinel word after the hook makes any over-read visible as a cursor position past
    // hook_bytes.size().
    const Bytes stored = Fixture().bytes(hook_bytes).words({0xFEEDFACE}).build();
    ByteCursor cursor(stored);
    const AnimationHook hook = AnimationHook::read(cursor);
    // Stopping exactly here means the reader consumed the padding and did not touch the sentinel.
    EXPECT_EQ(cursor.position(), hook_bytes.size());
    EXPECT_EQ(hook.hook_type, c.hook_type);
    EXPECT_EQ(hook.direction, 0xD1EC7105u);
    EXPECT_EQ(hook.payload, c.payload);
    OutputBuffer out;
    hook.write(out);
    EXPECT_EQ(out.bytes(), hook_bytes);
  }
}

TEST(Animation, ReportsTheFirstFieldThatCannotBeRead) {
  struct Case {
    const char* name;
    Bytes input;
    ExpectedError expected;
  };
  // Flags 0, zero parts and one frame, so each case appends only that frame's hook count and
  // hooks.
  const Fixture one_frame_no_parts = Fixture().words({kId, 0, 0, 1});
  // Context lines run from the innermost record outward, so Frame follows the Vector3 or
  // Quaternion it was reading.
  const std::string origin = "While parsing field 'origin' in Frame";
  const std::string orientation = "While parsing field 'orientation' in Frame";
  // For type 27, 28 is the 16 header bytes plus the hook count, type and direction words. For
  // 0xFFFFFFFF the sum is header, root frame, hook count, the first hook (type 0, which by this
  // sum carries no payload), then the second hook's type and direction. The part-count case fails
  // on the second part frame's origin x, after one full frame.
  const std::vector<Case> cases = {
      {"empty input", {}, {kEndOfData}},
      {"header cut short", Fixture().words({kId, 1, 0}).build(), {kEndOfData}},
      {"root frame cut inside its orientation",
       Fixture().words({kId, 1, 0, 1}).counting(0x100, 3).build(),
       {kEndOfData, {"While parsing field 'w' in Quaternion", orientation}}},
      {"part frame cut inside its origin",
       Fixture().words({kId, 0, 1, 1}).counting(0x100, 2).build(),
       {kEndOfData, {"While parsing field 'z' in Vector3", origin}}},
      {"frame count far beyond the data", Fixture().words({kId, 0, 0, 0xFFFFFFFF, 0, 0}).build(), {kEndOfData}},
      {"part count far beyond the data",
       Fixture().words({kId, 0, 0xFFFFFFFF, 1}).frame(0x100).build(),
       {kEndOfData, {"While parsing field 'x' in Vector3", origin}}},
      {"hook count beyond the data", Fixture(one_frame_no_parts).words({5, 0, 0}).build(), {kEndOfData}},
      {"hook payload cut short", Fixture(one_frame_no_parts).words({1, 3, 0}).counting(0x300, 6).build(), {kEndOfData}},
      {"variable hook cut inside its first word",
       Fixture(one_frame_no_parts).words({1, 5, 0}).bytes({0xAB, 0x01}).build(),
       {kEndOfData}},
      {"variable hook cut inside its padding",
       Fixture(one_frame_no_parts).words({1, 5, 0}).bytes({0xAB, 0x01, 0x80, 0x34, 0x12, 0xEE}).build(),
       {kEndOfData}},
      {"hook of type 27",
       Fixture(one_frame_no_parts).words({1, 27, 0, 0, 0, 0}).build(),
       {"Unsupported AnimationHook type: 0x0000001B", {}, 28}},
      {"hook of type 0xFFFFFFFF",
       Fixture().words({kId, 1, 0, 1}).frame(0x100).words({2, 0, 0, 0xFFFFFFFF, 0}).build(),
       {"Unsupported AnimationHook type: 0xFFFFFFFF", {}, 16 + 28 + 4 + 8 + 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(Animation::read(c.input), c.expected);
  }
}

// Ten seeded animations are packed, and their cut-short byte strings are handed to the
// cursor-based read through cursor_decoder.
TEST(Animation, EveryTruncationFailsWithEndOfDataAndRestoresTheCursor) {
  for (std::uint64_t seed = 1; seed <= 10; ++seed) {
    Rng rng(seed);
    SCOPED_TRACE(seed);
    expect_every_prefix_fails(*random_animation(rng).pack(),
                              cursor_decoder([](ByteCursor& cursor) { Animation::read(cursor); }));
  }
}

// Both the decoded value and the repacked bytes must match. ASSERT stops at the first bad seed,
// and the message names it.
TEST(Animation, GeneratedAnimationsSurviveARoundTrip) {
  for (std::uint64_t seed = 0; seed < 300; ++seed) {
    Rng rng(seed);
    const Animation generated = random_animation(rng);
    const Bytes stored = *generated.pack();
    const Animation decoded = read_ok(stored);
    ASSERT_EQ(decoded, generated) << "seed " << seed;
    ASSERT_EQ(*decoded.pack(), stored) << "seed " << seed;
  }
}

}  // namespace
}  // namespace velmora_test::animation
