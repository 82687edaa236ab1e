// Thin POSIX file helpers for the archive writer and reader: whole-buffer writes and reads that
// retry on EINTR and turn short transfers into the matching IoError.
#pragma once

#include <cstdint>

#include <tl/expected.hpp>

#include "velmora/common/binary.hpp"
#include "velmora/dat/error.hpp"
#include "velmora/dat/unique_fd.hpp"

namespace velmora_dat::archive::posix {

using velmora_common::binary::ByteView;

template <class T>
using IoResult = tl::expected<T, IoError>;

IoResult<void> write_all(int fd, ByteView data);
// Exactly data.size() bytes from `offset`; fails with unexpected_eof when the file ends first.
IoResult<void> read_exact_at(int fd, std::uint8_t* out, std::size_t n, std::uint64_t offset);
IoResult<std::uint64_t> current_position(int fd);
IoResult<void> seek_to(int fd, std::uint64_t offset);
IoResult<std::uint64_t> file_length(int fd);

}  // namespace velmora_dat::archive::posix
