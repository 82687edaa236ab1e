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
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include "velmora/common/binary.hpp"
#include "velmora/common/math.hpp"
#include "velmora/dat/resources/animation.hpp"
#include "velmora/dat/resources/motion_table.hpp"
#include "velmora/dat/resources/setup_model.hpp"

namespace velmora_dat::file_type {

using velmora_common::binary::BinaryError;
using velmora_common::binary::ByteCursor;
using velmora_common::binary::ByteView;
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
  std::map<std::uint32_t, CycleKinematics> cycles;  // iterates in ascending key order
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
  std::map<std::uint32_t, std::uint32_t> setup_defaults;  // setup id to motion table id
  std::map<std::uint32_t, MotionKinematicsTable> tables;  // keyed by the table's own id

  static MotionKinematics new_();
  // Both replace an existing entry with the same key.
  void insert_setup_default(std::uint32_t setup_id, std::uint32_t motion_table_id);
  void insert_table(MotionKinematicsTable table);

  // Appends the serialized layout at the buffer's position.
  void write(OutputBuffer& out) const;

  // Reads a serialized asset, as an archive stores it; trailing bytes are ignored. A wrong
  // magic or version and a presence byte above 3 are errors; a repeated key keeps the entry
  // stored later. Throws BinaryError.
  static MotionKinematics read(ByteCursor& cursor);
  static tl::expected<MotionKinematics, BinaryError> unpack(ByteView data);
};

// Animations by the id word inside their data (not the DAT file id they were read from).
using AnimationLookup = std::unordered_map<std::uint32_t, Animation>;

// A cycle names an animation that the lookup does not hold.
struct MissingAnimation {
  std::uint32_t anim_id = 0;

  // "missing animation 0x{:08X} while deriving motion kinematics"
  std::string message() const;
};

// Whether a cycle's velocity has to be computed from its animations' root position frames: no
// stored velocity, at least one animation, and a key whose low 16 bits are 5 or 7. Exactly the
// animations of such cycles are needed by the derivation.
bool cycle_needs_animations(std::uint32_t key, const MotionData& motion);

// Omega is copied; a stored velocity is copied; otherwise, for cycles that need animations, the
// velocity is (|S| / n * framerate, 0, 0) in single precision, where S sums the root position
// origins of every listed animation and n counts those frames.
tl::expected<CycleKinematics, MissingAnimation> derive_cycle_kinematics(std::uint32_t key, const MotionData& motion,
                                                                         const AnimationLookup& animations);

// The whole asset. Setup models and motion tables come in ascending DAT file id order, so a
// repeated own id keeps the one with the higher file id. The first missing animation in that
// order (tables, then cycles by key, then anims in list order) is reported.
tl::expected<MotionKinematics, MissingAnimation> derive_motion_kinematics(std::span<const SetupModel> setups,
                                                                          std::span<const MotionTable> tables,
                                                                          const AnimationLookup& animations);
// The same asset from tables the caller gives up: each table's contents are released as soon
// as its part of the asset is derived, so that a DAT's motion tables and the asset derived
// from them, which are of a size, are not held in memory at once.
tl::expected<MotionKinematics, MissingAnimation> derive_motion_kinematics(std::span<const SetupModel> setups,
                                                                          std::vector<MotionTable>&& tables,
                                                                          const AnimationLookup& animations);

}  // namespace velmora_dat::file_type
