/*
 * Reads and writes motion tables: an id and default style, a style-to-substate map, cycles and
 * modifiers as motion data maps, then links as a map of motion data maps. Each motion data entry
 * is an animation count, a bitfield and a flags byte. Zero padding follows to the next 4-byte
 * boundary, counted from the table's first byte. Then come the 16-byte animation records and the
 * optional velocity and omega. The table's start position is passed down to every entry, so reader
 * and writer pad the same way whatever precedes the table in the buffer.
 */
#include "velmora/dat/resources/motion_table.hpp"

#include <algorithm>

#include "resource_io.hpp"

namespace velmora_dat::file_type {

using velmora_common::binary::read_record;

namespace {

// Moves to the next multiple of 4 from the file's first byte. A gap reaching past the end of the
// data is not an error by itself, so the cursor stops at the end and the next read fails.
void skip_alignment_gap(ByteCursor& cursor, std::size_t file_start) {
  const std::size_t offset = cursor.position() - file_start;
  // Example: an offset of 7 gives (4 - 3) % 4 = 1 byte, and an offset of 8 gives (4 - 0) % 4 = 0,
  // not 4.
  const std::size_t gap = (4 - offset % 4) % 4;
  cursor.seek(std::min(cursor.position() + gap, cursor.size()));
}

MotionData read_motion_data(ByteCursor& cursor, std::size_t file_start) {
  MotionData data;
  const std::uint8_t anim_count = cursor.read_u8();
  data.bitfield = cursor.read_u8();
  const std::uint8_t stored_flags = cursor.read_u8();
  skip_alignment_gap(cursor, file_start);
  // The animations are read after the gap, so they start 4-aligned from file_start.
  data.anims = resources::read_records<AnimData>(cursor, anim_count, AnimData::kSize);
  if (stored_flags & MotionData::kHasVelocity) data.velocity = Vector3::read(cursor);
  if (stored_flags & MotionData::kHasOmega) data.omega = Vector3::read(cursor);
  // Only the velocity and omega bits are kept; other stored bits are dropped and do not survive a
  // write.
  data.flags = stored_flags & (MotionData::kHasVelocity | MotionData::kHasOmega);
  return data;
}

// The flags byte says what follows, so it is derived from the optional fields and the bytes
// always agree with them.
void write_motion_data(OutputBuffer& out, const MotionData& data, std::size_t file_start) {
  // The count is a single byte, so more than 255 animations cannot be stored.
  if (data.anims.size() > 255)
    throw BinaryError::custom(out.position(), "a MotionData holds at most 255 animations");
  out.write_u8(static_cast<std::uint8_t>(data.anims.size()));
  out.write_u8(data.bitfield);
  out.write_u8(static_cast<std::uint8_t>((data.velocity ? MotionData::kHasVelocity : 0) |
                                         (data.omega ? MotionData::kHasOmega : 0)));
  while ((out.position() - file_start) % 4 != 0) out.write_u8(0);
  for (const AnimData& anim : data.anims) anim.write(out);
  if (data.velocity) data.velocity->write(out);
  if (data.omega) data.omega->write(out);
}

void write_motion_data_map(OutputBuffer& out, const MotionDataMap& map, std::size_t file_start) {
  out.write_u32(static_cast<std::uint32_t>(map.size()));
  for (const auto& [key, data] : map) {
    out.write_u32(key);
    write_motion_data(out, data, file_start);
  }
}

std::map<std::uint32_t, std::uint32_t> read_style_defaults(ByteCursor& cursor) {
  const std::uint32_t count = cursor.read_u32();
  std::map<std::uint32_t, std::uint32_t> defaults;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t key = cursor.read_u32();
    // A repeated style key keeps the last value read.
    defaults[key] = cursor.read_u32();
  }
  return defaults;
}

std::map<std::uint32_t, MotionDataMap> read_links(ByteCursor& cursor, std::size_t file_start) {
  const std::uint32_t count = cursor.read_u32();
  std::map<std::uint32_t, MotionDataMap> links;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t outer_key = cursor.read_u32();
    // Each outer key holds a full motion data map, and a repeated outer key keeps the last one.
    links[outer_key] = parse_motion_data_map(cursor, file_start);
  }
  return links;
}

}  // namespace

AnimData AnimData::read(ByteCursor& cursor) {
  return read_record(cursor, [&] {
    AnimData anim;
    anim.anim_id = cursor.read_u32();
    anim.low_frame = cursor.read_u32();
    anim.high_frame = cursor.read_u32();
    anim.framerate = cursor.read_f32();
    return anim;
  });
}

// Four 4-byte words, 16 bytes in all, with no padding of their own.
void AnimData::write(OutputBuffer& out) const {
  out.write_u32(anim_id);
  out.write_u32(low_frame);
  out.write_u32(high_frame);
  out.write_f32(framerate);
}

MotionDataMap parse_motion_data_map(ByteCursor& cursor, std::size_t file_start) {
  return read_record(cursor, [&] {
    const std::uint32_t count = cursor.read_u32();
    MotionDataMap map;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t key = cursor.read_u32();
      // A repeated key keeps the last entry read.
      map[key] = read_motion_data(cursor, file_start);
    }
    return map;
  });
}

MotionTable MotionTable::read(ByteCursor& cursor) {
  return read_record(cursor, [&] {
    // This is captured before the id, so alignment is measured from the table's first byte.
    const std::size_t file_start = cursor.position();
    MotionTable table;
    table.id = cursor.read_u32();
    table.default_style = cursor.read_u32();
    table.style_defaults = read_style_defaults(cursor);
    table.cycles = parse_motion_data_map(cursor, file_start);
    table.modifiers = parse_motion_data_map(cursor, file_start);
    table.links = read_links(cursor, file_start);
    return table;
  });
}

void MotionTable::write(OutputBuffer& out) const {
  // This must be the table's first byte, as when reading, so the padding lands in the same places.
  const std::size_t file_start = out.position();
  out.write_u32(id);
  out.write_u32(default_style);
  out.write_u32(static_cast<std::uint32_t>(style_defaults.size()));
  for (const auto& [style, substate] : style_defaults) {
    out.write_u32(style);
    out.write_u32(substate);
  }
  write_motion_data_map(out, cycles, file_start);
  write_motion_data_map(out, modifiers, file_start);
  out.write_u32(static_cast<std::uint32_t>(links.size()));
  for (const auto& [outer, inner] : links) {
    out.write_u32(outer);
    write_motion_data_map(out, inner, file_start);
  }
}

// Decode failures come back as the error value of the result.
tl::expected<MotionTable, BinaryError> MotionTable::read(ByteView data) { return resources::decode<MotionTable>(data); }

tl::expected<Bytes, BinaryError> MotionTable::pack() const { return resources::encode(*this); }

}  // namespace velmora_dat::file_type
