#include <algorithm>
#include <cctype>

#include "velmora/dat/archive/http_source.hpp"

namespace velmora_dat::archive {

namespace {

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

}  // namespace

// Whether a name is a URL is decided the same way in every build, one with an HTTP client or not,
// so that a URL is never taken for a file name.
bool is_url(std::string_view name) {
  return starts_with_ignoring_case(name, "http://") || starts_with_ignoring_case(name, "https://");
}

}  // namespace velmora_dat::archive
