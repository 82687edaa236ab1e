#include "qpk/names.hpp"

#include <cctype>

#include <fmt/format.h>

namespace velmora_tools::qpk {

using velmora_cli::parse_u32;

namespace {

bool is_printable_ascii(unsigned char c) { return c >= 0x20 && c < 0x7F; }

// The length of the well-formed UTF-8 sequence of two or more bytes starting at `at`, or 0.
// Overlong forms, surrogates and code points past U+10FFFF are not well-formed.
std::size_t utf8_sequence_length(std::string_view s, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (s.size() - at < length || byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  return length;
}

bool kept_in_folder_name(unsigned char c) {
  return std::isalnum(c) != 0 || std::string_view("-_.+,=@~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string display_label(std::string_view label) {
  std::string out;
  for (std::size_t i = 0; i < label.size();) {
    const auto c = static_cast<unsigned char>(label[i]);
    if (c == '\\') {
      out += "\\\\";
      ++i;
    } else if (is_printable_ascii(c)) {
      out += static_cast<char>(c);
      ++i;
    } else if (const std::size_t n = c >= 0x80 ? utf8_sequence_length(label, i) : 0; n > 0) {
      out.append(label.substr(i, n));
      i += n;
    } else {
      out += fmt::format("\\x{:02X}", c);
      ++i;
    }
  }
  return out;
}

tl::expected<std::string, std::string> parse_display_label(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
    } else if (text.substr(i + 1, 1) == "\\") {
      out += '\\';
      ++i;
    } else if (text.substr(i + 1, 1) == "x" && text.size() - i >= 4) {
      const auto value = parse_u32(text.substr(i + 2, 2), 16);
      if (!value) return tl::unexpected(fmt::format("'\\x' must be followed by two hex digits in '{}'", text));
      out += static_cast<char>(*value);
      i += 3;
    } else {
      return tl::unexpected(fmt::format("a backslash must start \\\\ or \\xNN in '{}'", text));
    }
  }
  return out;
}

tl::expected<ResourceNamespace, std::string> parse_namespace(std::string_view text) {
  auto label = parse_display_label(text);
  if (!label) return tl::unexpected(label.error());
  auto ns = ResourceNamespace::new_(*label);
  if (!ns) return tl::unexpected(ns.error().message());
  return *ns;
}

std::string folder_name(std::string_view label) {
  std::string out;
  for (std::size_t i = 0; i < label.size(); ++i) {
    const auto c = static_cast<unsigned char>(label[i]);
    const bool hidden_or_dots = i == 0 && c == '.';
    if (kept_in_folder_name(c) && !hidden_or_dots) out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string format_id(std::uint32_t id) { return fmt::format("0x{:08X}", id); }

tl::expected<EntryRef, std::string> parse_entry_ref(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return tl::unexpected(fmt::format("'{}' is not NS:ID", text));
  auto ns = parse_namespace(text.substr(0, colon));
  if (!ns) return tl::unexpected(ns.error());
  const auto id = parse_id(text.substr(colon + 1));
  if (!id) return tl::unexpected(fmt::format("'{}' is not a hexadecimal id", text.substr(colon + 1)));
  return EntryRef{*ns, *id};
}

}  // namespace velmora_tools::qpk
