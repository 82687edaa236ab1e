#include "velmora/common/math.hpp"

namespace velmora_common::math {

using binary::read_field;
using binary::read_record;

Vector3 Vector3::read(ByteCursor& c) {
  return read_record(c, [&] {
    Vector3 v;
    v.x = read_field("Vector3", "x", [&] { return c.read_f32(); });
    v.y = read_field("Vector3", "y", [&] { return c.read_f32(); });
    v.z = read_field("Vector3", "z", [&] { return c.read_f32(); });
    return v;
  });
}

void Vector3::write(OutputBuffer& out) const {
  out.write_f32(x);
  out.write_f32(y);
  out.write_f32(z);
}

Quaternion Quaternion::read(ByteCursor& c) {
  return read_record(c, [&] {
    Quaternion q;
    q.w = read_field("Quaternion", "w", [&] { return c.read_f32(); });
    q.x = read_field("Quaternion", "x", [&] { return c.read_f32(); });
    q.y = read_field("Quaternion", "y", [&] { return c.read_f32(); });
    q.z = read_field("Quaternion", "z", [&] { return c.read_f32(); });
    return q;
  });
}

void Quaternion::write(OutputBuffer& out) const {
  out.write_f32(w);
  out.write_f32(x);
  out.write_f32(y);
  out.write_f32(z);
}

Plane Plane::read(ByteCursor& c) {
  return read_record(c, [&] {
    Plane p;
    p.normal = read_field("Plane", "normal", [&] { return Vector3::read(c); });
    p.d = read_field("Plane", "d", [&] { return c.read_f32(); });
    return p;
  });
}

void Plane::write(OutputBuffer& out) const {
  normal.write(out);
  out.write_f32(d);
}

Sphere Sphere::read(ByteCursor& c) {
  return read_record(c, [&] {
    Sphere s;
    s.center = read_field("Sphere", "center", [&] { return Vector3::read(c); });
    s.radius = read_field("Sphere", "radius", [&] { return c.read_f32(); });
    return s;
  });
}

void Sphere::write(OutputBuffer& out) const {
  center.write(out);
  out.write_f32(radius);
}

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
