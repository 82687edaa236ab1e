// The namespace each input's entries are stored under: the one given on the command line, else
// the default for the DAT's kind, else a guess from the file name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "error.hpp"
#include "velmora/dat/file_type.hpp"

namespace velmora_tools::dat2qpk {

// The namespace of one input: the explicit one if it is a valid label (Validation error if
// not), else by the DAT's kind (eor/portal, eor/cell), else from the file name.
[[nodiscard]] ToolResult<std::string> resolve_namespace(const std::optional<std::string>& explicit_namespace,
                                          const std::filesystem::path& path, velmora_dat::DatKind kind);

// "eor/cell" when the file stem, lower-cased, contains "cell"; "eor/portal" otherwise,
// including paths without a final name or with a stem that is not UTF-8.
std::string namespace_from_file_name(const std::filesystem::path& path);

}  // namespace velmora_tools::dat2qpk
