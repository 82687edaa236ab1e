// Paths as the programs hold them (UTF-8 text, as the command line gives them on every system
// they run on) and as std::filesystem holds them. On Windows std::filesystem converts narrow
// text with a code page that is not UTF-8, so every path handed to it, or taken from it for a
// message, goes through these two instead of path's own narrow constructor and string().
#pragma once

#include <filesystem>
#include <string>

namespace velmora_common {

// The path a UTF-8 text names. On Windows a byte that is not valid UTF-8 becomes U+FFFD, since a
// file name there is UTF-16; elsewhere the bytes are kept as they are.
std::filesystem::path path_from_utf8(const std::string& text);
// The UTF-8 text of a path, for messages and for the APIs that take UTF-8.
std::string utf8_of(const std::filesystem::path& path);
// The same with '/' between components on every system.
std::string generic_utf8_of(const std::filesystem::path& path);

}  // namespace velmora_common
