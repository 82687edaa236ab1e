/*
 * Builds error values for binary parsing, grows an output byte buffer and quotes text for debug
 * output. A BinaryError keeps its kind, position, cause and context lines, and rebuilds its
 * message after each change, so message() only copies a stored string. debug_quote escapes valid
 * ASCII bytes, writes bytes outside any valid UTF-8 character in hex, and keeps valid multi-byte
 * characters as they are.
 */
#include "velmora/common/binary.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "velmora/common/utf8.hpp"

namespace velmora_common::binary {

BinaryError::BinaryError(Kind kind, std::uint64_t position, std::string cause)
    : kind_(kind), position_(position), cause_(std::move(cause)) {
  render();
}

BinaryError BinaryError::unexpected_end() { return BinaryError(Kind::UnexpectedEnd, 0, kUnexpectedEnd); }

BinaryError BinaryError::custom(std::uint64_t position, std::string message) {
  return BinaryError(Kind::Custom, position, std::move(message));
}

BinaryError& BinaryError::add_context(std::string line) {
  context_.push_back(std::move(line));
  render();
  return *this;
}

BinaryError& BinaryError::add_field_context(const char* field, const char* record) {
  return add_context(fmt::format("While parsing field '{}' in {}", field, record));
}

std::string BinaryError::message() const { return rendered_; }

void BinaryError::render() {
  // Only a Custom error names its position, in uppercase hex: cause "bad tag" at position 26
  // renders as "bad tag at 0x1A". Each context line follows after "; ".
  rendered_ = kind_ == Kind::Custom ? fmt::format("{} at 0x{:X}", cause_, position_) : cause_;
  for (const std::string& line : context_) {
    rendered_ += "; ";
    rendered_ += line;
  }
}

void OutputBuffer::grow(std::size_t end) {
  constexpr std::size_t kFirstSize = 64;
  // The buffer grows to at least `end`, doubles otherwise, and is never smaller than 64: growing
  // from size 0 to end 10 gives 64, and from 64 to end 70 gives 128.
  bytes_.resize(std::max({end, 2 * bytes_.size(), kFirstSize}));  // zero-fills
}

void OutputBuffer::write_bytes(ByteView data) {
  if (data.empty()) {
    // Still extends the written length to the position, filling the gap with zeros.
    if (pos_ > bytes_.size()) grow(pos_);
    length_ = std::max(length_, pos_);
    return;
  }
  std::memcpy(reserve_at_position(data.size()), data.data(), data.size());
}

namespace {

void append_escaped_ascii(std::string& out, unsigned char c) {
  if (c == '"' || c == '\\') {
    out += '\\';
    out += static_cast<char>(c);
  } else if (c == '\n') {
    out += "\\n";
  } else if (c == '\r') {
    out += "\\r";
  } else if (c == '\t') {
    out += "\\t";
  } else if (c == 0) {
    out += "\\0";
  } else if (c < 0x20 || c == 0x7F) {
    out += fmt::format("\\u{{{:x}}}", c);
  } else {
    out += static_cast<char>(c);
  }
}

}  // namespace

std::string debug_quote(std::string_view text) {
  const std::string body = utf8::printable(text, [](std::string& out, unsigned char c, bool valid) {
    if (valid) append_escaped_ascii(out, c);
    else out += fmt::format("\\x{{{:02x}}}", c);
  });
  return "\"" + body + "\"";
}

}  // namespace velmora_common::binary
