/*
 * Checks UTF-8 with utf8cpp: find_invalid marks where the valid prefix ends, and text is valid
 * only when that prefix is all of it.
 */
#include "velmora/common/utf8.hpp"

#include <utf8cpp/utf8.h>

namespace velmora_common::utf8 {

std::size_t valid_prefix_length(std::string_view text) {
  return static_cast<std::size_t>(::utf8::find_invalid(text.begin(), text.end()) - text.begin());
}

bool is_valid(std::string_view text) { return valid_prefix_length(text) == text.size(); }

}  // namespace velmora_common::utf8
