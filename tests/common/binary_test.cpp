#include "velmora/common/binary.hpp"

#include <gtest/gtest.h>

#include "velmora/common/math.hpp"

namespace velmora_common::binary {
namespace {

TEST(ByteCursor, ReadsLittleEndianAndStopsAtTheEnd) {
  const Bytes data = {0x01, 0x02, 0x03, 0x04, 0x05};
  ByteCursor c(data);
  EXPECT_EQ(c.read_u16(), 0x0201);
  EXPECT_EQ(c.read_u8(), 0x03);
  try {
    c.read_u32();
    FAIL() << "read past the end";
  } catch (const BinaryError& e) {
    EXPECT_EQ(e.message(), "failed to fill whole buffer");
  }
  EXPECT_EQ(c.position(), 3u) << "a failed read must not move the cursor";
  EXPECT_EQ(c.read_u16(), 0x0504);
}

TEST(ByteCursor, ReservableNeverExceedsWhatTheInputHolds) {
  const Bytes data(10);
  ByteCursor c(data, 2);
  EXPECT_EQ(c.reservable(0xFFFFFFFFu, 4), 2u);
  EXPECT_EQ(c.reservable(1, 4), 1u);
  EXPECT_EQ(c.reservable(100, 0), 8u);
}

TEST(OutputBuffer, FillsGapsWithZerosAndOverwritesInside) {
  OutputBuffer out;
  out.seek(2);
  out.write_u16(0xBBAA);
  out.seek(0);
  out.write_u8(0x11);
  EXPECT_EQ(out.bytes(), (Bytes{0x11, 0x00, 0xAA, 0xBB}));
  EXPECT_EQ(out.position(), 1u);
}

TEST(BinaryError, RendersContextInnermostFirst) {
  const Bytes data(4);
  ByteCursor c(data);
  try {
    read_field("Frame", "origin", [&] { return math::Vector3::read(c); });
    FAIL();
  } catch (const BinaryError& e) {
    ASSERT_EQ(e.context().size(), 2u);
    EXPECT_EQ(e.context()[0], "While parsing field 'y' in Vector3");
    EXPECT_EQ(e.context()[1], "While parsing field 'origin' in Frame");
    EXPECT_EQ(e.message(),
              "failed to fill whole buffer; While parsing field 'y' in Vector3; "
              "While parsing field 'origin' in Frame");
  }
  EXPECT_EQ(c.position(), 0u);
}

TEST(DebugQuote, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(debug_quote("a\"b\\c\nd\te\x01"), "\"a\\\"b\\\\c\\nd\\te\\u{1}\"");
  EXPECT_EQ(debug_quote("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  EXPECT_EQ(debug_quote("\xFF"), "\"\\x{ff}\"");
}

}  // namespace
}  // namespace velmora_common::binary
