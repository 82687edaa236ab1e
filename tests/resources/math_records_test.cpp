// The float records every resource is built from: layout, bit-exact round trips, and where a
// short read leaves the cursor and what it reports.
#include <bit>
#include <cstring>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "resources/byte_builder.hpp"
#include "velmora/common/math.hpp"
#include "velmora/dat/resources/frame.hpp"

namespace {

using namespace velmora_common::math;
using velmora_common::binary::BinaryError;
using velmora_common::binary::ByteCursor;
using velmora_common::binary::Bytes;
using velmora_common::binary::OutputBuffer;
using velmora_dat::graphics::Frame;
using velmora_test::ByteBuilder;

// Copies the float's object representation into an integer so comparisons see the exact bits,
// including NaN payloads and the sign of zero, which float equality cannot tell apart.
std::uint32_t bits_of(float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

template <class Record>
Bytes write_record(const Record& record) {
  OutputBuffer out;
  record.write(out);
  return out.bytes();
}

TEST(MathRecords, QuaternionScalarPartComesFirst) {
  // Stored order is w, x, y, z: the first float lands in w, and the record spans four floats, 16
  // bytes.
  const Bytes data = ByteBuilder().floats({0x3F800000, 0, 0, 0}).bytes();
  ByteCursor c(data);
  const Quaternion q = Quaternion::read(c);
  EXPECT_EQ(bits_of(q.w), 0x3F800000u);
  EXPECT_EQ(bits_of(q.x), 0u);
  EXPECT_EQ(c.position(), 16u);
}

TEST(MathRecords, FrameIsOriginThenOrientationAndWritesBackExactly) {
  // Seven floats: three for the origin, then four for the orientation in w-first order, 12 + 16 =
  // 28 bytes. The orientation includes a NaN with payload and negative zero, so the write-back
  // comparison is bit-exact.
  const Bytes data = ByteBuilder().floats({0x3F800000, 0x40000000, 0x40400000, 0x3F000000, 0xBF000000, 0x7FC00001,
                                           0x80000000}).bytes();
  ByteCursor c(data);
  const Frame frame = Frame::read(c);
  EXPECT_EQ(bits_of(frame.origin.x), 0x3F800000u);
  EXPECT_EQ(bits_of(frame.origin.z), 0x40400000u);
  EXPECT_EQ(bits_of(frame.orientation.w), 0x3F000000u);
  EXPECT_EQ(bits_of(frame.orientation.z), 0x80000000u);
  EXPECT_EQ(c.position(), 28u);
  EXPECT_EQ(write_record(frame), data);
}

TEST(MathRecords, SpecialFloatsKeepTheirBitPatterns) {
  // Quiet NaN with payload, signalling NaN, negative zero, smallest and largest subnormal,
  // negative infinity: none may be converted or canonicalised on the way through.
  const Bytes data =
      ByteBuilder().floats({0x7FC12345, 0x7F800001, 0x80000000, 0x00000001, 0x807FFFFF, 0xFF800000}).bytes();
  ByteCursor c(data);
  const Vector3 a = Vector3::read(c);
  const Vector3 b = Vector3::read(c);
  EXPECT_EQ(bits_of(a.x), 0x7FC12345u);
  EXPECT_EQ(bits_of(a.y), 0x7F800001u);
  EXPECT_EQ(bits_of(b.x), 0x00000001u);
  OutputBuffer out;
  a.write(out);
  b.write(out);
  EXPECT_EQ(out.bytes(), data);
  ByteCursor again(data);
  const Vector3 a_again = Vector3::read(again);
  EXPECT_EQ(a, a_again) << "records compare by bits, so NaNs with one payload are equal";
  // Changing only the NaN payload of x must make the records differ; plain float comparison could
  // not show this, because a NaN never equals any value.
  Vector3 other_payload = a_again;
  other_payload.x = std::bit_cast<float>(0x7FC12346u);
  EXPECT_NE(a, other_payload);
  EXPECT_FALSE(a == b);
}

// One failure case: the record to read, how many zero bytes follow the three-byte lead-in, and the
// expected context chain, innermost field first.
struct ShortReadCase {
  const char* record;
  std::size_t available;
  std::vector<std::string> context;
};

// Maps a record name to its reader so cases can be listed as data. An unknown name makes map::at
// throw std::out_of_range, which the BinaryError handler does not catch.
void read_named(const std::string& record, ByteCursor& c) {
  static const std::map<std::string, std::function<void(ByteCursor&)>> readers = {
      {"Vector3", [](ByteCursor& c) { Vector3::read(c); }},
      {"Quaternion", [](ByteCursor& c) { Quaternion::read(c); }},
      {"Plane", [](ByteCursor& c) { Plane::read(c); }},
      {"Sphere", [](ByteCursor& c) { Sphere::read(c); }},
      {"Frame", [](ByteCursor& c) { Frame::read(c); }},
  };
  readers.at(record)(c);
}

TEST(MathRecords, ShortReadNamesTheFieldAndRestoresThePosition) {
  // Plane is a Vector3 normal then d, and Sphere a Vector3 center then radius. Five bytes break
  // the normal's y (bytes 4-7), and 12 reach d with nothing left. For Frame, 11 cuts the origin's
  // z, 12 leaves the orientation's w empty, and 27 cuts its last float, z (bytes 24-27).
  const std::vector<ShortReadCase> cases = {
      {"Vector3", 0, {"While parsing field 'x' in Vector3"}},
      {"Vector3", 11, {"While parsing field 'z' in Vector3"}},
      {"Quaternion", 3, {"While parsing field 'w' in Quaternion"}},
      {"Quaternion", 15, {"While parsing field 'z' in Quaternion"}},
      {"Plane", 5, {"While parsing field 'y' in Vector3", "While parsing field 'normal' in Plane"}},
      {"Plane", 12, {"While parsing field 'd' in Plane"}},
      {"Sphere", 4, {"While parsing field 'y' in Vector3", "While parsing field 'center' in Sphere"}},
      {"Sphere", 12, {"While parsing field 'radius' in Sphere"}},
      {"Frame", 11, {"While parsing field 'z' in Vector3", "While parsing field 'origin' in Frame"}},
      {"Frame", 12, {"While parsing field 'w' in Quaternion", "While parsing field 'orientation' in Frame"}},
      {"Frame", 27, {"While parsing field 'z' in Quaternion", "While parsing field 'orientation' in Frame"}},
  };
  for (const ShortReadCase& tc : cases) {
    SCOPED_TRACE(std::string(tc.record) + " from " + std::to_string(tc.available) + " bytes");
    // Three bytes before the record: the cursor must go back to the record, not to the start.
    const Bytes data = ByteBuilder().raw({0xAA, 0xBB, 0xCC}).zeros(tc.available).bytes();
    ByteCursor c(data, 3);
    try {
      read_named(tc.record, c);
      ADD_FAILURE() << "read succeeded";
    } catch (const BinaryError& e) {
      velmora_test::expect_end_of_data(e, tc.context);
    }
    EXPECT_EQ(c.position(), 3u);
  }
}

}  // namespace
