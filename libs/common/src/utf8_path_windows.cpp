/*
 * Converts between UTF-8 strings and Windows paths, which hold UTF-16: widen on the way in, narrow
 * on the way out, and generic_utf8_of uses '/' separators.
 */
#include "velmora/common/utf8_path.hpp"

#include "velmora/common/windows_posix.hpp"

namespace velmora_common {

std::filesystem::path path_from_utf8(const std::string& text) { return std::filesystem::path(windows::widen(text)); }

std::string utf8_of(const std::filesystem::path& path) { return windows::narrow(path.wstring()); }

std::string generic_utf8_of(const std::filesystem::path& path) { return windows::narrow(path.generic_wstring()); }

}  // namespace velmora_common
