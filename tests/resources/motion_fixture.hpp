// Stored motion tables and animations with root motion, built field by field for the motion
// table and kinematics tests.
#pragma once

#include <cstdint>
#include <vector>

#include "velmora/common/binary.hpp"
#include "velmora/common/math.hpp"

namespace velmora_test::motion {

using velmora_common::binary::Bytes;
using velmora_common::binary::OutputBuffer;
using velmora_common::math::Vector3;

class MotionTableBytes {
 public:
  MotionTableBytes& u8(std::uint8_t v) { return out_.write_u8(v), *this; }
  MotionTableBytes& u32(std::uint32_t v) { return out_.write_u32(v), *this; }
  MotionTableBytes& f32(float v) { return out_.write_f32(v), *this; }
  MotionTableBytes& vec(float x, float y, float z) { return f32(x).f32(y).f32(z); }
  // An AnimData with low and high frames 1 and 2.
  MotionTableBytes& anim(std::uint32_t id, float framerate) { return u32(id).u32(1).u32(2).f32(framerate); }
  // A key and MotionData header; a gap byte of 0xEE follows since every key is 4-byte aligned.
  MotionTableBytes& entry(std::uint32_t key, std::uint8_t anims, std::uint8_t flags, std::uint8_t bitfield = 0) {
    return u32(key).u8(anims).u8(bitfield).u8(flags).u8(0xEE);
  }
  // id, default_style and no style defaults.
  MotionTableBytes& header(std::uint32_t id = 0x09000001, std::uint32_t style = 0x8000003D) {
    return u32(id).u32(style).u32(0);
  }
  Bytes bytes() const { return out_.bytes(); }

 private:
  OutputBuffer out_;
};

// A stored animation without parts or hooks whose root position frames have these origins.
inline Bytes animation_bytes(std::uint32_t own_id, const std::vector<Vector3>& root_origins) {
  OutputBuffer out;
  out.write_u32(own_id);
  out.write_u32(root_origins.empty() ? 0 : 1);
  out.write_u32(0);  // parts
  out.write_u32(static_cast<std::uint32_t>(root_origins.size()));
  for (const Vector3& origin : root_origins) {
    origin.write(out);
    for (float q : {1.0f, 0.0f, 0.0f, 0.0f}) out.write_f32(q);
  }
  for (std::size_t i = 0; i < root_origins.size(); ++i) out.write_u32(0);  // hook count per frame
  return std::move(out).take();
}

}  // namespace velmora_test::motion
