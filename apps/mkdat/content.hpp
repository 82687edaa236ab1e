// The resources of a synthetic DAT, one builder per kind. Every builder is a pure function of
// the file id, a seeded random source and the references it may use, so a file comes out the
// same whichever thread makes it and in whatever order.
//
// Floats are drawn on a coarse grid (FloatStyle::Plausible) so resources compress the way the
// game's do; ids that a resource names (parts, surfaces, animations, motion tables, static
// objects) are ids the generated portal DAT really holds.
#pragma once

#include <cstdint>
#include <vector>

#include "velmora/common/binary.hpp"
#include "velmora/synth/rng.hpp"

namespace velmora_tools::mkdat {

using velmora_common::binary::Bytes;
using velmora_synth::Rng;

// A splitmix-seeded source for one file: the same (seed, id, salt) always draws the same values.
Rng file_rng(std::uint64_t seed, std::uint32_t id, std::uint32_t salt = 0);

// Ids prefix << 24 | (first + i) for i below count.
struct IdRange {
  std::uint32_t prefix = 0;
  std::uint32_t first = 0;
  std::uint32_t count = 0;

  std::uint32_t id(std::uint32_t index) const { return prefix << 24 | (first + index); }
  // Any id of the range; 0 when the range is empty.
  std::uint32_t pick(Rng& rng) const;
};

// The portal ids generated resources refer to.
struct References {
  IdRange gfx_objs, setups, animations, motion_tables, textures, surface_textures, surfaces, palettes, environments,
      waves, physics_scripts, sound_tables;

  // Two of every three animations carry root position frames; locomotion cycles use those.
  static bool has_root_frames(std::uint32_t animation_index) { return animation_index % 3 != 2; }
  std::uint32_t root_motion_animation(Rng& rng) const;
};

Bytes make_gfx_obj(std::uint32_t id, Rng& rng, const References& refs);
Bytes make_setup_model(std::uint32_t id, Rng& rng, const References& refs);
Bytes make_animation(std::uint32_t id, Rng& rng, bool root_frames);
Bytes make_motion_table(std::uint32_t id, Rng& rng, const References& refs);
// An indoor cell; `cell_base` is the id of the first cell of its group, which its portals and
// visible-cell list point into, `group_size` how many cells the group has.
Bytes make_env_cell(std::uint32_t id, Rng& rng, const References& refs, std::uint32_t cell_base, std::uint32_t group_size);
Bytes make_texture(std::uint32_t id, Rng& rng, const References& refs);
Bytes make_wave(std::uint32_t id, Rng& rng);
Bytes make_palette(std::uint32_t id, Rng& rng);
Bytes make_surface(std::uint32_t id, Rng& rng, const References& refs);
Bytes make_surface_texture(std::uint32_t id, Rng& rng, const References& refs);
// Any other table-like resource: keyed records of ids, small numbers and floats, about
// `target_size` bytes.
Bytes make_record_table(std::uint32_t id, Rng& rng, const References& refs, std::uint32_t target_size);
// The 252-byte terrain record of a landblock (id XXYYFFFF).
Bytes make_landblock(std::uint32_t id, Rng& rng);
// The objects and buildings of a landblock (id XXYYFFFE) with `cell_count` indoor cells.
Bytes make_landblock_info(std::uint32_t id, Rng& rng, const References& refs, std::uint32_t cell_count);

// The first `keep` bytes of `data`: a resource cut short, which its reader must reject.
Bytes cut_short(Bytes data, Rng& rng);

}  // namespace velmora_tools::mkdat
