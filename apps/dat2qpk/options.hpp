// The conversion request: archive profiles, input specs and the options record handed to the
// driver, with the two text parsers the command line uses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/cli/error.hpp"

#include "velmora/dat/archive/manifest.hpp"

namespace velmora_tools::dat2qpk {

// Which subset of each DAT the archive receives. The order is the order the command line
// lists the values in.
enum class ArchiveProfile : std::uint8_t { Pruned, Full, Micro, Boot };

// Everything the system knows of a profile, in one row; the command line's values, help and
// check, the manifest and the stripping are all read from the table of these rows.
struct ProfileRow {
  ArchiveProfile profile;
  std::string_view cli_value;     // "pruned"
  std::string_view display_name;  // "Pruned", shown in the final message
  std::string_view summary;       // what the archive holds, as the --profile list says
  std::string_view help;          // the value's own help, after the summary in that list; "" for none
  // The manifest that selects the profile's entries; none keeps every entry.
  std::optional<velmora_dat::manifest::StripperManifest> (*manifest)(std::uint32_t boot_landblock);
  bool strips;  // kept graphics objects, setup models and indoor cells are stored stripped
};

// Every profile, in the command line's order.
[[nodiscard]] std::span<const ProfileRow> profile_rows();
[[nodiscard]] const ProfileRow& profile_row(ArchiveProfile profile);
[[nodiscard]] std::optional<ArchiveProfile> profile_from_cli_value(std::string_view value);
// "Pruned", "Full", "Micro", "Boot".
[[nodiscard]] std::string_view profile_display_name(ArchiveProfile profile);
[[nodiscard]] std::optional<velmora_dat::manifest::StripperManifest> manifest_for(ArchiveProfile profile,
                                                                                  std::uint32_t boot_landblock);

inline constexpr std::uint32_t kDefaultBootLandblock = 0xA9B4;

// One positional input as typed: `namespace=path` or a bare path.
struct InputArg {
  std::optional<std::string> namespace_;
  std::string path;

  // Splits at the first '=' when it has text on both sides; never fails.
  static InputArg parse(std::string_view text);
};

struct DatInputSpec {
  std::filesystem::path path;
  std::optional<std::string> namespace_;

  static DatInputSpec from(InputArg arg);
};

struct Dat2QpkOptions {
  std::vector<DatInputSpec> inputs;
  std::filesystem::path output;
  std::uint32_t boot_landblock = kDefaultBootLandblock;
  ArchiveProfile profile = ArchiveProfile::Full;
  int compression_level = 3;  // zstd's level, 1 to 19; 3 is the archive's default
  bool force = false;         // replace an existing output even when it is not an archive
  bool checksum = false;      // every entry stored as a frame carrying zstd's content checksum
  // An earlier archive whose stored bytes are copied for the entries that did not change.
  std::optional<std::filesystem::path> reuse_from;
};

// A hexadecimal u32 with an optional 0x/0X prefix and an optional leading '+'. The error is
// the whole message the command line shows: invalid hex u32 "<text>": <reason>.
[[nodiscard]] velmora_cli::Result<std::uint32_t> parse_boot_landblock(std::string_view text);

bool is_valid_utf8(std::string_view text);

}  // namespace velmora_tools::dat2qpk
