// How the archive inspector shows and accepts the things an archive is keyed by.
//
// A namespace label may hold any non-zero byte. On a terminal and in arguments the tool uses one
// printable form of it, the display form: printable ASCII and well-formed UTF-8 stay as they
// are, a backslash is written \\ and every other byte \xNN. A label without backslashes or
// control bytes (eor/portal) is its own display form.
//
// On disk a label becomes one folder name: letters, digits and - _ . + , = @ ~ stay, every other
// byte (and a leading '.') is written %NN, so no label can name a path outside the folder it is
// extracted into, and two labels never share a folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/cli/codes.hpp"
#include "velmora/cli/error.hpp"
#include "velmora/dat/namespace.hpp"

namespace velmora_tools::qpk {

using velmora_cli::Result;
using velmora_dat::ResourceNamespace;

std::string display_label(std::string_view label);
// The inverse of display_label: the label bytes, or why the text is not a display form.
[[nodiscard]] Result<std::string> parse_display_label(std::string_view text);
// A display form that is a valid namespace, or why not.
[[nodiscard]] Result<ResourceNamespace> parse_namespace(std::string_view text);

// Which file names a folder can hold: Windows' compare letters without case, drop a trailing
// '.' and reserve device names (con, nul, com1 ...) in every folder.
enum class FolderNaming { Posix, Windows };
#ifdef _WIN32
inline constexpr FolderNaming kThisSystemsNaming = FolderNaming::Windows;
#else
inline constexpr FolderNaming kThisSystemsNaming = FolderNaming::Posix;
#endif

// The one folder name of a label (see the extract command's help), distinct for distinct labels
// under `naming`'s rules.
std::string folder_name(std::string_view label, FolderNaming naming = kThisSystemsNaming);

using velmora_cli::format_id;
using velmora_cli::file_type_name;
using velmora_cli::parse_file_type;
using velmora_cli::parse_id;

struct EntryRef {
  ResourceNamespace ns;
  std::uint32_t id;
};
// NS:ID, split at the last colon since a label may hold colons and an id never does.
[[nodiscard]] Result<EntryRef> parse_entry_ref(std::string_view text);

}  // namespace velmora_tools::qpk
