/*
 * Picks the namespace an input is stored under. The order is an explicit label, then the DAT's
 * kind, then a guess from the file's stem. Paths are handled as generic UTF-8 text.
 */
#include "input_namespace.hpp"

#include <string_view>

#include "options.hpp"
#include "velmora/dat/namespace.hpp"
#include "velmora/common/utf8_path.hpp"

namespace velmora_tools::dat2qpk {

namespace {

// The last path component, ignoring trailing separators and "." components; empty when the
// path has no final name (empty, a root, or ending in "..").
std::string_view final_name(std::string_view path) {
  // Trims from the end until stable, e.g. "data/foo/./" loses '/', then '.', then '/', leaving
  // "data/foo"; "." and "/" both end empty.
  while (!path.empty()) {
    if (path.back() == '/') {
      path.remove_suffix(1);
    } else if (path == "." || path.ends_with("/.")) {
      path.remove_suffix(1);
    } else {
      break;
    }
  }
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // ".." names no file, so it yields an empty name.
  return name == ".." ? std::string_view() : name;
}

std::string_view file_stem(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // A leading dot is not an extension: ".cell" stays ".cell", while "a.b.dat" gives "a.b".
  return dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string namespace_from_file_name(const std::filesystem::path& path) {
  // The generic form: on Windows its separators are '/' too.
  const std::string generic = velmora_common::generic_utf8_of(path);
  const std::string_view stem = file_stem(final_name(generic));
  // An empty or non-UTF-8 stem cannot be matched, so it gets the portal default.
  if (stem.empty() || !is_valid_utf8(stem)) return "eor/portal";
  // A substring match after lower-casing: "Client_CELL_1.dat" gives "client_cell_1", which
  // contains "cell".
  return ascii_lower(stem).find("cell") != std::string::npos ? "eor/cell" : "eor/portal";
}

[[nodiscard]] ToolResult<std::string> resolve_namespace(const std::optional<std::string>& explicit_namespace,
                                          const std::filesystem::path& path, velmora_dat::DatKind kind) {
  if (explicit_namespace) {
    // The label is only validated; the caller's string itself is what is returned.
    auto valid = velmora_dat::ResourceNamespace::new_(*explicit_namespace);
    if (!valid) return tl::unexpected(ToolError::Validation{valid.error().message()});
    return *explicit_namespace;
  }
  // A known kind wins over the file name, which is consulted only for other kinds.
  if (kind == velmora_dat::DatKind::Portal) return std::string("eor/portal");
  if (kind == velmora_dat::DatKind::Cell) return std::string("eor/cell");
  return namespace_from_file_name(path);
}

}  // namespace velmora_tools::dat2qpk
