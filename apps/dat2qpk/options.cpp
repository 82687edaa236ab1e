#include "options.hpp"

#include <array>

#include <fmt/format.h>

#include "velmora/common/binary.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora_tools::dat2qpk {

namespace {

struct ProfileNames {
  ArchiveProfile profile;
  std::string_view display;
  std::string_view cli;
};

constexpr std::array<ProfileNames, 4> kProfiles = {{
    {ArchiveProfile::Pruned, "Pruned", "pruned"},
    {ArchiveProfile::Full, "Full", "full"},
    {ArchiveProfile::Micro, "Micro", "micro"},
    {ArchiveProfile::Boot, "Boot", "boot"},
}};

const ProfileNames& names_of(ArchiveProfile profile) { return kProfiles[static_cast<std::size_t>(profile)]; }

// The digit value of a hex character, or -1.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Digits are taken left to right and the first problem met is the one reported, so a value
// that overflows before a bad digit reports the overflow.
tl::expected<std::uint32_t, std::string_view> parse_hex_u32(std::string_view digits) {
  if (digits.empty()) return tl::unexpected(std::string_view("cannot parse integer from empty string"));
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return tl::unexpected(std::string_view("invalid digit found in string"));
  std::uint64_t value = 0;
  for (char c : digits) {
    const int digit = hex_digit(c);
    if (digit < 0) return tl::unexpected(std::string_view("invalid digit found in string"));
    value = value * 16 + static_cast<std::uint64_t>(digit);
    if (value > 0xFFFFFFFFull) return tl::unexpected(std::string_view("number too large to fit in target type"));
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::string_view profile_display_name(ArchiveProfile profile) { return names_of(profile).display; }
std::string_view profile_cli_value(ArchiveProfile profile) { return names_of(profile).cli; }

std::optional<ArchiveProfile> profile_from_cli_value(std::string_view value) {
  for (const ProfileNames& names : kProfiles)
    if (names.cli == value) return names.profile;
  return std::nullopt;
}

InputArg InputArg::parse(std::string_view text) {
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0 || eq + 1 == text.size()) return InputArg{std::nullopt, std::string(text)};
  return InputArg{std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))};
}

DatInputSpec DatInputSpec::from(InputArg arg) {
  return DatInputSpec{std::filesystem::path(std::move(arg.path)), std::move(arg.namespace_)};
}

tl::expected<std::uint32_t, std::string> parse_boot_landblock(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with("0x") || digits.starts_with("0X")) digits.remove_prefix(2);
  auto value = parse_hex_u32(digits);
  if (!value)
    return tl::unexpected(
        fmt::format("invalid hex u32 {}: {}", velmora_common::binary::debug_quote(text), value.error()));
  return *value;
}

bool is_valid_utf8(std::string_view text) { return velmora_common::utf8::is_valid(text); }

}  // namespace velmora_tools::dat2qpk
