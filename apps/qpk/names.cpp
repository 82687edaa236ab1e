/*
 * Converts namespace labels between their raw bytes, the escaped display form shown and typed on
 * the command line, and one escaped folder name per label, and splits NS:ID references.
 * parse_display_label reverses the backslash escapes that display_label's callback writes.
 * parse_namespace and parse_entry_ref both read their argument through parse_display_label before
 * the namespace is validated. Folder names use a separate %NN escape whose rules depend on
 * FolderNaming.
 */
#include "qpk/names.hpp"

#include <cctype>

#include <fmt/format.h>

#include "velmora/common/utf8.hpp"

namespace velmora_tools::qpk {

using velmora_cli::fail;
using velmora_cli::parse_u32;

namespace {

// Bytes 0x20 through 0x7E, from space to tilde; DEL and control bytes are excluded.
bool is_printable_ascii(unsigned char c) { return c >= 0x20 && c < 0x7F; }

bool kept_in_folder_name(unsigned char c) {
  // '%' is not kept, so a literal '%' becomes %25 and every '%' in a folder name starts an escape,
  // which keeps the mapping one-to-one.
  return std::isalnum(c) != 0 || std::string_view("-_.+,=@~").find(static_cast<char>(c)) != std::string_view::npos;
}

void append_display_byte(std::string& out, unsigned char c) {
  // The backslash is doubled so parse_display_label can tell a literal one from the start of \xNN.
  if (c == '\\') out += "\\\\";
  else if (is_printable_ascii(c)) out += static_cast<char>(c);
  else out += fmt::format("\\x{:02X}", c);
}

}  // namespace

std::string display_label(std::string_view label) {
  return velmora_common::utf8::printable(label, [](std::string& out, unsigned char c, bool) { append_display_byte(out, c); });
}

Result<std::string> parse_display_label(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
    } else if (text.substr(i + 1, 1) == "\\") {
      out += '\\';
      ++i;
    } else if (text.substr(i + 1, 1) == "x" && text.size() - i >= 4) {
      const auto value = parse_u32(text.substr(i + 2, 2), 16);
      if (!value) return fail(fmt::format("'\\x' must be followed by two hex digits in '{}'", text));
      out += static_cast<char>(*value);
      i += 3;
    } else {
      return fail(fmt::format("a backslash must start \\\\ or \\xNN in '{}'", text));
    }
  }
  return out;
}

Result<ResourceNamespace> parse_namespace(std::string_view text) {
  auto label = parse_display_label(text);
  if (!label) return tl::unexpected(label.error());
  auto ns = ResourceNamespace::new_(*label);
  if (!ns) return fail(ns.error().message());
  return *ns;
}

namespace {

// con, prn, aux, nul, com1-9 and lpt1-9, alone or before a '.': a device in every Windows folder.
bool names_a_windows_device(std::string_view label) {
  const std::string_view stem = label.substr(0, label.find('.'));
  for (const std::string_view device : {"con", "prn", "aux", "nul"})
    if (stem == device) return true;
  // Matching is on lower case only; under Windows naming upper-case letters are escaped anyway, so
  // "CON" becomes "%43%4F%4E". For "com3.log" the stem "com3" matches.
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' && stem[3] <= '9';
}

// Windows rules add to the POSIX ones: a trailing '.' becomes %2E, and a device stem has only its
// first byte escaped, so "con.txt" gives "%63on.txt". Under both namings ".x" gives "%2Ex".
bool escaped_in_folder_name(std::string_view label, std::size_t i, FolderNaming naming) {
  const auto c = static_cast<unsigned char>(label[i]);
  if (!kept_in_folder_name(c) || (i == 0 && c == '.')) return true;  // a leading '.' hides or climbs
  if (naming == FolderNaming::Posix) return false;
  // Escaping upper case keeps labels that differ only in case apart.
  return std::isupper(c) != 0 || (i + 1 == label.size() && c == '.') || (i == 0 && names_a_windows_device(label));
}

}  // namespace

std::string folder_name(std::string_view label, FolderNaming naming) {
  std::string out;
  for (std::size_t i = 0; i < label.size(); ++i) {
    const auto c = static_cast<unsigned char>(label[i]);
    if (escaped_in_folder_name(label, i, naming)) out += fmt::format("%{:02X}", c);
    else out += static_cast<char>(c);
  }
  return out;
}

Result<EntryRef> parse_entry_ref(std::string_view text) {
  // For "eor:portal:1F" the label is "eor:portal" and the id is "1F"; a text without any colon is
  // refused.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail(fmt::format("'{}' is not NS:ID", text));
  auto ns = parse_namespace(text.substr(0, colon));
  if (!ns) return tl::unexpected(ns.error());
  const auto id = parse_id(text.substr(colon + 1));
  if (!id) return fail(fmt::format("'{}' is not a hexadecimal id", text.substr(colon + 1)));
  return EntryRef{*ns, *id};
}

}  // namespace velmora_tools::qpk
