#include "velmora/cli/codes.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>

namespace velmora_cli {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::uint32_t> parse_u32(std::string_view text, int base) {
  std::uint32_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value, base);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

bool has_hex_prefix(std::string_view text) { return text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'); }

std::optional<std::uint32_t> parse_id(std::string_view text) {
  if (has_hex_prefix(text)) text.remove_prefix(2);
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
  for (const velmora_dat::KnownFileType& type : velmora_dat::known_file_types())
    if (!type.name.empty() && iequals(type.name, text)) return type.code;
  return std::nullopt;
}

}  // namespace velmora_cli
