// Which bytes of a file one GET answers with, from its Range and If-Range headers.
//
// One range per request: `bytes=FIRST-LAST`, `bytes=FIRST-` or `bytes=-SUFFIX`. A range the file
// cannot satisfy is 416; a Range header that is not one such range, or an If-Range naming
// another version of the file, is ignored and the whole file is sent (RFC 9110 allows both).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora_tools::qpk {

// The version of the file being served, as its validators show it.
struct FileVersion {
  std::uint64_t size = 0;
  std::string etag;           // strong: changes with size and modification time
  std::string last_modified;  // HTTP date
};

struct RangeAnswer {
  int status = 200;  // 200 whole file, 206 one range, 416 nothing satisfiable
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

FileVersion file_version(std::uint64_t size, std::int64_t mtime_seconds, std::int64_t mtime_nanoseconds);

RangeAnswer answer_range(std::optional<std::string_view> range, std::optional<std::string_view> if_range,
                         const FileVersion& version);

// "bytes FIRST-LAST/SIZE" for a 206, "bytes */SIZE" for a 416.
std::string content_range(const RangeAnswer& answer, std::uint64_t size);

}  // namespace velmora_tools::qpk
