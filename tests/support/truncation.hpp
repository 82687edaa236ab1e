// Every proper prefix of a valid stored record must fail to decode with the end-of-data error:
// the check that a decoder reads no byte past the end, whatever field the input stops in.
#pragma once

#include <cstddef>
#include <optional>

#include <gtest/gtest.h>
#include <tl/expected.hpp>

#include "velmora/common/binary.hpp"

namespace velmora_test {

using velmora_common::binary::BinaryError;
using velmora_common::binary::ByteCursor;
using velmora_common::binary::Bytes;

// decode(prefix) decodes one prefix and returns the error it failed with, or nothing when it
// decoded.
template <class Decode>
void expect_every_prefix_fails(const Bytes& stored, Decode decode) {
  for (std::size_t length = 0; length < stored.size(); ++length) {
    const Bytes prefix(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(length));
    const std::optional<BinaryError> error = decode(prefix);
    ASSERT_TRUE(error.has_value()) << "a " << length << "-byte prefix of " << stored.size() << " bytes decoded";
    ASSERT_TRUE(error->is_unexpected_end()) << "length " << length << ": " << error->message();
  }
}

// The error of a decoder that returns its result.
template <class T>
std::optional<BinaryError> failure_of(const tl::expected<T, BinaryError>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// A decoder from a cursor-level reader that throws; a failed read must leave the cursor where
// it began.
template <class Read>
auto cursor_decoder(Read read) {
  return [read](const Bytes& prefix) -> std::optional<BinaryError> {
    ByteCursor cursor(prefix);
    try {
      read(cursor);
      return std::nullopt;
    } catch (const BinaryError& e) {
      EXPECT_EQ(cursor.position(), 0u) << "a failed read moved the cursor";
      return e;
    }
  };
}

}  // namespace velmora_test
