// Opening the files the programs read (DATs, archives), which must be regular files.
#pragma once

#include <string>

#include <tl/expected.hpp>

#include "velmora/common/io_error.hpp"
#include "velmora/common/unique_fd.hpp"

namespace velmora_common {

// Opens `path` read-only and refuses anything but a regular file. The open itself never waits:
// a FIFO with no writer would hold a blocking open for ever, and /dev/zero or a socket has no
// length to read up to. The descriptor returned reads blocking, as usual.
tl::expected<UniqueFd, IoError> open_regular_input(const std::string& path);

}  // namespace velmora_common
