// Keyframe animations, and the frame and hook records they share with setup models.
//
// Stored animation, little-endian, packed:
//   u32 id, u32 flags (only bit 0 kept: root position frames present), u32 num_parts P,
//   u32 num_frames F, [F x Frame when flags bit 0], F x stored AnimationFrame with P part frames.
// Stored AnimationFrame with P part frames:
//   P x Frame, u32 hook count K, K x stored AnimationHook.
// Stored AnimationHook:
//   u32 hook_type (0..26), u32 direction, payload whose length the type decides, then padding to
//   a multiple of 4 counted from the type word. Type 5 is the only variable one: u8, u16 W, and a
//   second u16 only when W has bit 0x8000 set.
//
// Hooks are never interpreted: the payload keeps the padding bytes as read, so a hook written
// back reproduces its bytes exactly. Bytes after the last frame are not part of the record.
// The converter only reads animations; writing them serves synthetic data and tests.
#pragma once

#include <cstdint>
#include <vector>

#include <tl/expected.hpp>

#include "velmora/common/binary.hpp"
#include "velmora/dat/resources/frame.hpp"

namespace velmora_dat::file_type {

using velmora_common::binary::BinaryError;
using velmora_common::binary::ByteCursor;
using velmora_common::binary::Bytes;
using velmora_common::binary::ByteView;
using velmora_common::binary::OutputBuffer;
using velmora_dat::graphics::Frame;

// Hook types above this one are rejected: their payload length is unknown.
inline constexpr std::uint32_t kMaxAnimationHookType = 26;

struct AnimationHook {
  std::uint32_t hook_type = 0;
  std::uint32_t direction = 0;
  Bytes payload;  // payload and its trailing padding, exactly as stored

  // Throws BinaryError: end of data, or "Unsupported AnimationHook type: 0x{:08X}" at the byte
  // after the direction word. On failure the cursor is back at the hook's first byte.
  static AnimationHook read(ByteCursor& cursor);
  void write(OutputBuffer& out) const;

  friend bool operator==(const AnimationHook&, const AnimationHook&) = default;
};

struct AnimationFrame {
  std::vector<Frame> part_frames;  // count given by the owner, not stored
  std::vector<AnimationHook> hooks;

  // Reads one stored frame with num_parts part frames. Throws BinaryError; on failure the
  // cursor is back at the frame's first byte.
  static AnimationFrame read(ByteCursor& cursor, std::uint32_t num_parts);
  // Part frames, hook count, then each hook verbatim; the part frame count is not written.
  void write(OutputBuffer& out) const;

  friend bool operator==(const AnimationFrame&, const AnimationFrame&) = default;
};

struct Animation {
  std::uint32_t id = 0;
  std::uint32_t flags = 0;  // 0 or 1: bit 0 of the stored word, pos_frames present
  std::uint32_t num_parts = 0;
  std::uint32_t num_frames = 0;
  std::vector<Frame> pos_frames;       // root position frames, num_frames of them or none
  std::vector<AnimationFrame> frames;  // num_frames frames of num_parts part frames each

  // Decodes the animation stored at the start of data; trailing bytes are ignored.
  [[nodiscard]] static tl::expected<Animation, BinaryError> read(ByteView data);
  // Throws BinaryError; on failure the cursor is back at the animation's first byte.
  static Animation read(ByteCursor& cursor);
  // The four header words as they stand, the root position frames held, then every frame.
  void write(OutputBuffer& out) const;
  // The stored form; writing to memory does not fail.
  [[nodiscard]] tl::expected<Bytes, BinaryError> pack() const;

  friend bool operator==(const Animation&, const Animation&) = default;
};

}  // namespace velmora_dat::file_type
