/*
 * Reads and writes the SetupModel resource and the small records it nests, and compares them field
 * by field. SetupModel::read takes the fields in one fixed order: the flags word decides whether
 * parent indices and default scales are present, and the part count read near the start sizes the
 * parts list, both of those lists and every placement frame. write emits the same order and takes
 * its counts from container sizes, so its output parses back only when those lists agree with the
 * flags and the part count. Equality compares float fields through same_bits instead of ==.
 */
#include "velmora/dat/resources/setup_model.hpp"

#include "resource_io.hpp"

#include <array>
#include <tuple>

#include <fmt/format.h>

namespace velmora_dat::file_type {

using velmora_common::binary::read_record;
using velmora_common::binary::RecordReader;
using velmora_common::math::same_bits;
using resources::read_records;

namespace {

// Lower bounds on each record's on-disk size, used by read_records only to cap its reservation.
// CylSphere::read below takes a 12-byte origin plus two 4-byte floats, hence 20.
constexpr std::size_t kVector3Size = 12;
constexpr std::size_t kCylSphereSize = 20;
constexpr std::size_t kSphereSize = 16;

// Stored key then value; a repeated key keeps the entry stored later.
template <class T, class ReadValue>
KeyedTable<T> read_keyed_table(ByteCursor& cursor, std::uint32_t count, ReadValue read_value) {
  KeyedTable<T> table;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::int32_t key = cursor.read_i32();
    // The key is read before its value, and a repeated key collapses into one entry. The table can
    // then hold fewer entries than count, and a later write emits the smaller count.
    table.insert_or_assign(key, read_value());
  }
  return table;
}

template <class T>
KeyedTable<T> read_counted_table(ByteCursor& cursor) {
  // Unlike read_records, nothing is reserved from this count; a corrupt count simply reads on
  // until a field can no longer be read.
  const std::uint32_t count = cursor.read_u32();
  return read_keyed_table<T>(cursor, count, [&] { return T::read(cursor); });
}

template <class T>
void write_keyed_table(OutputBuffer& out, const KeyedTable<T>& table) {
  out.write_u32(static_cast<std::uint32_t>(table.size()));
  for (const auto& [key, value] : table) {
    out.write_i32(key);
    value.write(out);
  }
}

// Reserves only what the remaining input could hold at 4 bytes per word, so a damaged count cannot
// force a huge allocation before reading fails.
std::vector<std::uint32_t> read_words(ByteCursor& cursor, std::uint32_t count) {
  std::vector<std::uint32_t> words;
  words.reserve(cursor.reservable(count, 4));
  for (std::uint32_t i = 0; i < count; ++i) words.push_back(cursor.read_u32());
  return words;
}

// Writes no count; callers write one where the format stores it, while default scales rely on the
// part count instead.
template <class T>
void write_records(OutputBuffer& out, const std::vector<T>& list) {
  for (const T& item : list) item.write(out);
}

KeyedTable<PlacementType> read_placement_frames(ByteCursor& cursor, std::uint32_t id, std::uint32_t part_count) {
  // The placement count is stored signed, unlike the other counts. A negative one is refused with
  // the model id: id 16 and count -1 give "SetupModel 0x00000010 declared negative placement count
  // -1".
  const std::int32_t count = cursor.read_i32();
  if (count < 0)
    throw BinaryError::custom(cursor.position(),
                              fmt::format("SetupModel 0x{:08X} declared negative placement count {}", id, count));
  return read_keyed_table<PlacementType>(cursor, static_cast<std::uint32_t>(count),
                                         [&] { return PlacementType::read(cursor, part_count); });
}

std::optional<std::uint32_t> read_optional_id(ByteCursor& cursor) {
  const std::uint32_t word = cursor.read_u32();
  // A zero word means no id. write_optional_id turns an empty optional back into 0, so an optional
  // holding 0 would read back as empty.
  return word == 0 ? std::nullopt : std::optional<std::uint32_t>(word);
}

void write_optional_id(OutputBuffer& out, const std::optional<std::uint32_t>& id) { out.write_u32(id.value_or(0)); }

}  // namespace

LocationType LocationType::read(ByteCursor& c) {
  RecordReader r(c, "LocationType");
  LocationType location;
  location.part_id = r.u32("part_id");
  location.frame = r.record<Frame>("frame");
  return location;
}

void LocationType::write(OutputBuffer& out) const {
  out.write_u32(part_id);
  frame.write(out);
}

CylSphere CylSphere::read(ByteCursor& c) {
  RecordReader r(c, "CylSphere");
  CylSphere cylinder;
  cylinder.origin = r.record<Vector3>("origin");
  cylinder.radius = r.f32("radius");
  cylinder.height = r.f32("height");
  return cylinder;
}

void CylSphere::write(OutputBuffer& out) const {
  origin.write(out);
  out.write_f32(radius);
  out.write_f32(height);
}

bool operator==(const CylSphere& a, const CylSphere& b) {
  return a.origin == b.origin && same_bits(a.radius, b.radius) && same_bits(a.height, b.height);
}

LightInfo LightInfo::read(ByteCursor& c) {
  RecordReader r(c, "LightInfo");
  LightInfo light;
  light.viewer_space_location = r.record<Frame>("viewer_space_location");
  light.color = r.u32("color");
  light.intensity = r.f32("intensity");
  light.falloff = r.f32("falloff");
  light.cone_angle = r.f32("cone_angle");
  return light;
}

void LightInfo::write(OutputBuffer& out) const {
  viewer_space_location.write(out);
  out.write_u32(color);
  out.write_f32(intensity);
  out.write_f32(falloff);
  out.write_f32(cone_angle);
}

bool operator==(const LightInfo& a, const LightInfo& b) {
  return a.viewer_space_location == b.viewer_space_location && a.color == b.color &&
         same_bits(a.intensity, b.intensity) && same_bits(a.falloff, b.falloff) &&
         same_bits(a.cone_angle, b.cone_angle);
}

SetupModel SetupModel::read(ByteCursor& c) {
  return read_record(c, [&] {
    SetupModel model;
    model.id = c.read_u32();
    model.flags = c.read_u32();
    const std::uint32_t part_count = c.read_u32();
    model.parts = read_words(c, part_count);
    // Parent indices and default scales carry no count of their own and are present only when
    // their flag bit is set.
    if ((model.flags & kHasParentIndices) != 0) model.parent_indices = read_words(c, part_count);
    if ((model.flags & kHasDefaultScales) != 0) model.default_scales = read_records<Vector3>(c, part_count, kVector3Size);
    model.holding_locations = read_counted_table<LocationType>(c);
    model.connection_points = read_counted_table<LocationType>(c);
    model.placement_frames = read_placement_frames(c, model.id, part_count);
    // The count argument is read before read_records runs, so in the data it comes straight before
    // the records.
    model.cyl_spheres = read_records<CylSphere>(c, c.read_u32(), kCylSphereSize);
    model.spheres = read_records<Sphere>(c, c.read_u32(), kSphereSize);
    model.setup_height = c.read_f32();
    model.setup_radius = c.read_f32();
    model.step_up_height = c.read_f32();
    model.step_down_height = c.read_f32();
    model.sorting_sphere = Sphere::read(c);
    model.selection_sphere = Sphere::read(c);
    model.lights = read_counted_table<LightInfo>(c);
    // The five optional ids come last, in this order, which write repeats.
    model.default_animation_id = read_optional_id(c);
    model.default_script_id = read_optional_id(c);
    model.default_motion_table_id = read_optional_id(c);
    model.default_sound_table_id = read_optional_id(c);
    model.default_script_table_id = read_optional_id(c);
    return model;
  });
}

tl::expected<SetupModel, BinaryError> SetupModel::unpack(ByteView data) { return resources::decode<SetupModel>(data); }

// Only the lights are dropped; write then emits a zero light count and every other field
// unchanged.
void SetupModel::prune() { lights.clear(); }

void SetupModel::write(OutputBuffer& out) const {
  out.write_u32(id);
  out.write_u32(flags);
  // Parent indices and default scales are written without counts, so when their flags are set they
  // must hold exactly parts.size() entries for read to parse the output. When a flag is clear, its
  // list is skipped even if it is not empty.
  out.write_u32(static_cast<std::uint32_t>(parts.size()));
  for (std::uint32_t part : parts) out.write_u32(part);
  if ((flags & kHasParentIndices) != 0)
    for (std::uint32_t parent : parent_indices) out.write_u32(parent);
  if ((flags & kHasDefaultScales) != 0) write_records(out, default_scales);
  write_keyed_table(out, holding_locations);
  write_keyed_table(out, connection_points);
  write_keyed_table(out, placement_frames);
  out.write_u32(static_cast<std::uint32_t>(cyl_spheres.size()));
  write_records(out, cyl_spheres);
  out.write_u32(static_cast<std::uint32_t>(spheres.size()));
  write_records(out, spheres);
  for (float value : {setup_height, setup_radius, step_up_height, step_down_height}) out.write_f32(value);
  sorting_sphere.write(out);
  selection_sphere.write(out);
  write_keyed_table(out, lights);
  for (const auto* optional_id : {&default_animation_id, &default_script_id, &default_motion_table_id,
                                  &default_sound_table_id, &default_script_table_id})
    write_optional_id(out, *optional_id);
}

tl::expected<Bytes, BinaryError> SetupModel::pack() const {
  OutputBuffer out;
  write(out);
  return std::move(out).take();
}

// The four floats are compared through same_bits first, then the other fields as one tuple with
// ==; any difference returns false.
bool operator==(const SetupModel& a, const SetupModel& b) {
  const auto heights = [](const SetupModel& m) {
    return std::array{m.setup_height, m.setup_radius, m.step_up_height, m.step_down_height};
  };
  const auto fields = [](const SetupModel& m) {
    return std::tie(m.id, m.flags, m.parts, m.parent_indices, m.default_scales, m.holding_locations,
                    m.connection_points, m.placement_frames, m.cyl_spheres, m.spheres, m.sorting_sphere,
                    m.selection_sphere, m.lights, m.default_animation_id, m.default_script_id,
                    m.default_motion_table_id, m.default_sound_table_id, m.default_script_table_id);
  };
  const auto ha = heights(a);
  const auto hb = heights(b);
  for (std::size_t i = 0; i < ha.size(); ++i)
    if (!same_bits(ha[i], hb[i])) return false;
  return fields(a) == fields(b);
}

}  // namespace velmora_dat::file_type
