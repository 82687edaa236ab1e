/*
 * Reads and writes small geometry records as consecutive 32-bit floats. Each read goes through a
 * RecordReader that is given the record and field names, and equality compares bit patterns.
 */
#include "velmora/common/math.hpp"

namespace velmora_common::math {

using binary::RecordReader;

Vector3 Vector3::read(ByteCursor& c) {
  RecordReader r(c, "Vector3");
  Vector3 v;
  v.x = r.f32("x");
  v.y = r.f32("y");
  v.z = r.f32("z");
  return v;
}

// Fields are written in the same order that read consumes them, so a Vector3 takes 12 bytes.
void Vector3::write(OutputBuffer& out) const {
  out.write_f32(x);
  out.write_f32(y);
  out.write_f32(z);
}

Quaternion Quaternion::read(ByteCursor& c) {
  RecordReader r(c, "Quaternion");
  Quaternion q;
  q.w = r.f32("w");
  q.x = r.f32("x");
  q.y = r.f32("y");
  q.z = r.f32("z");
  return q;
}

void Quaternion::write(OutputBuffer& out) const {
  out.write_f32(w);
  out.write_f32(x);
  out.write_f32(y);
  out.write_f32(z);
}

// A Plane is its normal's three floats followed by d, 16 bytes in all. A Sphere is laid out the
// same way, with its center and radius.
Plane Plane::read(ByteCursor& c) {
  RecordReader r(c, "Plane");
  Plane p;
  p.normal = r.record<Vector3>("normal");
  p.d = r.f32("d");
  return p;
}

void Plane::write(OutputBuffer& out) const {
  normal.write(out);
  out.write_f32(d);
}

Sphere Sphere::read(ByteCursor& c) {
  RecordReader r(c, "Sphere");
  Sphere s;
  s.center = r.record<Vector3>("center");
  s.radius = r.f32("radius");
  return s;
}

void Sphere::write(OutputBuffer& out) const {
  center.write(out);
  out.write_f32(radius);
}

// Compares bit patterns, not values: a NaN equals an identical NaN, while 0.0 and -0.0 differ.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool operator==(const Vector3& a, const Vector3& b) {
  return same_bits(a.x, b.x) && same_bits(a.y, b.y) && same_bits(a.z, b.z);
}
bool operator==(const Quaternion& a, const Quaternion& b) {
  return same_bits(a.w, b.w) && same_bits(a.x, b.x) && same_bits(a.y, b.y) && same_bits(a.z, b.z);
}
bool operator==(const Plane& a, const Plane& b) { return a.normal == b.normal && same_bits(a.d, b.d); }
bool operator==(const Sphere& a, const Sphere& b) { return a.center == b.center && same_bits(a.radius, b.radius); }

}  // namespace velmora_common::math
