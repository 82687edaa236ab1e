// Seeded generators of valid animations and setup models, for property tests, benchmarks and
// synthetic DAT files. The same seed gives the same resource on every platform (see rng.hpp);
// these generators draw from SplitMix64, the Rng's default engine.
//
// Floats come in the Rng's style: arbitrary 32-bit patterns (NaNs with payloads, subnormals,
// negative zero included) because the codecs must move them bit for bit, or, from an Rng made
// with FloatStyle::Plausible, game-like values for synthetic DAT files.
#pragma once

#include <cstdint>
#include <optional>

#include "velmora/dat/resources/animation.hpp"
#include "velmora/dat/resources/setup_model.hpp"
#include "velmora/synth/rng.hpp"

namespace velmora_synth::animation {

using velmora_common::math::Quaternion;
using velmora_common::math::Sphere;
using velmora_common::math::Vector3;
using velmora_dat::file_type::Animation;
using velmora_dat::file_type::AnimationFrame;
using velmora_dat::file_type::AnimationHook;
using velmora_dat::file_type::Frame;
using velmora_dat::file_type::KeyedTable;
using velmora_dat::file_type::kMaxAnimationHookType;
using velmora_dat::file_type::LightInfo;
using velmora_dat::file_type::LocationType;
using velmora_dat::file_type::PlacementType;
using velmora_dat::file_type::SetupModel;

// Upper bounds of the generated lists and tables; raise them for large benchmark inputs.
struct Limits {
  std::uint32_t max_parts = 6;
  std::uint32_t max_table_entries = 4;
  std::uint32_t max_hooks = 3;
  std::uint32_t max_frames = 5;
  std::uint32_t max_shapes = 3;
};

inline Vector3 random_vector(Rng& rng) { return {rng.real(), rng.real(), rng.real()}; }

inline Frame random_frame(Rng& rng) {
  Frame frame;
  frame.origin = random_vector(rng);
  frame.orientation = Quaternion{rng.real(), rng.real(), rng.real(), rng.real()};
  return frame;
}

inline Sphere random_sphere(Rng& rng) { return {random_vector(rng), rng.real()}; }

// Padded payload length a hook of this type occupies after its two header words, grouped as the
// format documents it; kept apart from the codec's own table so tests check one against the other.
inline std::size_t stored_payload_length(std::uint32_t hook_type, bool long_variable_form) {
  switch (hook_type) {
    case 0: case 4: case 17: return 0;
    case 1: case 2: case 6: case 14: case 15: case 16: case 18: case 25: return 4;
    case 12: case 19: case 23: return 8;
    case 8: case 10: case 20: case 22: case 24: return 12;
    case 7: case 9: case 11: case 21: return 16;
    case 3: return 28;
    case 13: case 26: return 40;
    case 5: return long_variable_form ? 8 : 4;  // 3 or 5 bytes, then 1 or 3 of padding
    default: return 0;  // unsupported types are never generated
  }
}

inline AnimationHook random_hook(Rng& rng) {
  AnimationHook hook;
  hook.hook_type = rng.up_to(kMaxAnimationHookType);
  hook.direction = rng.u32();
  const bool long_form = rng.coin();
  hook.payload.resize(stored_payload_length(hook.hook_type, long_form));
  for (std::uint8_t& byte : hook.payload) byte = rng.u8();
  if (hook.hook_type == 5) {
    // The word after the first byte decides the variable form; its top bit must agree.
    hook.payload[2] = static_cast<std::uint8_t>(long_form ? hook.payload[2] | 0x80 : hook.payload[2] & 0x7F);
  }
  return hook;
}

inline AnimationFrame random_animation_frame(Rng& rng, std::uint32_t part_count, const Limits& limits) {
  AnimationFrame frame;
  for (std::uint32_t i = 0; i < part_count; ++i) frame.part_frames.push_back(random_frame(rng));
  const std::uint32_t hook_count = rng.up_to(limits.max_hooks);
  for (std::uint32_t i = 0; i < hook_count; ++i) frame.hooks.push_back(random_hook(rng));
  return frame;
}

template <class T, class MakeValue>
KeyedTable<T> random_table(Rng& rng, const Limits& limits, MakeValue make_value) {
  KeyedTable<T> table;
  const std::uint32_t count = rng.up_to(limits.max_table_entries);
  for (std::uint32_t i = 0; i < count; ++i) table.insert_or_assign(static_cast<std::int32_t>(rng.u32()), make_value());
  return table;
}

inline LocationType random_location(Rng& rng) { return {rng.u32(), random_frame(rng)}; }

inline LightInfo random_light(Rng& rng) {
  return {random_frame(rng), rng.u32(), rng.real(), rng.real(), rng.real()};
}

inline std::optional<std::uint32_t> random_optional_id(Rng& rng) {
  const std::uint32_t id = rng.u32();
  return rng.coin() && id != 0 ? std::optional<std::uint32_t>(id) : std::nullopt;
}

inline void fill_parts(Rng& rng, SetupModel& model, std::uint32_t part_count) {
  for (std::uint32_t i = 0; i < part_count; ++i) {
    model.parts.push_back(rng.u32());
    if (model.flags & SetupModel::kHasParentIndices) model.parent_indices.push_back(rng.u32());
    if (model.flags & SetupModel::kHasDefaultScales) model.default_scales.push_back(random_vector(rng));
  }
}

inline void fill_shapes(Rng& rng, SetupModel& model, const Limits& limits) {
  const std::uint32_t cylinders = rng.up_to(limits.max_shapes);
  for (std::uint32_t i = 0; i < cylinders; ++i)
    model.cyl_spheres.push_back({random_vector(rng), rng.real(), rng.real()});
  const std::uint32_t spheres = rng.up_to(limits.max_shapes);
  for (std::uint32_t i = 0; i < spheres; ++i) model.spheres.push_back(random_sphere(rng));
  model.setup_height = rng.real();
  model.setup_radius = rng.real();
  model.step_up_height = rng.real();
  model.step_down_height = rng.real();
  model.sorting_sphere = random_sphere(rng);
  model.selection_sphere = random_sphere(rng);
}

// A setup model whose lists agree with its part count and flags, as a stored one does.
inline SetupModel random_setup_model(Rng& rng, const Limits& limits = {}) {
  SetupModel model;
  model.id = rng.u32();
  model.flags = rng.u32();  // bits beyond 0 and 1 are carried, so any pattern is valid
  const std::uint32_t part_count = rng.up_to(limits.max_parts);
  fill_parts(rng, model, part_count);
  model.holding_locations = random_table<LocationType>(rng, limits, [&] { return random_location(rng); });
  model.connection_points = random_table<LocationType>(rng, limits, [&] { return random_location(rng); });
  model.placement_frames =
      random_table<PlacementType>(rng, limits, [&] { return random_animation_frame(rng, part_count, limits); });
  fill_shapes(rng, model, limits);
  model.lights = random_table<LightInfo>(rng, limits, [&] { return random_light(rng); });
  model.default_animation_id = random_optional_id(rng);
  model.default_script_id = random_optional_id(rng);
  model.default_motion_table_id = random_optional_id(rng);
  model.default_sound_table_id = random_optional_id(rng);
  model.default_script_table_id = random_optional_id(rng);
  return model;
}

inline Animation random_animation(Rng& rng, const Limits& limits = {}) {
  Animation animation;
  animation.id = rng.u32();
  animation.flags = rng.coin() ? 1 : 0;
  animation.num_parts = rng.up_to(limits.max_parts);
  animation.num_frames = rng.up_to(limits.max_frames);
  for (std::uint32_t i = 0; i < animation.num_frames; ++i) {
    if (animation.flags) animation.pos_frames.push_back(random_frame(rng));
    animation.frames.push_back(random_animation_frame(rng, animation.num_parts, limits));
  }
  return animation;
}

}  // namespace velmora_synth::animation
