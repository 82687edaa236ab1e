/*
 * Builds, reads and writes a motion kinematics asset: a magic word and version, a map from setup
 * id to default motion table id, and per-table maps from cycle key to an optional velocity and
 * omega. Derivation copies each cycle's stored vectors. For qualifying cycles it computes a
 * forward velocity from the summed root positions of their animations, in float arithmetic. A
 * missing animation stops the whole derivation with MissingAnimation. On disk each cycle is its
 * key, a presence byte, then whichever vectors that byte announces.
 */
#include "velmora/dat/resources/motion_kinematics.hpp"

#include <cmath>
#include <type_traits>

#include <fmt/format.h>

#include "resource_io.hpp"

namespace velmora_dat::file_type {

namespace {

void write_count(OutputBuffer& out, std::size_t count) { out.write_u32(static_cast<std::uint32_t>(count)); }

void write_cycle(OutputBuffer& out, std::uint32_t key, const CycleKinematics& cycle) {
  out.write_u32(key);
  // The presence byte is computed from the optionals, so it always agrees with the vectors written
  // after it.
  out.write_u8(cycle.presence());
  if (cycle.velocity) cycle.velocity->write(out);
  if (cycle.omega) cycle.omega->write(out);
}

void write_table(OutputBuffer& out, const MotionKinematicsTable& table) {
  out.write_u32(table.id);
  out.write_u32(table.default_style);
  write_count(out, table.cycles.size());
  for (const auto& [key, cycle] : table.cycles) write_cycle(out, key, cycle);
}

// Running sums of root position origins over a cycle's animations, in single precision.
struct RootMotionSums {
  float x = 0, y = 0, z = 0;
  std::size_t frames = 0;
};

// Sums every position frame of every animation in order, and frames counts them all. The first
// animation id absent from the lookup becomes the error.
tl::expected<RootMotionSums, MissingAnimation> sum_root_motion(const MotionData& motion,
                                                               const AnimationLookup& animations) {
  RootMotionSums sums;
  for (const AnimData& anim : motion.anims) {
    const auto found = animations.find(anim.anim_id);
    if (found == animations.end()) return tl::unexpected(MissingAnimation{anim.anim_id});
    for (const Frame& frame : found->second.pos_frames) {
      sums.x += frame.origin.x;
      sums.y += frame.origin.y;
      sums.z += frame.origin.z;
    }
    sums.frames += found->second.pos_frames.size();
  }
  return sums;
}

// Clients reproduce this value, so every step rounds to float in exactly this order (the build
// forbids fused multiply-adds): (x*x + y*y) + z*z, its square root, / n, * framerate.
std::optional<Vector3> velocity_from_sums(const RootMotionSums& sums, float framerate) {
  // No frames means no velocity at all, and a zero sum gives a zero vector instead of dividing
  // zero by n. Example: sums 3, 4, 0 over 2 frames at framerate 30 give sqrt(25) = 5, then 5 / 2 =
  // 2.5, then 2.5 * 30 = 75, so the velocity is {75, 0, 0}.
  if (sums.frames == 0) return std::nullopt;
  const float length_squared = (sums.x * sums.x + sums.y * sums.y) + sums.z * sums.z;
  if (length_squared == 0.0f) return Vector3{0, 0, 0};
  const float speed = (std::sqrt(length_squared) / static_cast<float>(sums.frames)) * framerate;
  // The speed is placed on the x axis only.
  return Vector3{speed, 0, 0};
}

tl::expected<MotionKinematicsTable, MissingAnimation> derive_table_kinematics(const MotionTable& table,
                                                                             const AnimationLookup& animations) {
  // Only the cycles map is derived, and the first failing cycle ends the table with its error.
  MotionKinematicsTable kinematics = MotionKinematicsTable::new_(table.id, table.default_style);
  for (const auto& [key, motion] : table.cycles) {
    auto cycle = derive_cycle_kinematics(key, motion, animations);
    if (!cycle) return tl::unexpected(cycle.error());
    kinematics.insert_cycle(key, *cycle);
  }
  return kinematics;
}

}  // namespace

std::uint8_t CycleKinematics::presence() const {
  // Each bit records whether its optional is set; the reader rejects any other bit.
  return static_cast<std::uint8_t>((velocity ? kHasVelocity : 0) | (omega ? kHasOmega : 0));
}

MotionKinematicsTable MotionKinematicsTable::new_(std::uint32_t id, std::uint32_t default_style) {
  MotionKinematicsTable table;
  table.id = id;
  table.default_style = default_style;
  return table;
}

void MotionKinematicsTable::insert_cycle(std::uint32_t key, CycleKinematics cycle) {
  // A later cycle with the same key replaces the earlier one, as happens when reading.
  cycles.insert_or_assign(key, std::move(cycle));
}

MotionKinematics MotionKinematics::new_() { return MotionKinematics{}; }

void MotionKinematics::insert_setup_default(std::uint32_t setup_id, std::uint32_t motion_table_id) {
  setup_defaults.insert_or_assign(setup_id, motion_table_id);
}

void MotionKinematics::insert_table(MotionKinematicsTable table) {
  const std::uint32_t key = table.id;
  // Tables are keyed by their own id, so a second table with the same id replaces the first.
  tables.insert_or_assign(key, std::move(table));
}

void MotionKinematics::write(OutputBuffer& out) const {
  // The magic and version members are written as stored, while read() accepts only kMagic and
  // kVersion.
  out.write_u32(magic);
  out.write_u32(version);
  write_count(out, setup_defaults.size());
  for (const auto& [setup_id, table_id] : setup_defaults) {
    out.write_u32(setup_id);
    out.write_u32(table_id);
  }
  write_count(out, tables.size());
  for (const auto& [id, table] : tables) write_table(out, table);
}

namespace {

using velmora_common::binary::read_record;
using velmora_common::binary::RecordReader;

// The custom errors sit just after the word or byte they reject, like the other readers'.
void expect_word(ByteCursor& cursor, std::uint32_t expected, const char* what) {
  const std::uint32_t word = cursor.read_u32();
  if (word != expected)
    throw BinaryError::custom(cursor.position(), fmt::format("motion kinematics {} 0x{:08X} is not 0x{:08X}", what,
                                                             word, expected));
}

std::uint8_t read_presence(ByteCursor& cursor) {
  const std::uint8_t presence = cursor.read_u8();
  // Any bit outside the two defined flags is rejected, after the byte has been consumed.
  if (presence > (CycleKinematics::kHasVelocity | CycleKinematics::kHasOmega))
    throw BinaryError::custom(cursor.position(), fmt::format("undefined presence byte {}", presence));
  return presence;
}

void read_cycle(ByteCursor& cursor, MotionKinematicsTable& table) {
  RecordReader r(cursor, "CycleKinematics");
  const std::uint32_t key = r.u32("key");
  const std::uint8_t presence = r.field("presence", [&] { return read_presence(cursor); });
  CycleKinematics cycle;
  if (presence & CycleKinematics::kHasVelocity) cycle.velocity = r.record<Vector3>("velocity");
  if (presence & CycleKinematics::kHasOmega) cycle.omega = r.record<Vector3>("omega");
  // A repeated key replaces the earlier cycle through insert_cycle.
  table.insert_cycle(key, cycle);
}

MotionKinematicsTable read_table(ByteCursor& cursor) {
  const std::uint32_t id = cursor.read_u32();
  // The id is read into a local first so that the two words are taken in stored order.
  MotionKinematicsTable table = MotionKinematicsTable::new_(id, cursor.read_u32());
  const std::uint32_t cycle_count = cursor.read_u32();
  for (std::uint32_t i = 0; i < cycle_count; ++i) read_cycle(cursor, table);
  return table;
}

}  // namespace

MotionKinematics MotionKinematics::read(ByteCursor& cursor) {
  // Setup defaults come as pairs of words, then the tables follow; a repeated key keeps the last
  // value.
  return read_record(cursor, [&] {
    MotionKinematics kinematics = new_();
    expect_word(cursor, kMagic, "magic");
    expect_word(cursor, kVersion, "version");
    const std::uint32_t default_count = cursor.read_u32();
    for (std::uint32_t i = 0; i < default_count; ++i) {
      const std::uint32_t setup_id = cursor.read_u32();
      kinematics.insert_setup_default(setup_id, cursor.read_u32());
    }
    const std::uint32_t table_count = cursor.read_u32();
    for (std::uint32_t i = 0; i < table_count; ++i) kinematics.insert_table(read_table(cursor));
    return kinematics;
  });
}

tl::expected<MotionKinematics, BinaryError> MotionKinematics::unpack(ByteView data) {
  return resources::decode<MotionKinematics>(data);
}

std::string MissingAnimation::message() const {
  return fmt::format("missing animation 0x{:08X} while deriving motion kinematics", anim_id);
}

// Animations are needed only when the cycle has no stored velocity, has at least one animation,
// and its key's low 16 bits are 5 or 7; higher key bits are ignored.
bool cycle_needs_animations(std::uint32_t key, const MotionData& motion) {
  // Setting bit 1 folds 5 into 7, so one comparison accepts both low halves.
  return !motion.velocity && !motion.anims.empty() && ((key | 0x2u) & 0xFFFFu) == 7;
}

tl::expected<CycleKinematics, MissingAnimation> derive_cycle_kinematics(std::uint32_t key, const MotionData& motion,
                                                                         const AnimationLookup& animations) {
  // Stored velocity and omega pass through unchanged; only a missing velocity may be filled in.
  CycleKinematics cycle{motion.velocity, motion.omega};
  if (!cycle_needs_animations(key, motion)) return cycle;
  const auto sums = sum_root_motion(motion, animations);
  if (!sums) return tl::unexpected(sums.error());
  // The framerate comes from the first animation only, and a nullopt result (no frames) leaves
  // velocity unset.
  cycle.velocity = velocity_from_sums(*sums, motion.anims.front().framerate);
  return cycle;
}

namespace {

// Both forms of the derivation: over tables the caller gives up (non-const), each one is
// emptied once its part is in the asset.
template <class Table>
tl::expected<MotionKinematics, MissingAnimation> derive_each_table(std::span<const SetupModel> setups,
                                                                   std::span<Table> tables,
                                                                   const AnimationLookup& animations) {
  MotionKinematics kinematics = MotionKinematics::new_();
  // Setups without a default motion table are left out.
  for (const SetupModel& setup : setups)
    if (setup.default_motion_table_id) kinematics.insert_setup_default(setup.id, *setup.default_motion_table_id);
  for (Table& table : tables) {
    auto derived = derive_table_kinematics(table, animations);
    if (!derived) return tl::unexpected(derived.error());
    kinematics.insert_table(std::move(*derived));
    // Each table is emptied as soon as its part is inserted, so after an error the earlier tables
    // are already empty and the rest are untouched.
    if constexpr (!std::is_const_v<Table>) table = {};
  }
  return kinematics;
}

}  // namespace

tl::expected<MotionKinematics, MissingAnimation> derive_motion_kinematics(std::span<const SetupModel> setups,
                                                                          std::span<const MotionTable> tables,
                                                                          const AnimationLookup& animations) {
  return derive_each_table(setups, tables, animations);
}

tl::expected<MotionKinematics, MissingAnimation> derive_motion_kinematics(std::span<const SetupModel> setups,
                                                                          std::vector<MotionTable>&& tables,
                                                                          const AnimationLookup& animations) {
  auto kinematics = derive_each_table(setups, std::span<MotionTable>(tables), animations);
  // The caller's vector ends empty whether the derivation succeeded or failed.
  tables = {};
  return kinematics;
}

}  // namespace velmora_dat::file_type
