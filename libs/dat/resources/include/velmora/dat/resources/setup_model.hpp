// Setup models: multi-part objects assembled from graphics objects.
//
// Stored layout, little-endian, packed (N is the part count):
//   u32 id, u32 flags, u32 N, N x u32 parts,
//   [N x u32 parent_indices when flags bit 0], [N x Vector3 default_scales when flags bit 1],
//   u32 H, H x (i32 key, LocationType)            holding_locations
//   u32 C, C x (i32 key, LocationType)            connection_points
//   i32 P (never negative), P x (i32 key, AnimationFrame with N part frames)   placement_frames
//   u32 count, count x CylSphere, u32 count, count x Sphere,
//   f32 setup_height, setup_radius, step_up_height, step_down_height,
//   Sphere sorting_sphere, Sphere selection_sphere,
//   u32 L, L x (i32 key, LightInfo)               lights
//   u32 default_animation_id, default_script_id, default_motion_table_id,
//       default_sound_table_id, default_script_table_id   (0 = absent)
//
// The keyed tables are written in ascending order of their signed keys and a repeated key keeps
// the later entry, so unpack then pack reproduces any input whose keys are unique and ascending,
// minus trailing bytes. Floats move as bit patterns; nothing is validated against N or the flags.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <tl/expected.hpp>

#include "velmora/common/math.hpp"
#include "velmora/dat/resources/animation.hpp"

namespace velmora_dat::file_type {

using velmora_common::math::Sphere;
using velmora_common::math::Vector3;

// A place on a part where objects are held or attached. 32 bytes stored.
struct LocationType {
  std::uint32_t part_id = 0;
  Frame frame;

  static LocationType read(ByteCursor& cursor);
  void write(OutputBuffer& out) const;

  friend bool operator==(const LocationType&, const LocationType&) = default;
};

// A collision cylinder. 20 bytes stored.
struct CylSphere {
  Vector3 origin;
  float radius = 0;
  float height = 0;

  static CylSphere read(ByteCursor& cursor);
  void write(OutputBuffer& out) const;

  friend bool operator==(const CylSphere& a, const CylSphere& b);  // bitwise
};

// A light attached to the model; rendering only. 44 bytes stored.
struct LightInfo {
  Frame viewer_space_location;
  std::uint32_t color = 0;
  float intensity = 0;
  float falloff = 0;
  float cone_angle = 0;

  static LightInfo read(ByteCursor& cursor);
  void write(OutputBuffer& out) const;

  friend bool operator==(const LightInfo& a, const LightInfo& b);  // bitwise
};

// How every part is placed in one named placement: an AnimationFrame with one part frame per
// part of the setup, read with PlacementType::read(cursor, part_count).
using PlacementType = AnimationFrame;

template <class T>
using KeyedTable = std::map<std::int32_t, T>;  // iterates in ascending signed key order

struct SetupModel {
  static constexpr std::uint32_t kHasParentIndices = 0x1;
  static constexpr std::uint32_t kHasDefaultScales = 0x2;

  std::uint32_t id = 0;
  std::uint32_t flags = 0;  // every bit kept; bits 0 and 1 decide which part lists are stored
  std::vector<std::uint32_t> parts;  // one GfxObj id per part
  std::vector<std::uint32_t> parent_indices;
  std::vector<Vector3> default_scales;
  KeyedTable<LocationType> holding_locations;
  KeyedTable<LocationType> connection_points;
  KeyedTable<PlacementType> placement_frames;
  std::vector<CylSphere> cyl_spheres;
  std::vector<Sphere> spheres;
  float setup_height = 0;
  float setup_radius = 0;
  float step_up_height = 0;
  float step_down_height = 0;
  Sphere sorting_sphere;
  Sphere selection_sphere;
  KeyedTable<LightInfo> lights;
  std::optional<std::uint32_t> default_animation_id;
  std::optional<std::uint32_t> default_script_id;
  std::optional<std::uint32_t> default_motion_table_id;
  std::optional<std::uint32_t> default_sound_table_id;
  std::optional<std::uint32_t> default_script_table_id;

  // Decodes the setup model stored at the start of data; trailing bytes are ignored.
  [[nodiscard]] static tl::expected<SetupModel, BinaryError> unpack(ByteView data);
  // Throws BinaryError; on failure the cursor is back at the model's first byte.
  static SetupModel read(ByteCursor& cursor);

  // Drops what only rendering needs: the lights.
  void prune();

  // The stored layout in a new buffer. An in-memory buffer does not fail.
  [[nodiscard]] tl::expected<Bytes, BinaryError> pack() const;
  void write(OutputBuffer& out) const;

  friend bool operator==(const SetupModel& a, const SetupModel& b);  // bitwise for floats
};

}  // namespace velmora_dat::file_type
