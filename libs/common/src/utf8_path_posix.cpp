#include "velmora/common/utf8_path.hpp"

namespace velmora_common {

// A POSIX path is bytes: nothing to convert.
std::filesystem::path path_from_utf8(const std::string& text) { return std::filesystem::path(text); }

std::string utf8_of(const std::filesystem::path& path) { return path.string(); }

std::string generic_utf8_of(const std::filesystem::path& path) { return path.generic_string(); }

}  // namespace velmora_common
