#include <fmt/format.h>

#include "velmora/dat/archive/http_source.hpp"

namespace velmora_dat::archive {

// The Windows build has no HTTP client (Debian ships cpp-httplib compiled for Linux only), so a
// URL is refused with a clear line instead of being opened as a file.
DatResult<std::unique_ptr<ByteSource>> open_http_source(const std::string& url, const HttpSourceOptions&) {
  return tl::unexpected(DatError::Http{fmt::format("cannot read {}: reading archives over HTTP is not available in this build", url)});
}

}  // namespace velmora_dat::archive
