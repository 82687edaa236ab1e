// MotionTable: a creature's or object's motion state machine, read from its stored form.
//
// Stored layout, little-endian, from the first byte of the stored file:
//   id u32, default_style u32,
//   style default count S u32, S x (key u32, value u32),
//   cycles (motion data table), modifiers (motion data table),
//   link count L u32, L x (outer key u32, motion data table).
// A motion data table is a count M u32 followed by M x (key u32, MotionData). A MotionData is
//   anim count A u8, bitfield u8, flags u8,
//   0 to 3 gap bytes up to the next multiple of 4 counted from the file's first byte (skipped,
//   never checked), A x AnimData (16 bytes each), velocity Vector3 if flags bit 0,
//   omega Vector3 if flags bit 1.
// Bytes after the last link are ignored. Only the kinematics derivation reads motion tables and
// the converter never writes them back; writing serves synthetic data and tests. The writer
// derives each flags byte from the velocity and omega present, writes zero gap bytes, and
// writes keyed tables in ascending key order, which is what reading gives back.
#pragma once

#include <cstdint>
#include <optional>
#include <map>
#include <vector>

#include <tl/expected.hpp>

#include "velmora/common/binary.hpp"
#include "velmora/common/math.hpp"

namespace velmora_dat::file_type {

using velmora_common::binary::BinaryError;
using velmora_common::binary::ByteCursor;
using velmora_common::binary::Bytes;
using velmora_common::binary::ByteView;
using velmora_common::binary::OutputBuffer;
using velmora_common::math::Vector3;

struct AnimData {
  static constexpr std::size_t kSize = 16;

  std::uint32_t anim_id = 0;
  std::uint32_t low_frame = 0;   // carried, not interpreted
  std::uint32_t high_frame = 0;  // carried, not interpreted
  float framerate = 0;           // frames per second

  static AnimData read(ByteCursor& cursor);
  void write(OutputBuffer& out) const;
};

struct MotionData {
  static constexpr std::uint8_t kHasVelocity = 0x1;
  static constexpr std::uint8_t kHasOmega = 0x2;

  std::vector<AnimData> anims;
  std::uint8_t bitfield = 0;  // carried, not interpreted
  std::uint8_t flags = 0;     // the stored flags byte reduced to kHasVelocity | kHasOmega
  std::optional<Vector3> velocity;
  std::optional<Vector3> omega;
};

// Keyed tables iterate in ascending unsigned key order; a repeated key keeps the entry stored later.
using MotionDataMap = std::map<std::uint32_t, MotionData>;

// Reads one motion data table at the cursor. `file_start` is the cursor position of the stored
// file's first byte, from which the alignment gaps are counted. Throws BinaryError.
MotionDataMap parse_motion_data_map(ByteCursor& cursor, std::size_t file_start = 0);

struct MotionTable {
  std::uint32_t id = 0;
  std::uint32_t default_style = 0;
  std::map<std::uint32_t, std::uint32_t> style_defaults;
  MotionDataMap cycles;
  MotionDataMap modifiers;
  std::map<std::uint32_t, MotionDataMap> links;

  // Reads a stored motion table whose first byte is at the cursor. Throws BinaryError; the
  // cursor is back at the table's first byte on failure.
  static MotionTable read(ByteCursor& cursor);
  // Reads a stored motion table from the whole file's bytes.
  [[nodiscard]] static tl::expected<MotionTable, BinaryError> read(ByteView data);
  // Writes the table with its alignment gaps counted from the position it starts at. Throws
  // BinaryError for a MotionData of more than 255 animations, which its count byte cannot hold.
  void write(OutputBuffer& out) const;
  [[nodiscard]] tl::expected<Bytes, BinaryError> pack() const;
};

}  // namespace velmora_dat::file_type
