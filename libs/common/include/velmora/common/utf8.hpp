// The one UTF-8 check every part of the system uses, so that a text is valid or not whoever
// asks: overlong forms, surrogates, code points past U+10FFFF and cut-short sequences are all
// invalid.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora_common::utf8 {

bool is_valid(std::string_view text);

// The length of the longest prefix of `text` that is valid UTF-8; text.size() when all of it is.
// Printing code walks a text in valid runs and escapes the byte that ends each run.
std::size_t valid_prefix_length(std::string_view text);

// The printable form of `text`: the bytes of valid multi-byte characters are copied as they are,
// and every other byte is passed to print_byte(out, byte, valid), `valid` being false for a byte
// that is not part of a valid character.
template <class PrintByte>
std::string printable(std::string_view text, PrintByte print_byte) {
  std::string out;
  while (!text.empty()) {
    const std::size_t valid = valid_prefix_length(text);
    for (const char c : text.substr(0, valid)) {
      if (static_cast<unsigned char>(c) >= 0x80) out += c;
      else print_byte(out, static_cast<unsigned char>(c), true);
    }
    if (valid == text.size()) break;
    print_byte(out, static_cast<unsigned char>(text[valid]), false);
    text.remove_prefix(valid + 1);
  }
  return out;
}

}  // namespace velmora_common::utf8
