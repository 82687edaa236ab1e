// Builds little-endian byte fixtures in code, and checks parse errors against exact text.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velmora/common/binary.hpp"

namespace velmora_test {

using velmora_common::binary::BinaryError;
using velmora_common::binary::Bytes;

class ByteBuilder {
 public:
  ByteBuilder& u8(std::uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  ByteBuilder& u16(std::uint16_t v) { return little_endian(v, 2); }
  ByteBuilder& u32(std::uint32_t v) { return little_endian(v, 4); }
  ByteBuilder& raw(std::initializer_list<std::uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes);
    return *this;
  }
  ByteBuilder& append(const Bytes& bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  ByteBuilder& zeros(std::size_t n) {
    bytes_.insert(bytes_.end(), n, 0);
    return *this;
  }
  // A Vector3, Plane or Sphere whose components are the given bit patterns.
  ByteBuilder& floats(std::initializer_list<std::uint32_t> bits) {
    for (std::uint32_t b : bits) u32(b);
    return *this;
  }

  std::size_t size() const { return bytes_.size(); }
  const Bytes& bytes() const { return bytes_; }

 private:
  ByteBuilder& little_endian(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes bytes_;
};

// The first n bytes of data.
inline Bytes prefix(const Bytes& data, std::size_t n) { return Bytes(data.begin(), data.begin() + n); }

// An unexpected-end error with exactly these context lines, innermost first.
inline void expect_end_of_data(const BinaryError& e, const std::vector<std::string>& context) {
  EXPECT_TRUE(e.is_unexpected_end()) << e.message();
  EXPECT_EQ(e.cause(), "failed to fill whole buffer");
  EXPECT_EQ(e.context(), context);
}

}  // namespace velmora_test
