/*
 * Checks that ResourceNamespace::new_ turns a label into a fixed 32-byte array padded with zeros,
 * or fails with DatError::InvalidNamespace. It also checks that equality, ordering and hashing all
 * follow those bytes.
 */
#include "velmora/dat/namespace.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

namespace velmora_dat {
namespace {

using namespace std::string_literals;

TEST(ResourceNamespace, HoldsTheLabelZeroPadded) {
  const auto ns = ResourceNamespace::new_("eor/portal");
  ASSERT_TRUE(ns.has_value());
  // The label's ten characters go in without a terminator, and the 22 bytes after them stay zero.
  std::array<std::uint8_t, 32> expected{};
  std::copy_n("eor/portal", 10, expected.begin());
  EXPECT_EQ(ns->bytes(), expected);
  EXPECT_EQ(ns->label(), "eor/portal");
}

TEST(ResourceNamespace, AcceptsAnyNonZeroBytesUpTo32) {
  // Any nonzero byte is accepted, including non-ASCII. A label of exactly 32 bytes fills the array
  // with no padding.
  for (const std::string& label : {"x"s, std::string(32, 'a'), "Mixed Case/with spaces"s, "\xff\x01"s}) {
    const auto ns = ResourceNamespace::new_(label);
    ASSERT_TRUE(ns.has_value()) << label;
    EXPECT_EQ(ns->label(), label);
  }
}

TEST(ResourceNamespace, RejectsWithTheReasonInOrder) {
  struct Case {
    std::string label;
    std::string message;
  };
  // The empty check comes first, then length, then NUL. Each message quotes the label as given,
  // embedded NUL included.
  const Case cases[] = {
      {"", "Invalid namespace: namespace label cannot be empty"},
      {std::string(33, 'a'), "Invalid namespace: namespace label '" + std::string(33, 'a') + "' exceeds 32 bytes"},
      // Length is checked before the zero byte.
      {std::string(32, 'a') + "\0"s, "Invalid namespace: namespace label '" + std::string(32, 'a') + "\0' exceeds 32 bytes"s},
      {"eor\0cell"s, "Invalid namespace: namespace label 'eor\0cell' contains a NUL byte"s},
  };
  for (const auto& c : cases) {
    const auto ns = ResourceNamespace::new_(c.label);
    ASSERT_FALSE(ns.has_value()) << c.label;
    EXPECT_TRUE(ns.error().is<DatError::InvalidNamespace>());
    EXPECT_EQ(ns.error().message(), c.message);
  }
}

// "eor" is smaller because at index 3 its padding 0 meets '/' (0x2F) in "eor/cell".
TEST(ResourceNamespace, ComparesAndHashesByItsBytes) {
  const auto a = *ResourceNamespace::new_("eor/cell");
  const auto b = *ResourceNamespace::new_("eor/portal");
  EXPECT_EQ(a, *ResourceNamespace::new_("eor/cell"));
  EXPECT_NE(a, *ResourceNamespace::new_("EOR/cell"));
  EXPECT_LT(a, b);
  EXPECT_LT(*ResourceNamespace::new_("eor"), a) << "zero padding sorts before any byte";
  // The second "eor/cell" equals the first, so the set keeps two elements.
  std::unordered_set<ResourceNamespace, ResourceNamespaceHash> set = {a, b, *ResourceNamespace::new_("eor/cell")};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace velmora_dat
