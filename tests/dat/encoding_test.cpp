/*
 * Checks three codecs: the variable-length u32 form, which uses 1, 2 or 4 bytes; the smart vec, a
 * count in that form followed by 4-byte values; and decompress_lrs, which expands a size-prefixed
 * token stream. Reads go through ByteCursor and writes through OutputBuffer. The tests also check
 * that a failing read leaves the cursor where it was, and that a failing write appends nothing.
 */
#include "velmora/dat/encoding.hpp"

#include <gtest/gtest.h>

namespace velmora_dat::utils {
namespace {

using velmora_common::binary::BinaryError;

struct CompressedCase {
  std::uint32_t value;
  Bytes encoded;
};

TEST(CompressedU32, WritesTheShortestFormAndReadsItBack) {
  // Below 0x80 a value takes 1 byte. Up to 0x3FFF it takes 2 bytes, with the top bit set, so
  // 0x1234 becomes 0x92 0x34. Up to 0x3FFFFFFF it takes 4 bytes, with the top two bits set.
  const CompressedCase cases[] = {
      {0, {0x00}},
      {0x7F, {0x7F}},
      {0x80, {0x80, 0x80}},
      {0x1234, {0x92, 0x34}},
      {0x3FFF, {0xBF, 0xFF}},
      {0x4000, {0xC0, 0x00, 0x00, 0x40}},
      {0x12345678, {0xD2, 0x34, 0x78, 0x56}},  // upper half big-endian, lower half little-endian
      {0x3FFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    OutputBuffer out;
    write_compressed_u32(out, c.value);
    EXPECT_EQ(out.bytes(), c.encoded) << std::hex << c.value;
    ByteCursor cursor(c.encoded);
    EXPECT_EQ(read_compressed_u32(cursor), c.value);
    EXPECT_TRUE(cursor.at_end());
  }
}

TEST(CompressedU32, AcceptsLongerFormsThanNeeded) {
  // The length is chosen by the first byte's top bits, not by the value, so padded forms of 5
  // still decode.
  const Bytes two = {0x80, 0x05};
  ByteCursor c2(two);
  EXPECT_EQ(read_compressed_u32(c2), 5u);
  const Bytes four = {0xC0, 0x00, 0x05, 0x00};
  ByteCursor c4(four);
  EXPECT_EQ(read_compressed_u32(c4), 5u);
}

TEST(CompressedU32, TruncatedInputFailsWithoutMovingTheCursor) {
  // 0x80 announces two bytes and 0xC0 announces four. Each input stops short of that, and the
  // cursor must not move on failure.
  for (const Bytes& data : {Bytes{}, Bytes{0x80}, Bytes{0xC0}, Bytes{0xC0, 0x01}, Bytes{0xC0, 0x01, 0x02}}) {
    ByteCursor cursor(data);
    try {
      read_compressed_u32(cursor);
      ADD_FAILURE() << "read " << data.size() << " bytes";
    } catch (const BinaryError& e) {
      EXPECT_EQ(e.message(), "failed to fill whole buffer");
    }
    EXPECT_EQ(cursor.position(), 0u);
  }
}

TEST(CompressedU32, ValuesOf30BitsOrMoreAreRefusedAndNothingIsWritten) {
  for (std::uint32_t value : {0x40000000u, 0xFFFFFFFFu}) {
    OutputBuffer out;
    out.write_u16(0xAAAA);
    try {
      write_compressed_u32(out, value);
      ADD_FAILURE() << "wrote " << value;
    } catch (const BinaryError& e) {
      EXPECT_EQ(e.cause(), "u32 value too large for compressed format (>30 bits)");
      // The error reports the output position where writing would have begun, after the 2-byte
      // prefix.
      EXPECT_EQ(e.position(), 2u);
    }
    EXPECT_EQ(out.bytes().size(), 2u);
    EXPECT_EQ(out.position(), 2u);
  }
}

TEST(SmartVec, ReadsCountedValuesAndRoundTrips) {
  // The count 0x02 uses the 1-byte form. Two 4-byte values follow, so the trailing 0x99 is left
  // unread at position 9.
  const Bytes data = {0x02, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x99};
  ByteCursor cursor(data);
  EXPECT_EQ(read_smart_vec(cursor), (std::vector<std::uint32_t>{1, 0xFFFFFFFF}));
  EXPECT_EQ(cursor.position(), 9u);

  const std::vector<std::uint32_t> values(200, 0xDEADBEEF);
  OutputBuffer out;
  write_smart_vec(out, values);
  // 200 is at least 0x80, so the count needs the 2-byte form.
  EXPECT_EQ(out.bytes().size(), 2 + 4 * values.size()) << "a count of 200 takes the 2-byte form";
  ByteCursor back(out.bytes());
  EXPECT_EQ(read_smart_vec(back), values);

  OutputBuffer empty;
  write_smart_vec(empty, {});
  EXPECT_EQ(empty.bytes(), Bytes{0x00});
}

TEST(SmartVec, ShortInputFailsEvenWithAHugeCount) {
  const Bytes five_bytes = {0x02, 1, 2, 3, 4, 5};
  // The 4-byte form with every bit set decodes to 0x3FFFFFFF.
  const Bytes huge_count = {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4};  // 2^30 - 1 values announced
  for (const Bytes& data : {five_bytes, huge_count}) {
    ByteCursor cursor(data);
    EXPECT_THROW(read_smart_vec(cursor), BinaryError);
    EXPECT_EQ(cursor.position(), 0u);
  }
}

// Builds an input as a 4-byte declared output size followed by the raw token bytes.
Bytes lrs(std::uint32_t declared, const Bytes& tokens) {
  OutputBuffer out;
  out.write_u32(declared);
  out.write_bytes(tokens);
  return std::move(out).take();
}

struct LrsCase {
  const char* name;
  Bytes input;
  Bytes expected;
};

TEST(DecompressLrs, FollowsTheTokenStream) {
  // The flag bits are read high bit first: 0x00 gives eight literals, 0x40 a literal then a
  // back-reference, and 0x80 a back-reference first. Each back-reference takes two bytes, and the
  // output stops at the declared size, at a distance of 0, or where input runs out.
  const LrsCase cases[] = {
      {"shorter than the size prefix is returned as is", {0x01, 0x02, 0x03}, {0x01, 0x02, 0x03}},
      {"declared size 0", lrs(0, {0x00, 0x61}), {}},
      {"literals", lrs(3, {0x00, 0x61, 0x62, 0x63}), {0x61, 0x62, 0x63}},
      {"overlapping back-reference", lrs(6, {0x20, 0x61, 0x62, 0x02, 0x02}), {0x61, 0x62, 0x61, 0x62, 0x61, 0x62}},
      {"stops at the declared size inside a copy", lrs(5, {0x20, 0x61, 0x62, 0x02, 0x02}), {0x61, 0x62, 0x61, 0x62, 0x61}},
      {"stops at the declared size on a literal", lrs(2, {0x00, 0x61, 0x62, 0x63}), {0x61, 0x62}},
      {"distance 0 ends the stream", lrs(9, {0x40, 0x61, 0x00, 0x00, 0x62}), {0x61}},
      {"distance beyond the output copies from the start", lrs(4, {0x20, 0x61, 0x62, 0xFF, 0x01}),
       {0x61, 0x62, 0x61, 0x61}},
      {"12-bit distance takes the high nibble of b1", lrs(3, {0x20, 0x61, 0x62, 0x00, 0x10}), {0x61, 0x62, 0x61}},
      {"back-reference into empty output stops", lrs(4, {0x80, 0x01, 0x00, 0x61}), {}},
      {"back-reference cut short by the input stops", lrs(4, {0x40, 0x61, 0x01}), {0x61}},
      {"literal with no byte left stops", lrs(4, {0x00, 0x61}), {0x61}},
      {"a new flag byte after eight tokens", lrs(10, {0x00, 1, 2, 3, 4, 5, 6, 7, 8, 0x40, 9, 0x01, 0x00}),
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 9}},
      {"no tokens", lrs(5, {}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(decompress_lrs(c.input), c.expected) << c.name;
}

TEST(DecompressLrs, LongestReferenceCopiesSeventeenBytes) {
  const Bytes out = decompress_lrs(lrs(100, {0x40, 0x7A, 0x01, 0x0F}));
  // The back-reference's low nibble 0x0F copies 17 bytes, so one literal plus 17 copies gives 18
  // bytes.
  EXPECT_EQ(out, Bytes(18, 0x7A));
}

TEST(DecompressLrs, AHugeDeclaredSizeDoesNotReserveIt) {
  const Bytes out = decompress_lrs(lrs(0xFFFFFFFF, {0x40, 0x61, 0x01, 0x0F}));
  EXPECT_EQ(out, Bytes(18, 0x61));
  // A capacity below 1024 shows that output space grows only with the bytes actually produced.
  EXPECT_LT(out.capacity(), 1024u);
}

}  // namespace
}  // namespace velmora_dat::utils
