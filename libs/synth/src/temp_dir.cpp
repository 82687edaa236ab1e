/*
 * Creates a uniquely named directory under the system temporary directory when a TempDir is built,
 * and removes it with all its contents when the TempDir is destroyed. path joins a name onto that
 * directory with a forward slash.
 */
#include "velmora/synth/temp_dir.hpp"

#include <stdlib.h>
#ifdef _WIN32
#include <direct.h>
#endif

#include <cstring>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

namespace velmora_synth {

namespace {

#ifdef _WIN32
// Windows has no mkdtemp: the same XXXXXX pattern, filled and created until a name is free.
char* make_unique_directory(char* pattern) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Each attempt starts from a fresh copy of the pattern with its XXXXXX intact, because
    // _mktemp_s overwrites those characters in place.
    std::string name(pattern);
    if (::_mktemp_s(name.data(), name.size() + 1) != 0) return nullptr;
    if (::_mkdir(name.c_str()) == 0) return std::strcpy(pattern, name.c_str());
    // Only a name clash is retried; any other failure returns nullptr with errno left for the
    // caller's message.
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}
#else
char* make_unique_directory(char* pattern) { return ::mkdtemp(pattern); }
#endif

}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velmora-XXXXXX").string();
  // mkdtemp rewrites the Xs in place, so the pattern goes into a writable, NUL-terminated buffer
  // and the chosen name is read back from it.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (make_unique_directory(buffer.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "cannot create a temporary directory");
  root_ = buffer.data();
}

TempDir::~TempDir() {
  // Removal errors are swallowed so that the destructor never throws.
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::string TempDir::path(std::string_view name) const { return root_ + "/" + std::string(name); }

}  // namespace velmora_synth
