// Seeded generators of valid animations and setup models, for property tests, benchmarks and
// synthetic DAT files. The same seed gives the same resource on every platform: the generator is
// a self-contained splitmix64, not a standard distribution whose results vary between libraries.
//
// Floats are drawn as arbitrary 32-bit patterns (NaNs with payloads, subnormals, negative zero
// included) because the codecs must move them bit for bit; an Rng made with FloatStyle::Plausible
// draws game-like values instead, for synthetic DAT files.
#pragma once

#include <cstdint>
#include <optional>

#include "velmora/dat/resources/animation.hpp"
#include "velmora/dat/resources/setup_model.hpp"
#include "velmora/synth/floats.hpp"

namespace velmora_synth::animation {

using namespace velmora_dat::file_type;
using velmora_common::math::Quaternion;

class Rng {
 public:
  explicit Rng(std::uint64_t seed, FloatStyle floats = FloatStyle::BitPatterns) : state_(seed), floats_(floats) {}

  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint32_t bits32() { return static_cast<std::uint32_t>(next() >> 32); }
  // Uniform enough in [0, bound] for test data; bound is small.
  std::uint32_t up_to(std::uint32_t bound) { return static_cast<std::uint32_t>(next() % (std::uint64_t{bound} + 1)); }
  bool coin() { return (next() & 1) != 0; }
  FloatStyle floats() const { return floats_; }

 private:
  std::uint64_t state_;
  FloatStyle floats_;
};

// Upper bounds of the generated lists and tables; raise them for large benchmark inputs.
struct Limits {
  std::uint32_t max_parts = 6;
  std::uint32_t max_table_entries = 4;
  std::uint32_t max_hooks = 3;
  std::uint32_t max_frames = 5;
  std::uint32_t max_shapes = 3;
};

inline float random_float(Rng& rng) { return make_float(rng.floats(), rng.bits32()); }

inline Vector3 random_vector(Rng& rng) { return {random_float(rng), random_float(rng), random_float(rng)}; }

inline Frame random_frame(Rng& rng) {
  Frame frame;
  frame.origin = random_vector(rng);
  frame.orientation = Quaternion{random_float(rng), random_float(rng), random_float(rng), random_float(rng)};
  return frame;
}

inline Sphere random_sphere(Rng& rng) { return {random_vector(rng), random_float(rng)}; }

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
  hook.direction = rng.bits32();
  const bool long_form = rng.coin();
  hook.payload.resize(stored_payload_length(hook.hook_type, long_form));
  for (std::uint8_t& byte : hook.payload) byte = static_cast<std::uint8_t>(rng.next());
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
  for (std::uint32_t i = 0; i < count; ++i) table.insert_or_assign(static_cast<std::int32_t>(rng.bits32()), make_value());
  return table;
}

inline LocationType random_location(Rng& rng) { return {rng.bits32(), random_frame(rng)}; }

inline LightInfo random_light(Rng& rng) {
  return {random_frame(rng), rng.bits32(), random_float(rng), random_float(rng), random_float(rng)};
}

inline std::optional<std::uint32_t> random_optional_id(Rng& rng) {
  const std::uint32_t id = rng.bits32();
  return rng.coin() && id != 0 ? std::optional<std::uint32_t>(id) : std::nullopt;
}

inline void fill_parts(Rng& rng, SetupModel& model, std::uint32_t part_count) {
  for (std::uint32_t i = 0; i < part_count; ++i) {
    model.parts.push_back(rng.bits32());
    if (model.flags & SetupModel::kHasParentIndices) model.parent_indices.push_back(rng.bits32());
    if (model.flags & SetupModel::kHasDefaultScales) model.default_scales.push_back(random_vector(rng));
  }
}

inline void fill_shapes(Rng& rng, SetupModel& model, const Limits& limits) {
  const std::uint32_t cylinders = rng.up_to(limits.max_shapes);
  for (std::uint32_t i = 0; i < cylinders; ++i)
    model.cyl_spheres.push_back({random_vector(rng), random_float(rng), random_float(rng)});
  const std::uint32_t spheres = rng.up_to(limits.max_shapes);
  for (std::uint32_t i = 0; i < spheres; ++i) model.spheres.push_back(random_sphere(rng));
  model.setup_height = random_float(rng);
  model.setup_radius = random_float(rng);
  model.step_up_height = random_float(rng);
  model.step_down_height = random_float(rng);
  model.sorting_sphere = random_sphere(rng);
  model.selection_sphere = random_sphere(rng);
}

// A setup model whose lists agree with its part count and flags, as a stored one does.
inline SetupModel random_setup_model(Rng& rng, const Limits& limits = {}) {
  SetupModel model;
  model.id = rng.bits32();
  model.flags = rng.bits32();  // bits beyond 0 and 1 are carried, so any pattern is valid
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
  animation.id = rng.bits32();
  animation.flags = rng.coin() ? 1 : 0;
  animation.num_parts = rng.up_to(limits.max_parts);
  animation.num_frames = rng.up_to(limits.max_frames);
  for (std::uint32_t i = 0; i < animation.num_frames; ++i) {
    if (animation.flags) animation.pos_frames.push_back(random_frame(rng));
    animation.frames.push_back(random_animation_frame(rng, animation.num_parts, limits));
  }
  return animation;
}

// The stored form of an animation. The converter never writes animations, so this encoder
// lives with the generators that need it.
inline Bytes encode_animation(const Animation& animation) {
  OutputBuffer out;
  out.write_u32(animation.id);
  out.write_u32(animation.flags);
  out.write_u32(animation.num_parts);
  out.write_u32(animation.num_frames);
  for (const Frame& frame : animation.pos_frames) frame.write(out);
  for (const AnimationFrame& frame : animation.frames) frame.write(out);
  return std::move(out).take();
}

}  // namespace velmora_synth::animation
