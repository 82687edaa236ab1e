// MotionKinematics: the derived asset that tells a client, without animations, how fast each
// looping motion moves an object and which motion table each setup model uses by default.
//
// Serialized layout, little-endian, no padding; every table in ascending unsigned key order:
//   magic u32 = 0x4D4F544B ("KTOM" as stored bytes), version u32 = 1,
//   setup default count D u32, D x (setup id u32, motion table id u32),
//   table count T u32, T x table block.
// Table block: id u32, default_style u32, cycle count C u32, C x cycle block.
// Cycle block: key u32, presence u8 (bit 0 velocity, bit 1 omega), velocity Vector3 if bit 0,
//   omega Vector3 if bit 1; 5, 17 or 29 bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "velmora/common/binary.hpp"
#include "velmora/common/math.hpp"

namespace velmora_dat::file_type {

using velmora_common::binary::OutputBuffer;
using velmora_common::math::Vector3;

struct CycleKinematics {
  static constexpr std::uint8_t kHasVelocity = 0x1;
  static constexpr std::uint8_t kHasOmega = 0x2;

  std::optional<Vector3> velocity;
  std::optional<Vector3> omega;

  std::uint8_t presence() const;
};

struct MotionKinematicsTable {
  std::unordered_map<std::uint32_t, CycleKinematics> cycles;
  std::uint32_t id = 0;
  std::uint32_t default_style = 0;

  static MotionKinematicsTable new_(std::uint32_t id, std::uint32_t default_style);
  // Replaces an existing entry with the same key.
  void insert_cycle(std::uint32_t key, CycleKinematics cycle);
};

struct MotionKinematics {
  static constexpr std::uint32_t kMagic = 0x4D4F544B;
  static constexpr std::uint32_t kVersion = 1;

  std::uint32_t magic = kMagic;
  std::uint32_t version = kVersion;
  std::unordered_map<std::uint32_t, std::uint32_t> setup_defaults;
  std::unordered_map<std::uint32_t, MotionKinematicsTable> tables;

  static MotionKinematics new_();
  // Both replace an existing entry with the same key; a table is keyed by its own id.
  void insert_setup_default(std::uint32_t setup_id, std::uint32_t motion_table_id);
  void insert_table(MotionKinematicsTable table);

  // Appends the serialized layout at the buffer's position.
  void write(OutputBuffer& out) const;
};

}  // namespace velmora_dat::file_type
