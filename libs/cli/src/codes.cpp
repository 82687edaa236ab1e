/*
 * Parses and formats the numbers the programs take and show: unsigned 32-bit integers in bases up
 * to 16, ids of up to eight hex digits with an optional 0x, and file types given as hex, decimal
 * or a known name.
 */
#include "velmora/cli/codes.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include <fmt/format.h>

namespace velmora_cli {

namespace {

// Compares byte by byte, ignoring ASCII case; the lengths must match first, so a prefix never
// matches.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The value of a digit character in bases up to 16, or -1.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::uint32_t> parse_u32_or_reason(std::string_view text, int base, bool allow_plus) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  if (allow_plus && text.front() == '+') text.remove_prefix(1);
  // A lone "+" has no digits left after its removal and fails here.
  if (text.empty()) return fail("invalid digit found in string");
  std::uint64_t value = 0;
  for (char c : text) {
    const int digit = digit_value(c);
    if (digit < 0 || digit >= base) return fail("invalid digit found in string");
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    // Checked after every digit, so the value is below 2^32 before the next multiply by at most 16
    // and the 64-bit accumulator cannot overflow: "FFFFFFFF" passes, "100000000" fails on its
    // ninth digit.
    if (value > 0xFFFFFFFFull) return fail("number too large to fit in target type");
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> parse_u32(std::string_view text, int base) {
  auto value = parse_u32_or_reason(text, base);
  return value ? std::optional<std::uint32_t>(*value) : std::nullopt;
}

std::string format_id(std::uint32_t id) { return fmt::format("0x{:08X}", id); }

bool has_hex_prefix(std::string_view text) { return text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'); }

std::optional<std::uint32_t> parse_id(std::string_view text) {
  if (has_hex_prefix(text)) text.remove_prefix(2);
  // Digits are counted after the prefix, so "0x000000001" is refused for its nine digits although
  // its value fits.
  if (text.size() > 8) return std::nullopt;
  return parse_u32(text, 16);
}

std::string file_type_label(std::uint32_t code) {
  const std::string_view name = file_type_name(code);
  return name.empty() ? std::to_string(code) : std::string(name);
}

std::optional<std::uint32_t> parse_file_type(std::string_view text) {
  if (has_hex_prefix(text)) return parse_u32(text.substr(2), 16);
  if (auto code = parse_u32(text, 10)) return code;
  // Numbers are tried first, so a name is matched only when the text is not a number; rows without
  // a name are skipped.
  for (const velmora_dat::FileTypeRow& type : velmora_dat::known_file_types())
    if (!type.name.empty() && iequals(type.name, text)) return type.code;
  return std::nullopt;
}

}  // namespace velmora_cli
