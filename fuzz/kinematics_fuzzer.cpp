// Motion kinematics derivation. The input is a stored motion table followed by stored
// animations (as many as decode, at most kMaxAnimations); one setup model names the table.
// Derivation either names an animation that a cycle needs and the lookup lacks, or yields one
// table whose cycles mirror the motion table's: omega and stored velocities copied bit for bit,
// computed velocities along x only, none where no frame was summed. The serialized asset has
// exactly the length its counts imply, and deriving twice gives the same bytes.
#include <cstring>
#include <vector>

#include "fuzz_support.hpp"
#include "velmora/dat/resources/motion_kinematics.hpp"

using namespace velmora_dat::file_type;
using velmora_common::binary::ByteCursor;
using velmora_common::binary::OutputBuffer;
using velmora_fuzz::Bytes;
using velmora_fuzz::require;

namespace {

constexpr int kMaxAnimations = 16;

bool same_bits(const std::optional<Vector3>& a, const std::optional<Vector3>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || std::memcmp(&*a, &*b, sizeof(Vector3)) == 0;
}

bool is_positive_zero(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits == 0;
}

AnimationLookup read_animations(ByteCursor& cursor) {
  AnimationLookup lookup;
  for (int i = 0; i < kMaxAnimations && !cursor.at_end(); ++i) {
    try {
      Animation animation = Animation::read(cursor);
      const std::uint32_t id = animation.id;
      lookup.insert_or_assign(id, std::move(animation));
    } catch (const velmora_fuzz::BinaryError&) {
      break;
    }
  }
  return lookup;
}

bool frames_summed(const MotionData& motion, const AnimationLookup& animations) {
  for (const AnimData& anim : motion.anims)
    if (!animations.at(anim.anim_id).pos_frames.empty()) return true;
  return false;
}

void check_missing(std::uint32_t anim_id, const MotionTable& table, const AnimationLookup& animations) {
  require(!animations.contains(anim_id), "a reported missing animation is missing");
  bool named = false;
  for (const auto& [key, motion] : table.cycles)
    if (cycle_needs_animations(key, motion))
      for (const AnimData& anim : motion.anims) named = named || anim.anim_id == anim_id;
  require(named, "a reported missing animation is needed by a cycle");
}

void check_cycle(std::uint32_t key, const MotionData& motion, const CycleKinematics& cycle,
                 const AnimationLookup& animations) {
  require(same_bits(cycle.omega, motion.omega), "omega is copied");
  if (!cycle_needs_animations(key, motion)) {
    require(same_bits(cycle.velocity, motion.velocity), "a stored velocity is copied");
    return;
  }
  require(cycle.velocity.has_value() == frames_summed(motion, animations), "a velocity is computed from frames");
  if (cycle.velocity) require(is_positive_zero(cycle.velocity->y) && is_positive_zero(cycle.velocity->z), "a computed velocity is along x");
}

std::size_t expected_length(const MotionKinematics& kinematics) {
  std::size_t length = 16 + 8 * kinematics.setup_defaults.size();
  for (const auto& [id, table] : kinematics.tables) {
    length += 12;
    for (const auto& [key, cycle] : table.cycles)
      length += 5 + (cycle.velocity ? 12 : 0) + (cycle.omega ? 12 : 0);
  }
  return length;
}

Bytes serialize(const MotionKinematics& kinematics) {
  OutputBuffer out;
  kinematics.write(out);
  return std::move(out).take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteCursor cursor(velmora_fuzz::input(data, size));
  std::vector<MotionTable> tables;
  try {
    tables.push_back(MotionTable::read(cursor));
  } catch (const velmora_fuzz::BinaryError&) {
    return 0;
  }
  const AnimationLookup animations = read_animations(cursor);
  SetupModel setup;
  setup.id = 0x02000001;
  setup.default_motion_table_id = tables.front().id;
  const std::vector<SetupModel> setups{setup};

  const auto derived = derive_motion_kinematics(setups, tables, animations);
  if (!derived) {
    check_missing(derived.error().anim_id, tables.front(), animations);
    return 0;
  }
  require(derived->tables.size() == 1 && derived->setup_defaults.size() == 1, "one table and one setup default");
  const MotionKinematicsTable& table = derived->tables.begin()->second;
  require(table.cycles.size() == tables.front().cycles.size(), "every cycle is derived");
  for (const auto& [key, motion] : tables.front().cycles) {
    require(table.cycles.contains(key), "every cycle key is kept");
    check_cycle(key, motion, table.cycles.at(key), animations);
  }
  const Bytes bytes = serialize(*derived);
  require(bytes.size() == expected_length(*derived), "the asset's length follows from its counts");
  require(serialize(*derive_motion_kinematics(setups, tables, animations)) == bytes, "derivation is deterministic");
  return 0;
}
