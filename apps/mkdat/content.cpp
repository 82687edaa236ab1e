/*
 * Builds the bytes of each synthetic resource kind. Each make_* function either fills a resource
 * object from the synth generators and packs it, or writes a record field by field. Ids a resource
 * names come from the References ranges, so they point at files the plan creates. All values come
 * from the one Rng in a fixed order, so reordering or adding a draw changes every later field for
 * the same seed. Bulk pixels and samples use a Noise source seeded by a single draw, so the number
 * of Rng draws does not grow with texture or sound size.
 */
#include "mkdat/content.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "velmora/dat/resources/env_cell.hpp"
#include "velmora/dat/resources/gfx_obj.hpp"
#include "velmora/dat/resources/motion_table.hpp"
#include "velmora/synth/animation_gen.hpp"
#include "velmora/synth/geometry_gen.hpp"

namespace velmora_tools::mkdat {

namespace gen = velmora_synth::animation;
using velmora_common::binary::OutputBuffer;
using velmora_common::math::Quaternion;
using velmora_common::math::Vector3;
using velmora_dat::file_type::AnimData;
using velmora_dat::file_type::Animation;
using velmora_dat::file_type::EnvCell;
using velmora_dat::file_type::Frame;
using velmora_dat::file_type::GfxObj;
using velmora_dat::file_type::MotionData;
using velmora_dat::file_type::MotionTable;
using velmora_dat::file_type::SetupModel;
using velmora_synth::FloatStyle;
using velmora_synth::GeometryGenerator;
using velmora_synth::GeometryShape;

namespace {

// A float on a 1/64 grid between lo and hi (both multiples of 1/64).
float grid(Rng& rng, float lo, float hi) {
  // up_to(n) yields 0..n inclusive, so both ends can come out: grid(0.5, 4.0) has 224 steps and
  // returns 0.5 + k/64 for k in 0..224, up to exactly 4.0.
  const auto steps = static_cast<std::uint32_t>((hi - lo) * 64.0f);
  return lo + static_cast<float>(rng.up_to(steps)) / 64.0f;
}

// An identity quaternion, so the frame only translates.
Frame upright_frame(Vector3 origin) { return Frame{origin, Quaternion{1, 0, 0, 0}}; }

// Objects of a few dozen polygons are the common case; some carry hundreds.
GeometryShape object_shape(Rng& rng) {
  GeometryShape shape = velmora_synth::typical_shape();
  // About 65% of objects get these tighter caps; the rest keep the typical shape's limits and can
  // carry hundreds of polygons.
  if (rng.percent(65)) {
    shape.max_vertices = 60;
    shape.max_polygons = 40;
    shape.max_tree_depth = 6;
  }
  shape.floats = FloatStyle::Plausible;
  return shape;
}

// Keys 0, 1, 2, ... in place of the generator's arbitrary ones, as the game numbers them.
template <class T>
velmora_dat::file_type::KeyedTable<T> renumbered(velmora_dat::file_type::KeyedTable<T> table, std::int32_t first = 0) {
  velmora_dat::file_type::KeyedTable<T> out;
  std::int32_t key = first;
  // Entries are renumbered in the table's own iteration order, so the relative order of the
  // generator's entries is kept.
  for (auto& entry : table) out.emplace(key++, std::move(entry.second));
  return out;
}

std::optional<std::uint32_t> sometimes(Rng& rng, std::uint32_t percent, const IdRange& range) {
  // The id is drawn before the percent roll, so the draw count does not depend on whether the roll
  // succeeds. An empty range yields 0, which is treated as absent.
  const std::uint32_t id = range.pick(rng);
  return rng.percent(percent) && id != 0 ? std::optional<std::uint32_t>(id) : std::nullopt;
}

// A small fast source for bulk pixel and sample data, seeded from the file's source.
class Noise {
 public:
  // Forcing the low bit keeps the state nonzero; a zero state would stay zero forever under the
  // xorshift steps.
  explicit Noise(std::uint64_t seed) : state_(seed | 1) {}
  std::uint32_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    // Returns bits 16..47 of the 64-bit state.
    return static_cast<std::uint32_t>(state_ >> 16);
  }

 private:
  std::uint64_t state_;
};

// Little-endian. The caller must have sized `out` to hold at+2 bytes.
void put_u16(Bytes& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// Little-endian, like put_u16; `out` must already hold at+4 bytes.
void put_u32(Bytes& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint16_t rgb565(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  // Keeps the top 5, 6 and 5 bits of each channel; (255, 255, 255) gives 0xFFFF. Inputs above 255
  // would spill into the next field, so callers keep channels within a byte.
  return static_cast<std::uint16_t>((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3));
}

// Block-compressed pixels: two end-point colours per 4x4 block drawn from a smooth gradient,
// and noisy 2-bit indices, like a DXT1 texture of a real surface.
void fill_dxt1(Bytes& out, std::size_t at, std::uint32_t width, std::uint32_t height, Noise& noise) {
  // One tint per texture offsets the gradient, so textures differ in colour as well as noise.
  const std::uint32_t tint = noise.next();
  for (std::uint32_t by = 0; by < height / 4; ++by) {
    // Each 4x4 block takes 8 bytes: two 16-bit colours and 32 index bits. A 64x32 texture has 16 x
    // 8 blocks, 1024 bytes, matching its 4 bits per pixel.
    for (std::uint32_t bx = 0; bx < width / 4; ++bx, at += 8) {
      const std::uint32_t r = (bx * 255 / std::max(1u, width / 4) + (tint & 0x3F)) & 0xFF;
      const std::uint32_t g = (by * 255 / std::max(1u, height / 4) + (tint >> 8 & 0x3F)) & 0xFF;
      const std::uint32_t b = (tint >> 16) & 0xFF;
      const std::uint32_t jitter = noise.next();
      // Flipping two middle bits of blue keeps blocks of one gradient from being identical.
      put_u16(out, at, rgb565(r, g, b ^ (jitter & 0x18)));
      // The second end point is the first at half brightness.
      put_u16(out, at + 2, rgb565(r / 2, g / 2, b / 2));
      // The mask keeps the low bit of every 2-bit index random and lets the high bit through only
      // where jitter has it set.
      put_u32(out, at + 4, noise.next() & (jitter | 0x55555555));
    }
  }
}

// 32-bit pixels: a gradient with a little noise in the low bits.
void fill_argb(Bytes& out, std::size_t at, std::uint32_t width, std::uint32_t height, Noise& noise) {
  const std::uint32_t tint = noise.next();
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x, at += 4) {
      const std::uint32_t n = noise.next();
      // The sum can exceed 255; the cast wraps it, and the XOR disturbs only the three low bits.
      out[at] = static_cast<std::uint8_t>((x * 255 / width + (tint & 0xFF)) ^ (n & 0x07));
      out[at + 1] = static_cast<std::uint8_t>((y * 255 / height + (tint >> 8 & 0xFF)) ^ (n >> 8 & 0x07));
      out[at + 2] = static_cast<std::uint8_t>((tint >> 16) ^ (n >> 16 & 0x0F));
      // Alpha is always opaque.
      out[at + 3] = 0xFF;
    }
  }
}

MotionData motion_data(std::vector<std::uint32_t> anim_ids, float framerate) {
  MotionData data;
  // Every id gets the same fixed middle fields and the same framerate.
  for (std::uint32_t anim : anim_ids) data.anims.push_back(AnimData{anim, 0, 0xFFFFFFFF, framerate});
  return data;
}

// Cycles of one style. Walking and running (motions 5 and 7) move their root, so their
// velocity is either stored or left for the converter to derive from root frames; turns spin.
void add_cycles(MotionTable& table, std::uint32_t style, Rng& rng, const References& refs) {
  static constexpr std::uint32_t kMotions[] = {0x41000003, 0x45000005, 0x44000007, 0x6500000D,
                                               0x6500000F, 0x41000012, 0x41000014, 0x10000051};
  // The shift happens in 32 bits, so the style's top half is lost. Style 0x8000003D becomes
  // 0x003D0000, and motion 0x45000005 then keys as 0x003D0005.
  const std::uint32_t high = style << 16;
  // up_to(3) gives 0..3, so the framerate is 15, 20, 25 or 30.
  const float framerate = 15.0f + 5.0f * static_cast<float>(rng.up_to(3));
  for (std::uint32_t motion : kMotions) {
    // Only the last three motions are optional, each kept half the time. 0x41000003, the style
    // default set by make_motion_table, is always present.
    if (motion > 0x6500000F && rng.percent(50)) continue;
    const std::uint32_t low = motion & 0xFFFF;
    MotionData data;
    if (low == 5 || low == 7) {
      // Locomotion uses only animations with root frames, so velocity can be derived from them
      // when it is not stored.
      std::vector<std::uint32_t> anims{refs.root_motion_animation(rng)};
      if (rng.percent(20)) anims.push_back(refs.root_motion_animation(rng));
      data = motion_data(anims, framerate);
      // With velocity stored in 25% of cycles, the rest exercise the derived path.
      if (rng.percent(25)) data.velocity = Vector3{0, grid(rng, 0.5f, 4.0f), 0};
    } else {
      data = motion_data({refs.animations.pick(rng)}, framerate);
      // The turn spins about z at a fixed rate, its direction chosen by a coin.
      if (low == 0xD) data.omega = Vector3{0, 0, rng.percent(50) ? 1.5f : -1.5f};
    }
    // up_to(1) gives 0 or 1.
    data.bitfield = static_cast<std::uint8_t>(rng.up_to(1));
    table.cycles[high | (motion & 0xFFFFFF)] = std::move(data);
  }
}

void add_links(MotionTable& table, std::uint32_t style, Rng& rng, const References& refs) {
  const std::uint32_t high = style << 16;
  for (std::uint32_t from : {0x41000003u, 0x45000005u, 0x44000007u}) {
    // The outer key is masked like a cycle key, but the inner keys are the full motion ids.
    auto& inner = table.links[high | (from & 0xFFFFFF)];
    // `from` is always one of the four targets, so each gets three links and each style nine.
    for (std::uint32_t to : {0x41000003u, 0x45000005u, 0x44000007u, 0x6500000Du})
      if (to != from) inner[to] = motion_data({refs.animations.pick(rng)}, 30.0f);
  }
}

}  // namespace

// The first output of a splitmix sequence is already well mixed: it seeds the file's own source.
Rng file_rng(std::uint64_t seed, std::uint32_t id, std::uint32_t salt) {
  // The (id, salt) pair is mixed first and then XORed with the seed, so different salts give the
  // same id unrelated streams.
  Rng mixer(seed ^ Rng(std::uint64_t{id} << 32 | salt).next());
  return Rng(mixer.next(), FloatStyle::Plausible);
}

// up_to(count - 1) covers all count ids. An empty range returns 0 without drawing.
std::uint32_t IdRange::pick(Rng& rng) const { return count == 0 ? 0 : id(rng.up_to(count - 1)); }

std::uint32_t References::root_motion_animation(Rng& rng) const {
  if (animations.count == 0) return 0;
  // Groups are rounded up. With count 7 there are three groups; group 2 gives index 6 or 7, and 7
  // is out of range, so it falls back to index 0, which also has root frames.
  const std::uint32_t groups = (animations.count + 2) / 3;  // indices 3k and 3k + 1 have root frames
  const std::uint32_t group = rng.up_to(groups - 1);
  std::uint32_t index = 3 * group + rng.up_to(1);
  if (index >= animations.count) index = 0;
  return animations.id(index);
}

Bytes make_gfx_obj(std::uint32_t id, Rng& rng, const References& refs) {
  const GeometryShape shape = object_shape(rng);
  GeometryGenerator generator(rng.next(), shape);
  GfxObj obj = generator.gfx_obj();
  obj.id = id;
  // Only the low four flag bits survive.
  obj.flags &= 0x0F;
  // Surfaces named by the generator are replaced with surface ids the DAT holds.
  for (std::uint32_t& surface : obj.surfaces) surface = refs.surfaces.pick(rng);
  // A nonzero did_degrade is replaced by an id with prefix 0x11 and a low part of 0..0xFFF; zero
  // stays zero.
  if (obj.did_degrade) obj.did_degrade = 0x11000000 | rng.up_to(0xFFF);
  return *obj.pack();
}

Bytes make_setup_model(std::uint32_t id, Rng& rng, const References& refs) {
  constexpr gen::Limits kLimits{.max_parts = 24, .max_table_entries = 3, .max_hooks = 1, .max_frames = 0, .max_shapes = 3};
  SetupModel model = gen::random_setup_model(rng, kLimits);
  model.id = id;
  model.flags &= SetupModel::kHasParentIndices | SetupModel::kHasDefaultScales;  // the lists agree with these
  const auto parts = static_cast<std::uint32_t>(model.parts.size());
  for (std::uint32_t i = 0; i < parts; ++i) {
    model.parts[i] = refs.gfx_objs.pick(rng);
    // Each part's parent is an earlier part and part 0 is the root (0xFFFFFFFF), so the parent
    // links form a tree with no cycles.
    if (!model.parent_indices.empty()) model.parent_indices[i] = i == 0 ? 0xFFFFFFFF : rng.up_to(i - 1);
  }
  // Holding locations and connection points are keyed from 1, placement frames and lights from 0.
  model.holding_locations = renumbered(std::move(model.holding_locations), 1);
  model.connection_points = renumbered(std::move(model.connection_points), 1);
  for (auto* table : {&model.holding_locations, &model.connection_points})
    for (auto& [key, location] : *table) location.part_id = parts == 0 ? 0xFFFFFFFF : rng.up_to(parts - 1);
  model.placement_frames = renumbered(std::move(model.placement_frames));
  // The lights were drawn by the generator anyway; 75% of models drop them.
  model.lights = rng.percent(25) ? renumbered(std::move(model.lights)) : velmora_dat::file_type::KeyedTable<velmora_dat::file_type::LightInfo>{};
  model.default_animation_id = sometimes(rng, 30, refs.animations);
  model.default_script_id = sometimes(rng, 20, refs.physics_scripts);
  model.default_motion_table_id = sometimes(rng, 70, refs.motion_tables);
  model.default_sound_table_id = sometimes(rng, 50, refs.sound_tables);
  // Never set, unlike the other defaults.
  model.default_script_table_id = std::nullopt;
  return *model.pack();
}

Bytes make_animation(std::uint32_t id, Rng& rng, bool root_frames) {
  constexpr gen::Limits kLimits{.max_parts = 0, .max_table_entries = 0, .max_hooks = 1, .max_frames = 0, .max_shapes = 0};
  Animation animation;
  animation.id = id;
  animation.flags = root_frames ? 1 : 0;
  // 1..24 parts and 4..40 frames.
  animation.num_parts = 1 + rng.up_to(23);
  animation.num_frames = 4 + rng.up_to(36);
  // Root frames move the object forward by a steady step each frame.
  const float step = grid(rng, 1.0f / 64, 12.0f / 64);
  for (std::uint32_t f = 0; f < animation.num_frames; ++f) {
    // Root frames jitter sideways by at most 1/16, advance by `step` along y and do not rotate.
    // Their draws interleave with the part frame draws.
    if (root_frames) animation.pos_frames.push_back(upright_frame({grid(rng, -0.0625f, 0.0625f), step, 0}));
    velmora_dat::file_type::AnimationFrame frame = gen::random_animation_frame(rng, animation.num_parts, kLimits);
    // Hooks survive on about 10% of frames.
    if (!rng.percent(10)) frame.hooks.clear();
    animation.frames.push_back(std::move(frame));
  }
  return *animation.pack();
}

Bytes make_motion_table(std::uint32_t id, Rng& rng, const References& refs) {
  static constexpr std::uint32_t kStyles[] = {0x8000003D, 0x8000003C, 0x8000003E, 0x80000040};
  MotionTable table;
  table.id = id;
  // The first style is always built, so the default style is always present in the table.
  table.default_style = kStyles[0];
  // 1..4 styles, taken in kStyles order.
  const std::uint32_t styles = 1 + rng.up_to(3);
  for (std::uint32_t s = 0; s < styles; ++s) {
    table.style_defaults[kStyles[s]] = 0x41000003;
    add_cycles(table, kStyles[s], rng, refs);
    add_links(table, kStyles[s], rng, refs);
  }
  // m counts down from 0..3, so up to three modifiers keyed 0x10000053, 0x10000052, 0x10000051 are
  // added; m = 0 adds none.
  for (std::uint32_t m = rng.up_to(3); m > 0; --m)
    table.modifiers[0x10000000 | (0x50 + m)] = motion_data({refs.animations.pick(rng)}, 30.0f);
  return *table.pack();
}

Bytes make_env_cell(std::uint32_t id, Rng& rng, const References& refs, std::uint32_t cell_base, std::uint32_t group_size) {
  GeometryShape shape = velmora_synth::typical_shape();
  shape.max_cell_portals = 6;
  shape.max_cell_refs = 12;
  shape.max_stabs = 16;
  shape.floats = FloatStyle::Plausible;
  GeometryGenerator generator(rng.next(), shape);
  EnvCell cell = generator.env_cell();
  // A group size of 0 is treated as 1. The cast keeps the low 16 bits, so cell_base 0xA9B40100
  // with group size 5 yields 0x0100..0x0104.
  const auto cell_in_group = [&] { return static_cast<std::uint16_t>(cell_base + rng.up_to(std::max(group_size, 1u) - 1)); };
  cell.id = id;
  // Only the stabs and trailer flags and bit 0 are kept.
  cell.flags &= EnvCell::kHasStabs | EnvCell::kHasTrailer | 0x1;
  cell.extra_word = id;
  // Surface and environment ids are truncated to their low 16 bits.
  for (std::uint16_t& surface : cell.render_list) surface = static_cast<std::uint16_t>(refs.surfaces.pick(rng));
  cell.ref_a = static_cast<std::uint16_t>(refs.environments.pick(rng));
  cell.ref_b = static_cast<std::uint16_t>(rng.up_to(20));
  for (auto& portal : cell.portals) portal = {static_cast<std::uint16_t>(rng.up_to(3)), static_cast<std::uint16_t>(rng.up_to(40)),
                                              cell_in_group(), static_cast<std::uint16_t>(rng.up_to(5))};
  for (std::uint16_t& visible : cell.cell_list) visible = cell_in_group();
  // 70% of stabs name a graphics object, the rest a setup model.
  for (auto& stab : cell.stabs) stab.stab_id = rng.percent(70) ? refs.gfx_objs.pick(rng) : refs.setups.pick(rng);
  if (cell.trailer_word) *cell.trailer_word = rng.up_to(3);
  return *cell.pack();
}

Bytes make_texture(std::uint32_t id, Rng& rng, const References& refs) {
  struct Format {
    std::uint32_t code, bits_per_pixel;
  };
  static constexpr Format kDxt1{0x31545844, 4}, kArgb{21, 32};
  // 128 and 256 appear more than once, so they are drawn more often: 256 with chance 3/8, 128 with
  // 2/8, each other side 1/8.
  static constexpr std::uint32_t kSides[] = {32, 64, 128, 128, 256, 256, 256, 512};
  const std::uint32_t width = kSides[rng.up_to(7)];
  // In 70% of textures height equals width; otherwise it is half the width, at least 32.
  const std::uint32_t height = rng.percent(70) ? width : std::max(32u, width / 2);
  // 32-bit pixels appear only on textures of side 128 or less, which keeps large textures
  // block-compressed.
  const Format format = width <= 128 && rng.percent(50) ? kArgb : kDxt1;
  // For 256x128 DXT1 this is 256*128*4/8 = 16384, giving a file of 16412 bytes.
  const std::uint32_t length = width * height * format.bits_per_pixel / 8;
  Bytes out(28 + length);
  put_u32(out, 0, id);
  put_u32(out, 4, 0);
  put_u32(out, 8, width);
  put_u32(out, 12, height);
  put_u32(out, 16, format.code);
  put_u32(out, 20, length);
  Noise noise(rng.next());
  if (format.code == kDxt1.code) fill_dxt1(out, 24, width, height, noise);
  else fill_argb(out, 24, width, height, noise);
  // A palette id follows the pixels for both formats.
  put_u32(out, 24 + length, refs.palettes.pick(rng));
  return out;
}

Bytes make_wave(std::uint32_t id, Rng& rng) {
  constexpr std::uint32_t kRate = 22050;
  // 4410 to 70560 samples, from 0.2 to 3.2 seconds at 22050 Hz.
  const std::uint32_t samples = kRate / 5 + rng.up_to(kRate * 3);
  Bytes out(12 + 18 + 2 * std::size_t{samples});
  put_u32(out, 0, id);
  // The 18-byte format block follows the id, its size and the sample data size: tag, channels,
  // rate, byte rate, block align, bits and extra size.
  put_u32(out, 4, 18);
  put_u32(out, 8, 2 * samples);
  put_u16(out, 12, 1);  // PCM
  put_u16(out, 14, 1);  // mono
  put_u32(out, 16, kRate);
  put_u32(out, 20, 2 * kRate);
  put_u16(out, 24, 2);
  put_u16(out, 26, 16);
  put_u16(out, 28, 0);
  // A decaying tone with noise: sounds compress only a little.
  Noise noise(rng.next());
  // Between 0.01 and 0.11 radians per sample.
  const double pitch = 0.01 + static_cast<double>(rng.up_to(200)) / 2000.0;
  for (std::uint32_t i = 0; i < samples; ++i) {
    const double envelope = 1.0 - static_cast<double>(i) / samples;
    const double tone = 9000.0 * envelope * std::sin(pitch * i);
    // The tone stays within ±9000 and the noise within -1024..1023, so the sum fits 16 bits. The
    // cast stores it as two's complement.
    const auto sample = static_cast<std::int32_t>(tone) + static_cast<std::int32_t>(noise.next() % 2048) - 1024;
    put_u16(out, 30 + 2 * std::size_t{i}, static_cast<std::uint16_t>(sample));
  }
  return out;
}

Bytes make_palette(std::uint32_t id, Rng& rng) {
  // The file is 8 + 4*count bytes.
  const std::uint32_t count = rng.percent(50) ? 256 : 2048;
  OutputBuffer out;
  out.write_u32(id);
  out.write_u32(count);
  const std::uint32_t base = rng.u32();
  for (std::uint32_t i = 0; i < count; ++i) {
    // A ramp from black toward the base colour. For count 256, i = 128 gives shade 127, and a
    // channel of 200 becomes 200*127/255 = 99.
    const std::uint32_t shade = i * 255 / count;
    out.write_u32(0xFF000000 | ((base & 0xFF) * shade / 255) << 16 | ((base >> 8 & 0xFF) * shade / 255) << 8 |
                  ((base >> 16 & 0xFF) * shade / 255));
  }
  return std::move(out).take();
}

// The id is not written into a surface's bytes.
Bytes make_surface(std::uint32_t, Rng& rng, const References& refs) {
  OutputBuffer out;
  const bool image = rng.percent(80);
  out.write_u32(image ? 0x2 : 0x1);
  if (image) {
    out.write_u32(refs.surface_textures.pick(rng));
    // 70% of image surfaces name no palette (0).
    out.write_u32(rng.percent(30) ? refs.palettes.pick(rng) : 0);
  } else {
    // A solid colour with full alpha.
    out.write_u32(0xFF000000 | (rng.u32() & 0xFFFFFF));
  }
  out.write_f32(grid(rng, 0, 1));
  out.write_f32(grid(rng, 0, 1));
  out.write_f32(grid(rng, 0, 1));
  return std::move(out).take();
}

Bytes make_surface_texture(std::uint32_t id, Rng& rng, const References& refs) {
  OutputBuffer out;
  out.write_u32(id);
  out.write_u32(0);
  // A byte of 1 or 2, then 1..3 texture ids.
  out.write_u8(static_cast<std::uint8_t>(1 + rng.up_to(1)));
  const std::uint32_t count = 1 + rng.up_to(2);
  out.write_u32(count);
  for (std::uint32_t i = 0; i < count; ++i) out.write_u32(refs.textures.pick(rng));
  return std::move(out).take();
}

Bytes make_record_table(std::uint32_t id, Rng& rng, const References& refs, std::uint32_t target_size) {
  const IdRange* ranges[] = {&refs.gfx_objs, &refs.setups, &refs.waves, &refs.textures, &refs.physics_scripts};
  // Each record is 20 bytes (4+4+2+2+4+4). A target of 600 gives 30 records and 608 bytes; the
  // iteration record's 64 gives 3.
  const std::uint32_t count = std::max(1u, target_size / 20);
  OutputBuffer out;
  out.write_u32(id);
  out.write_u32(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    out.write_u32(i + 1);
    // up_to(4) chooses among all five ranges.
    out.write_u32(ranges[rng.up_to(4)]->pick(rng));
    out.write_u16(static_cast<std::uint16_t>(rng.up_to(100)));
    out.write_u16(static_cast<std::uint16_t>(rng.up_to(7)));
    out.write_f32(grid(rng, -8, 8));
    out.write_f32(grid(rng, 0, 4));
  }
  return std::move(out).take();
}

Bytes make_landblock(std::uint32_t id, Rng& rng) {
  OutputBuffer out;
  out.write_u32(id);
  out.write_u32(rng.up_to(1));
  // 9 x 9 terrain words (road, type, scenery) and heights from a smooth field.
  const std::uint32_t ground = rng.up_to(31), hill = rng.up_to(60);
  for (std::uint32_t i = 0; i < 81; ++i) {
    // The type drifts by at most 2 from `ground` across the grid, since (8+8)/6 = 2, and wraps
    // within 0..31.
    const std::uint32_t type = (ground + (i % 9 + i / 9) / 6) % 32;
    const std::uint32_t scenery = rng.up_to(31);
    // Type sits in bits 2..6, scenery in bits 11..15, and bit 0 is set in about 5% of the words.
    out.write_u16(static_cast<std::uint16_t>(type << 2 | scenery << 11 | (rng.percent(5) ? 1 : 0)));
  }
  // At most 60 + 16 + 8 + 3 = 87, so each height fits a byte.
  for (std::uint32_t i = 0; i < 81; ++i) out.write_u8(static_cast<std::uint8_t>(hill + (i % 9) * 2 + (i / 9) + rng.up_to(3)));
  out.write_u8(0);  // pads the record to 252 bytes
  return std::move(out).take();
}

Bytes make_landblock_info(std::uint32_t id, Rng& rng, const References& refs, std::uint32_t cell_count) {
  // Offsets are on the 1/64 grid, up to 192 across and 60 up.
  const auto local = [&] { return Vector3{grid(rng, 0, 192), grid(rng, 0, 192), grid(rng, 0, 60)}; };
  OutputBuffer out;
  out.write_u32(id);
  out.write_u32(cell_count);
  const std::uint32_t objects = rng.up_to(24);
  out.write_u32(objects);
  for (std::uint32_t i = 0; i < objects; ++i) {
    out.write_u32(rng.percent(60) ? refs.gfx_objs.pick(rng) : refs.setups.pick(rng));
    upright_frame(local()).write(out);
  }
  // Between 1 and min(cell_count, 4) buildings when there are cells, none otherwise.
  const std::uint32_t buildings = cell_count == 0 ? 0 : 1 + rng.up_to(std::min(cell_count, 4u) - 1);
  out.write_u16(static_cast<std::uint16_t>(buildings));
  out.write_u16(0);  // no restriction table
  const std::uint32_t first_cell = (id & 0xFFFF0000) | 0x0100;
  for (std::uint32_t b = 0; b < buildings; ++b) {
    out.write_u32(refs.setups.pick(rng));
    upright_frame(local()).write(out);
    out.write_u32(rng.up_to(3));
    out.write_u32(1);  // one portal into the building's first cell
    out.write_u16(0x3);
    // Truncated to 16 bits, so for id 0xA9B4FFFE with 5 cells this is 0x0100..0x0104, one of the
    // landblock's own cells.
    out.write_u16(static_cast<std::uint16_t>(first_cell + rng.up_to(cell_count - 1)));
    out.write_u16(0);
    out.write_u16(0);
  }
  return std::move(out).take();
}

Bytes cut_short(Bytes data, Rng& rng) {
  // A file of n > 1 bytes keeps 1..n-1 bytes, so it is always shorter but never empty. Data of 0
  // or 1 bytes is returned unchanged.
  if (data.size() > 1) data.resize(1 + rng.up_to(static_cast<std::uint32_t>(data.size()) - 2));
  return data;
}

}  // namespace velmora_tools::mkdat
