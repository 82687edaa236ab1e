// Frame: a position and a rotation, 28 bytes (origin Vector3, then orientation Quaternion).
#pragma once

#include "velmora/common/math.hpp"

namespace velmora_dat::graphics {

using velmora_common::math::Quaternion;
using velmora_common::math::Vector3;

struct Frame {
  Vector3 origin;
  Quaternion orientation;

  static Frame read(velmora_common::binary::ByteCursor& cursor);
  void write(velmora_common::binary::OutputBuffer& out) const;

  friend bool operator==(const Frame&, const Frame&) = default;
};

}  // namespace velmora_dat::graphics
