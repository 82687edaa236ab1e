// The conversion request: archive profiles, input specs and the options record handed to the
// driver, with the two text parsers the command line uses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace velmora_tools::dat2qpk {

// Which subset of each DAT the archive receives. The order is the order the command line
// lists the values in.
enum class ArchiveProfile : std::uint8_t { Pruned, Full, Micro, Boot };

// "Pruned", "Full", "Micro", "Boot".
std::string_view profile_display_name(ArchiveProfile profile);
// "pruned", "full", "micro", "boot".
std::string_view profile_cli_value(ArchiveProfile profile);
std::optional<ArchiveProfile> profile_from_cli_value(std::string_view value);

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
};

// A hexadecimal u32 with an optional 0x/0X prefix and an optional leading '+'. The error is
// the whole message the command line shows: invalid hex u32 "<text>": <reason>.
tl::expected<std::uint32_t, std::string> parse_boot_landblock(std::string_view text);

bool is_valid_utf8(std::string_view text);

}  // namespace velmora_tools::dat2qpk
