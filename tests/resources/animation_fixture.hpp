// A small little-endian byte builder for hand-written animation and setup model fixtures, and a
// helper that runs a decoder expected to fail.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tl/expected.hpp>

#include "support/truncation.hpp"
#include "velmora/common/binary.hpp"

namespace velmora_test::animation {

using velmora_common::binary::BinaryError;
using velmora_common::binary::Bytes;

class Fixture {
 public:
  Fixture& u8(std::uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  Fixture& u16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v)).u8(static_cast<std::uint8_t>(v >> 8)); }
  Fixture& u32(std::uint32_t v) { return u16(static_cast<std::uint16_t>(v)).u16(static_cast<std::uint16_t>(v >> 16)); }
  Fixture& words(std::initializer_list<std::uint32_t> values) {
    for (std::uint32_t v : values) u32(v);
    return *this;
  }
  Fixture& bytes(std::initializer_list<std::uint8_t> values) {
    bytes_.insert(bytes_.end(), values);
    return *this;
  }
  Fixture& bytes(const Bytes& values) {
    bytes_.insert(bytes_.end(), values.begin(), values.end());
    return *this;
  }
  // A Frame (or any run of 32-bit fields) whose words are base, base + 1, ...: distinct and
  // easy to spot in a decoded record.
  Fixture& counting(std::uint32_t base, std::size_t word_count) {
    for (std::size_t i = 0; i < word_count; ++i) u32(base + static_cast<std::uint32_t>(i));
    return *this;
  }
  Fixture& frame(std::uint32_t base) { return counting(base, 7); }

  std::size_t size() const { return bytes_.size(); }
  Bytes build() const { return bytes_; }
  // The bytes without their last n: a fixture cut short inside its final field.
  Bytes cut(std::size_t n) const { return Bytes(bytes_.begin(), bytes_.end() - static_cast<std::ptrdiff_t>(n)); }

 private:
  Bytes bytes_;
};

inline std::uint32_t bits_of(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// What a failed decode is expected to report: the cause, the context lines innermost first and,
// for custom errors, the stream position.
struct ExpectedError {
  ExpectedError(std::string cause, std::vector<std::string> context = {}, std::int64_t position = -1)
      : cause(std::move(cause)), context(std::move(context)), position(position) {}

  std::string cause;
  std::vector<std::string> context;
  std::int64_t position;  // checked only when not negative
};

inline constexpr const char* kEndOfData = "failed to fill whole buffer";

template <class T>
void expect_error(const tl::expected<T, BinaryError>& result, const ExpectedError& expected) {
  ASSERT_FALSE(result.has_value()) << "decoding should have failed";
  const BinaryError& error = result.error();
  EXPECT_EQ(error.cause(), expected.cause);
  EXPECT_EQ(error.context(), expected.context);
  EXPECT_EQ(error.is_unexpected_end(), expected.cause == kEndOfData);
  if (expected.position >= 0) {
    EXPECT_EQ(error.position(), static_cast<std::uint64_t>(expected.position));
  }
}

using velmora_test::cursor_decoder;
using velmora_test::expect_every_prefix_fails;

}  // namespace velmora_test::animation
