// `qpk serve`: the explorer page and one archive over HTTP.
//
// Served: the page at / (its scripts and the decoder module beside it), `/qpk-serve.json`, which
// tells the page what to open, and the archive at /<its file name> with Range, If-Range and
// ETag support, and with --allow-origin the CORS headers a page on another origin needs to read
// it. Nothing else: no request path is ever turned into a file name.
#pragma once

#include <cstdint>
#include <string>

namespace velmora_tools::qpk {

struct ServeOptions {
  std::string archive;
  std::string host = "127.0.0.1";
  std::uint16_t port = 8080;  // 0: any free port
  // Pages of this origin ('*' for any) may read the archive; empty: only the server's own pages.
  std::string allow_origin;
};

// Serves until SIGINT or SIGTERM; the status to exit with (0 after a signal, 1 on failure).
int serve_archive(const ServeOptions& options);

}  // namespace velmora_tools::qpk
