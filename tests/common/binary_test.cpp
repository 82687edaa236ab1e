/*
 * Tests the binary helpers through their observable results. ByteCursor reads little-endian
 * values, a failed read leaves its position unchanged, and reservable caps an element count by the
 * bytes left. OutputBuffer pads gaps with zeros when it seeks past its end and overwrites in place
 * when it seeks inside. RecordReader wraps field reads so that an error carries one context line
 * per enclosing field, innermost first, and rewinds the cursor to the record's start. debug_quote
 * escapes quotes, backslashes and controls and writes each invalid byte as hex.
 */
#include "velmora/common/binary.hpp"

#include <gtest/gtest.h>

#include "velmora/common/math.hpp"

namespace velmora_common::binary {
namespace {

TEST(ByteCursor, ReadsLittleEndianAndStopsAtTheEnd) {
  const Bytes data = {0x01, 0x02, 0x03, 0x04, 0x05};
  ByteCursor c(data);
  // 0x01 then 0x02 give 0x0201; after 0x03 only two bytes remain, so the four-byte read throws and
  // the position stays 3.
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
  // Ten bytes from position 2 leave 8: elements of size 4 fit 2, a request for 1 stays 1, and size
  // 0 gives the 8 remaining bytes.
  EXPECT_EQ(c.reservable(0xFFFFFFFFu, 4), 2u);
  EXPECT_EQ(c.reservable(1, 4), 1u);
  EXPECT_EQ(c.reservable(100, 0), 8u);
}

TEST(OutputBuffer, FillsGapsWithZerosAndOverwritesInside) {
  OutputBuffer out;
  // Seeking to 2 on an empty buffer pads bytes 0 and 1 with zeros before 0xAA 0xBB; writing at 0
  // then overwrites byte 0, and the length stays 4.
  out.seek(2);
  out.write_u16(0xBBAA);
  out.seek(0);
  out.write_u8(0x11);
  EXPECT_EQ(out.bytes(), (Bytes{0x11, 0x00, 0xAA, 0xBB}));
  EXPECT_EQ(out.position(), 1u);
}

TEST(OutputBuffer, ReadingTheBytesMidwayChangesNothingForLaterWrites) {
  OutputBuffer out;
  Bytes expected;
  for (std::uint32_t i = 0; i < 1000; ++i) {
    out.write_u32(i * 2654435761u);
    for (int b = 0; b < 4; ++b) expected.push_back(static_cast<std::uint8_t>((i * 2654435761u) >> (8 * b)));
    if (i % 97 == 0) {
      ASSERT_EQ(out.bytes(), expected) << i;  // trims the storage; writing goes on after it
    }
  }
  out.seek(1);
  out.write_u8(0xEE);
  expected[1] = 0xEE;
  EXPECT_EQ(out.bytes(), expected) << "overwriting inside keeps the length";
  // The empty write at size + 3 still extends the buffer by three zero bytes.
  out.seek(expected.size() + 3);
  out.write_bytes({});
  expected.resize(expected.size() + 3, 0);
  EXPECT_EQ(out.bytes(), expected) << "an empty write past the end still fills the gap";
  EXPECT_EQ(std::move(out).take(), expected);
}

// A record of a u16 tag and a nested Vector3, as a resource reader would declare it.
struct Tagged {
  std::uint16_t tag = 0;
  math::Vector3 vector;

  static Tagged read(ByteCursor& c) {
    RecordReader r(c, "Tagged");
    Tagged t;
    t.tag = r.u16("tag");
    t.vector = r.record<math::Vector3>("vector");
    return t;
  }
};

TEST(RecordReader, NamesTheFailingFieldInnermostFirstAndRewindsToTheRecordStart) {
  // One byte before the record, then the tag and a vector cut short inside its y.
  const Bytes data = {0xEE, 0x34, 0x12, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00};
  ByteCursor c(data, 1);
  try {
    Tagged::read(c);
    FAIL() << "read past the end";
  } catch (const BinaryError& e) {
    EXPECT_TRUE(e.is_unexpected_end());
    EXPECT_EQ(e.context(), (std::vector<std::string>{"While parsing field 'y' in Vector3",
                                                     "While parsing field 'vector' in Tagged"}));
    EXPECT_EQ(e.message(),
              "failed to fill whole buffer; While parsing field 'y' in Vector3; "
              "While parsing field 'vector' in Tagged");
  }
  EXPECT_EQ(c.position(), 1u) << "a failed record leaves the cursor at its first byte";

  Bytes whole = data;
  // Six more zero bytes complete y and z, so the read ends exactly at the end of the data.
  whole.resize(data.size() + 6);
  ByteCursor complete(whole, 1);
  const Tagged t = Tagged::read(complete);
  EXPECT_EQ(t.tag, 0x1234);
  EXPECT_EQ(t.vector, (math::Vector3{1.0f, 0.0f, 0.0f}));
  EXPECT_EQ(complete.position(), whole.size());
}

TEST(DebugQuote, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(debug_quote("a\"b\\c\nd\te\x01"), "\"a\\\"b\\\\c\\nd\\te\\u{1}\"");
  EXPECT_EQ(debug_quote("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  EXPECT_EQ(debug_quote("\xFF"), "\"\\x{ff}\"");
  EXPECT_EQ(debug_quote("\xC0\xAF"), "\"\\x{c0}\\x{af}\"");  // an overlong '/' is no character
}

}  // namespace
}  // namespace velmora_common::binary
