// The stored form of a motion table. The converter only ever reads motion tables, so this
// encoder exists for the fuzz targets' round trips. Alignment gaps are counted from the table's
// first byte, as the reader counts them, and written as zero bytes.
#pragma once

#include "velmora/dat/file_type/motion_table.hpp"

namespace velmora_fuzz {

using velmora_common::binary::OutputBuffer;
using velmora_dat::file_type::AnimData;
using velmora_dat::file_type::MotionData;
using velmora_dat::file_type::MotionDataMap;
using velmora_dat::file_type::MotionTable;

inline void write_motion_data(OutputBuffer& out, const MotionData& data) {
  out.write_u8(static_cast<std::uint8_t>(data.anims.size()));
  out.write_u8(data.bitfield);
  out.write_u8(data.flags);
  while (out.position() % 4 != 0) out.write_u8(0);
  for (const AnimData& anim : data.anims) {
    out.write_u32(anim.anim_id);
    out.write_u32(anim.low_frame);
    out.write_u32(anim.high_frame);
    out.write_f32(anim.framerate);
  }
  if (data.velocity) data.velocity->write(out);
  if (data.omega) data.omega->write(out);
}

inline void write_motion_data_map(OutputBuffer& out, const MotionDataMap& map) {
  out.write_u32(static_cast<std::uint32_t>(map.size()));
  for (const auto& [key, data] : map) {
    out.write_u32(key);
    write_motion_data(out, data);
  }
}

inline Bytes encode_motion_table(const MotionTable& table) {
  OutputBuffer out;
  out.write_u32(table.id);
  out.write_u32(table.default_style);
  out.write_u32(static_cast<std::uint32_t>(table.style_defaults.size()));
  for (const auto& [key, value] : table.style_defaults) {
    out.write_u32(key);
    out.write_u32(value);
  }
  write_motion_data_map(out, table.cycles);
  write_motion_data_map(out, table.modifiers);
  out.write_u32(static_cast<std::uint32_t>(table.links.size()));
  for (const auto& [key, map] : table.links) {
    out.write_u32(key);
    write_motion_data_map(out, map);
  }
  return std::move(out).take();
}

}  // namespace velmora_fuzz
