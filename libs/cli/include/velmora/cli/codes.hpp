// File ids and file-type codes as the inspecting programs print them and accept them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/cli/error.hpp"
#include "velmora/dat/file_type.hpp"

namespace velmora_cli {

// A whole text of digits in `base` (up to 16), fitting 32 bits, with one leading '+' when
// `allow_plus`; otherwise why not: "cannot parse integer from empty string", "invalid digit
// found in string" or "number too large to fit in target type". Digits are taken left to
// right and the first problem met is the one given, so a value that overflows before a bad
// digit reports the overflow.
[[nodiscard]] Result<std::uint32_t> parse_u32_or_reason(std::string_view text, int base, bool allow_plus = false);
// The same without the reason and without a sign.
[[nodiscard]] std::optional<std::uint32_t> parse_u32(std::string_view text, int base);
[[nodiscard]] bool has_hex_prefix(std::string_view text);

// An id as every program and page spells it: "0x" and eight upper-case hex digits.
[[nodiscard]] std::string format_id(std::uint32_t id);
// Eight hex digits with an optional 0x prefix, either case.
[[nodiscard]] std::optional<std::uint32_t> parse_id(std::string_view text);

// The name of a stored file-type code; "" for codes that name nothing.
using velmora_dat::file_type_name;
// The name, or the code in decimal when it has none: how a type is shown in a line of text.
[[nodiscard]] std::string file_type_label(std::uint32_t code);
// A code in decimal or 0x-hex, or a name file_type_name gives (any case).
[[nodiscard]] std::optional<std::uint32_t> parse_file_type(std::string_view text);

}  // namespace velmora_cli
