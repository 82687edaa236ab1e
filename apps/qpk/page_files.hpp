// The explorer page's files, built into the program so that `qpk serve` needs nothing else
// installed. The build generates their definition from the web/ folder.
#pragma once

#include <span>
#include <string_view>

namespace velmora_tools::qpk {

struct PageFile {
  std::string_view path;  // the URL path it is served at, "/index.html" for the page itself
  std::string_view content_type;
  std::string_view bytes;
};

std::span<const PageFile> page_files();

}  // namespace velmora_tools::qpk
