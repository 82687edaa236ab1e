// An archive on a web server, read with HTTP Range requests (cpp-httplib's client).
//
// Every request asks for one range, `Range: bytes=N-M`: a multi-range request is answered with
// the whole file by some hosts (S3 among them). The first answer's validator (its strong ETag,
// or else its Last-Modified date) goes with every later request as If-Range, so a file replaced
// on the server while it is read is reported as such, never read as a mix of two files; every
// answer must also name the same length and, when it has one, the same ETag. A host that breaks
// ranges is refused with what it must change: one that answers 200 to a range (it ignores
// Range), one that sends a Content-Encoding (it compresses the archive), one whose 206 lacks a
// Content-Range that matches the range asked. Nothing is sized from the server's word alone: a
// body longer than the range asked is an error, and a read fills the caller's buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "velmora/dat/archive/byte_source.hpp"

namespace velmora_dat::archive {

struct HttpSourceOptions {
  // A read shorter than this that misses what was read before asks for this many bytes from
  // its start, so reading many neighbouring entries takes one request per window, not one per
  // entry. 0: every read asks for exactly its bytes.
  std::uint64_t read_ahead = 0;
};

// Whether `name` is an http:// or https:// URL rather than a path.
bool is_url(std::string_view name);
// Whether this build reads https:// URLs: the Windows build's HTTP client has no TLS.
bool reads_https();

// Opens the file at `url` with one request for its first bytes (kept, so the header costs no
// other request), which also gives its length and validator.
[[nodiscard]] DatResult<std::unique_ptr<ByteSource>> open_http_source(const std::string& url,
                                                                      const HttpSourceOptions& options = {});

}  // namespace velmora_dat::archive
