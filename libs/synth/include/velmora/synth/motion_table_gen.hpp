// The stored form of a motion table, for synthetic DAT files and tests. The converter only reads
// motion tables, so the encoder lives with the generators that need it.
//
// Layout (little-endian): id, default_style, style default count and pairs, the cycles and the
// modifiers as motion data tables, the link count and (outer key, motion data table) pairs. A
// motion data table is a count and (key, MotionData) pairs; a MotionData is its anim count,
// bitfield and flags bytes, zero bytes up to the next multiple of 4 counted from the table's
// first byte, the 16-byte AnimData records, then velocity and omega when present. Tables are
// written in their map order (ascending keys), which is what reading gives back.
#pragma once

#include <cstdint>
#include <stdexcept>

#include "velmora/common/binary.hpp"
#include "velmora/dat/resources/motion_table.hpp"

namespace velmora_synth {

namespace motion_table_detail {

using velmora_common::binary::OutputBuffer;
using velmora_dat::file_type::AnimData;
using velmora_dat::file_type::MotionData;
using velmora_dat::file_type::MotionDataMap;

// The flags byte says what follows; it is derived from the optional fields so the bytes always
// agree with them.
inline void write_motion_data(OutputBuffer& out, const MotionData& data) {
  if (data.anims.size() > 255) throw std::length_error("a MotionData holds at most 255 animations");
  out.write_u8(static_cast<std::uint8_t>(data.anims.size()));
  out.write_u8(data.bitfield);
  out.write_u8(static_cast<std::uint8_t>((data.velocity ? MotionData::kHasVelocity : 0) |
                                         (data.omega ? MotionData::kHasOmega : 0)));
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

}  // namespace motion_table_detail

inline velmora_common::binary::Bytes encode_motion_table(const velmora_dat::file_type::MotionTable& table) {
  using namespace motion_table_detail;
  OutputBuffer out;
  out.write_u32(table.id);
  out.write_u32(table.default_style);
  out.write_u32(static_cast<std::uint32_t>(table.style_defaults.size()));
  for (const auto& [style, substate] : table.style_defaults) {
    out.write_u32(style);
    out.write_u32(substate);
  }
  write_motion_data_map(out, table.cycles);
  write_motion_data_map(out, table.modifiers);
  out.write_u32(static_cast<std::uint32_t>(table.links.size()));
  for (const auto& [outer, inner] : table.links) {
    out.write_u32(outer);
    write_motion_data_map(out, inner);
  }
  return std::move(out).take();
}

}  // namespace velmora_synth
