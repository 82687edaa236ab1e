// Fixed little-endian records of 32-bit floats shared by every geometry and animation resource.
// The converter never computes with them: components move as bit patterns, so NaN payloads,
// signed zeros and subnormals survive a read and write unchanged.
#pragma once

#include "velmora/common/binary.hpp"

namespace velmora_common::math {

using binary::ByteCursor;
using binary::OutputBuffer;

struct Vector3 {
  float x = 0, y = 0, z = 0;  // 12 bytes: x, y, z

  static Vector3 read(ByteCursor& cursor);
  void write(OutputBuffer& out) const;
};

struct Quaternion {
  float w = 0, x = 0, y = 0, z = 0;  // 16 bytes, scalar part first

  static Quaternion read(ByteCursor& cursor);
  void write(OutputBuffer& out) const;
};

struct Plane {
  Vector3 normal;  // 16 bytes: normal, then d
  float d = 0;

  static Plane read(ByteCursor& cursor);
  void write(OutputBuffer& out) const;
};

struct Sphere {
  Vector3 center;  // 16 bytes: center, then radius
  float radius = 0;

  static Sphere read(ByteCursor& cursor);
  void write(OutputBuffer& out) const;
};

// Bitwise equality: the records are compared as the bytes they write, so NaN == NaN here.
bool same_bits(float a, float b);
bool operator==(const Vector3& a, const Vector3& b);
bool operator==(const Quaternion& a, const Quaternion& b);
bool operator==(const Plane& a, const Plane& b);
bool operator==(const Sphere& a, const Sphere& b);

}  // namespace velmora_common::math
