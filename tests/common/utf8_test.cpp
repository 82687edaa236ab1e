#include "velmora/common/utf8.hpp"

#include <gtest/gtest.h>

namespace velmora_common::utf8 {
namespace {

// One verdict for everyone: the converter's argument check, debug quoting and the inspector's
// display form all stop at the same byte.
TEST(Utf8, ValidPrefixEndsAtTheFirstByteOfAnInvalidSequence) {
  struct Case {
    std::string_view text;
    std::size_t valid;
  };
  const Case cases[] = {
      {"", 0},
      {"eor/portal", 10},
      {"caf\xC3\xA9 \xE2\x9C\xA8 \xF0\x9F\x8E\xA8", 14},
      {"a\xC0\xAF", 1},              // overlong '/'
      {"a\xE0\x80\x80", 1},          // overlong NUL
      {"ab\xED\xA0\x80", 2},         // surrogate
      {"\xF4\x90\x80\x80", 0},       // past U+10FFFF
      {"abc\xC3", 3},                // cut short
      {"\xFF", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(valid_prefix_length(c.text), c.valid) << testing::PrintToString(std::string(c.text));
    EXPECT_EQ(is_valid(c.text), c.valid == c.text.size());
  }
}

}  // namespace
}  // namespace velmora_common::utf8
