/*
 * Decodes and encodes animations: a header of four words, root position frames when flag bit 0 is
 * set, then num_frames AnimationFrames. Animation::read passes num_parts down to each
 * AnimationFrame::read, which reads that many 28-byte part frames, a hook count and the hooks.
 * Each hook's payload is opaque; its length comes from its type and is padded so that header plus
 * payload fills whole 4-byte words. The ByteView read and pack go through the shared resources
 * decode and encode helpers.
 */
#include "velmora/dat/resources/animation.hpp"

#include "resource_io.hpp"

#include <array>

#include <fmt/format.h>

#include "velmora/common/binary.hpp"

namespace velmora_dat::file_type {

using velmora_common::binary::read_record;

namespace {

// Stored size of a Frame: a Vector3 origin and a Quaternion orientation.
constexpr std::size_t kFrameSize = 28;
constexpr std::size_t kHookHeaderSize = 8;  // type and direction words
// Indexes kPayloadLength, whose entry for this type is a placeholder; padded_payload_length never
// reads that entry.
constexpr std::size_t kVariableHookType = 5;

// Payload bytes before padding, by hook type; type 5 is decided by its data.
constexpr std::array<std::uint8_t, kMaxAnimationHookType + 1> kPayloadLength = {
    0, 4, 4, 28, 0, 0 /* variable */, 4, 16, 12, 16, 12, 16, 8, 40,
    4, 4, 4, 0,  4, 8, 12, 16, 12, 8, 12, 4, 40,
};

// Type 5 carries a byte and a word W, then a second word only when W has its top bit set.
std::size_t variable_payload_length(const ByteCursor& cursor) {
  // Works on a copy, so the caller's cursor stays at the payload start and take() below still gets
  // the whole payload.
  ByteCursor peek = cursor;
  peek.skip(1);
  // Only the top bit of the 16-bit word at payload offset 1 decides the length; its other bits are
  // ignored.
  return (peek.read_u16() & 0x8000) != 0 ? 5 : 3;
}

std::size_t padded_payload_length(std::uint32_t hook_type, const ByteCursor& cursor) {
  const std::size_t length =
      hook_type == kVariableHookType ? variable_payload_length(cursor) : kPayloadLength[hook_type];
  // Example: type 5 with length 3 gives (8 + 3) % 4 = 3, padded to 4; with length 5, 13 % 4 = 1,
  // padded to 8; type 13 with 40 needs none.
  const std::size_t unaligned = (kHookHeaderSize + length) % 4;
  return unaligned == 0 ? length : length + (4 - unaligned);
}

std::vector<Frame> read_frames(ByteCursor& cursor, std::uint32_t count) {
  return resources::read_records<Frame>(cursor, count, kFrameSize);
}

// The smallest stored AnimationFrame with num_parts part frames: the frames and a hook count.
std::size_t min_animation_frame_size(std::uint32_t num_parts) {
  // The 4 is the u32 hook count; a frame with no hooks takes exactly this many bytes.
  return kFrameSize * static_cast<std::size_t>(num_parts) + 4;
}

}  // namespace

AnimationHook AnimationHook::read(ByteCursor& cursor) {
  return read_record(cursor, [&] {
    AnimationHook hook;
    hook.hook_type = cursor.read_u32();
    hook.direction = cursor.read_u32();
    // This check must come before the payload length is looked up, because kPayloadLength is
    // indexed by hook_type.
    if (hook.hook_type > kMaxAnimationHookType)
      throw BinaryError::custom(cursor.position(),
                                fmt::format("Unsupported AnimationHook type: 0x{:08X}", hook.hook_type));
    const ByteView payload = cursor.take(padded_payload_length(hook.hook_type, cursor));
    // The padding bytes are kept in the payload, so write() reproduces the stored length without
    // recomputing it.
    hook.payload.assign(payload.begin(), payload.end());
    return hook;
  });
}

void AnimationHook::write(OutputBuffer& out) const {
  out.write_u32(hook_type);
  out.write_u32(direction);
  out.write_bytes(payload);
}

AnimationFrame AnimationFrame::read(ByteCursor& cursor, std::uint32_t num_parts) {
  return read_record(cursor, [&] {
    AnimationFrame frame;
    frame.part_frames = read_frames(cursor, num_parts);
    const std::uint32_t hook_count = cursor.read_u32();
    // Each hook is at least its 8-byte header, which is the per-hook size handed to reservable().
    frame.hooks.reserve(cursor.reservable(hook_count, kHookHeaderSize));
    for (std::uint32_t i = 0; i < hook_count; ++i) frame.hooks.push_back(AnimationHook::read(cursor));
    return frame;
  });
}

void AnimationFrame::write(OutputBuffer& out) const {
  for (const Frame& part_frame : part_frames) part_frame.write(out);
  out.write_u32(static_cast<std::uint32_t>(hooks.size()));
  for (const AnimationHook& hook : hooks) hook.write(out);
}

Animation Animation::read(ByteCursor& cursor) {
  return read_record(cursor, [&] {
    Animation animation;
    animation.id = cursor.read_u32();
    // Only bit 0 survives; any other bits in the stored word are dropped and are written back as
    // zero.
    animation.flags = cursor.read_u32() & 0x1;
    animation.num_parts = cursor.read_u32();
    animation.num_frames = cursor.read_u32();
    if (animation.flags != 0) animation.pos_frames = read_frames(cursor, animation.num_frames);
    animation.frames.reserve(cursor.reservable(animation.num_frames, min_animation_frame_size(animation.num_parts)));
    for (std::uint32_t i = 0; i < animation.num_frames; ++i)
      animation.frames.push_back(AnimationFrame::read(cursor, animation.num_parts));
    return animation;
  });
}

void Animation::write(OutputBuffer& out) const {
  out.write_u32(id);
  out.write_u32(flags);
  out.write_u32(num_parts);
  out.write_u32(num_frames);
  // Writes whatever pos_frames holds; the flags word written above is not consulted here.
  for (const Frame& frame : pos_frames) frame.write(out);
  for (const AnimationFrame& frame : frames) frame.write(out);
}

tl::expected<Animation, BinaryError> Animation::read(ByteView data) { return resources::decode<Animation>(data); }

tl::expected<Bytes, BinaryError> Animation::pack() const { return resources::encode(*this); }

}  // namespace velmora_dat::file_type
