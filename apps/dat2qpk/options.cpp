/*
 * Keeps the table of archive profiles, each row tying an ArchiveProfile to its command-line value,
 * display name, help text, manifest factory and stripping flag. Lookups by profile index the table
 * directly, so a compile-time check keeps rows in enum order. Also parses positional inputs and
 * the boot landblock.
 */
#include "options.hpp"

#include <array>

#include <fmt/format.h>

#include "velmora/cli/codes.hpp"
#include "velmora/common/binary.hpp"
#include "velmora/common/utf8.hpp"
#include "velmora/common/utf8_path.hpp"

namespace velmora_tools::dat2qpk {

namespace {

using velmora_dat::manifest::StripperManifest;

// Every factory takes the boot landblock so all rows share one function-pointer type; only
// boot_manifest uses it.
std::optional<StripperManifest> no_manifest(std::uint32_t) { return std::nullopt; }
std::optional<StripperManifest> logic_only_manifest(std::uint32_t) { return StripperManifest::logic_only(); }
std::optional<StripperManifest> micro_manifest(std::uint32_t) { return StripperManifest::micro(); }
std::optional<StripperManifest> boot_manifest(std::uint32_t landblock) { return StripperManifest::boot(landblock); }

// Row i must hold the profile whose enum value is i, for example Micro (2) at kProfiles[2].
constexpr std::array<ProfileRow, 4> kProfiles = {{
    {ArchiveProfile::Pruned, "pruned", "Pruned",
     "the logic-only selection, rendering data stripped from graphics objects, setup models and indoor cells", "",
     logic_only_manifest, true},
    {ArchiveProfile::Full, "full", "Full", "every entry, byte for byte as stored", "", no_manifest, false},
    {ArchiveProfile::Micro, "micro", "Micro", "a small fixed set of eor/portal entries, stripped likewise", "",
     micro_manifest, true},
    {ArchiveProfile::Boot, "boot", "Boot",
     "the micro set plus the landblock records of the 3 x 3 landblocks centred on --boot-landblock",
     "Phase 5.0 obj 8 — bootstrap pack for the browser's manifest-mode resource source. See "
     "`StripperManifest::boot` for inclusion rules",
     boot_manifest, true},
}};

// Evaluated at compile time, so reordering the rows or the enum fails the build.
constexpr bool rows_in_enum_order() {
  for (std::size_t i = 0; i < kProfiles.size(); ++i)
    if (static_cast<std::size_t>(kProfiles[i].profile) != i) return false;
  return true;
}
static_assert(rows_in_enum_order(), "profile_row() indexes the table by the enum's value");

}  // namespace

std::span<const ProfileRow> profile_rows() { return kProfiles; }
const ProfileRow& profile_row(ArchiveProfile profile) { return kProfiles[static_cast<std::size_t>(profile)]; }
std::string_view profile_display_name(ArchiveProfile profile) { return profile_row(profile).display_name; }

// Exact, case-sensitive match on cli_value: "pruned" finds Pruned, "Pruned" finds nothing.
std::optional<ArchiveProfile> profile_from_cli_value(std::string_view value) {
  for (const ProfileRow& row : kProfiles)
    if (row.cli_value == value) return row.profile;
  return std::nullopt;
}

// For Full this is nullopt, meaning every entry is kept.
std::optional<StripperManifest> manifest_for(ArchiveProfile profile, std::uint32_t boot_landblock) {
  return profile_row(profile).manifest(boot_landblock);
}

InputArg InputArg::parse(std::string_view text) {
  const std::size_t eq = text.find('=');
  // "eor/portal=a.dat" splits into namespace and path; "=a.dat", "x=" and text without '=' become
  // a bare path.
  if (eq == std::string_view::npos || eq == 0 || eq + 1 == text.size()) return InputArg{std::nullopt, std::string(text)};
  return InputArg{std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))};
}

DatInputSpec DatInputSpec::from(InputArg arg) {
  return DatInputSpec{velmora_common::path_from_utf8(arg.path), std::move(arg.namespace_)};
}

velmora_cli::Result<std::uint32_t> parse_boot_landblock(std::string_view text) {
  std::string_view digits = text;
  // Only the prefix is dropped before the base-16 parse: "0x1A" gives 26, while the error quotes
  // the text as typed.
  if (digits.starts_with("0x") || digits.starts_with("0X")) digits.remove_prefix(2);
  auto value = velmora_cli::parse_u32_or_reason(digits, 16, /*allow_plus=*/true);
  if (!value)
    return velmora_cli::fail(
        fmt::format("invalid hex u32 {}: {}", velmora_common::binary::debug_quote(text), value.error().message()));
  return *value;
}

bool is_valid_utf8(std::string_view text) { return velmora_common::utf8::is_valid(text); }

}  // namespace velmora_tools::dat2qpk
