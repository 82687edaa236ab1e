/*
 * Formats values in a Rust-like debug style: numbers in decimal, quoted text, Name(a, b) tuples
 * and Name { x: 1 } structs.
 */
#include "velmora/common/error_variant.hpp"

#include <fmt/format.h>

#include "velmora/common/binary.hpp"

namespace velmora_common {

std::string debug_value(std::uint64_t number) { return fmt::format("{}", number); }

std::string debug_value(std::string_view text) { return binary::debug_quote(text); }

std::string debug_tuple(std::string_view name, std::initializer_list<std::string> fields) {
  return fmt::format("{}({})", name, fmt::join(fields, ", "));
}

std::string debug_struct(std::string_view name, std::initializer_list<DebugField> fields) {
  std::string out = fmt::format("{} {{ ", name);
  // The separator starts empty, so only the fields after the first get ", ".
  const char* separator = "";
  for (const DebugField& field : fields) {
    out += fmt::format("{}{}: {}", separator, field.name, field.value);
    separator = ", ";
  }
  return out + " }";
}

}  // namespace velmora_common
