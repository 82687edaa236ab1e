// File ids and file-type codes as the inspecting programs print them and accept them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/dat/file_type.hpp"

namespace velmora_cli {

// A whole text in the given base, fitting 32 bits; nothing for anything else.
std::optional<std::uint32_t> parse_u32(std::string_view text, int base);
bool has_hex_prefix(std::string_view text);

// Eight hex digits with an optional 0x prefix, either case.
std::optional<std::uint32_t> parse_id(std::string_view text);

// The name of a stored file-type code; "" for codes that name nothing.
using velmora_dat::file_type_name;
// The name, or the code in decimal when it has none: how a type is shown in a line of text.
std::string file_type_label(std::uint32_t code);
// A code in decimal or 0x-hex, or a name file_type_name gives (any case).
std::optional<std::uint32_t> parse_file_type(std::string_view text);

}  // namespace velmora_cli
