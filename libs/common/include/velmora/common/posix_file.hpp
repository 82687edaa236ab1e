// Thin POSIX file helpers for the DAT reader and the archive writer and reader: whole-buffer writes and reads that
// retry on EINTR and turn short transfers into the matching IoError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#ifdef _WIN32
// Windows has no <sys/uio.h>; the scatter list keeps its POSIX shape.
struct iovec {
  void* iov_base;
  std::size_t iov_len;
};
#else
#include <sys/uio.h>
#endif

#include <tl/expected.hpp>

#include "velmora/common/binary.hpp"
#include "velmora/common/io_error.hpp"
#include "velmora/common/unique_fd.hpp"

namespace velmora_common::posix {

using binary::ByteView;

template <class T>
using IoResult = tl::expected<T, IoError>;

[[nodiscard]] IoResult<void> write_all(int fd, ByteView data);
// Exactly data.size() bytes from `offset`; fails with unexpected_eof when the file ends first.
[[nodiscard]] IoResult<void> read_exact_at(int fd, std::uint8_t* out, std::size_t n, std::uint64_t offset);
[[nodiscard]] IoResult<std::uint64_t> current_position(int fd);
[[nodiscard]] IoResult<void> seek_to(int fd, std::uint64_t offset);
[[nodiscard]] IoResult<std::uint64_t> file_length(int fd);

// What a positioned read delivered: the bytes that arrived, and the failure that stopped it
// early, if any (none when the file simply ended).
struct Delivered {
  std::size_t bytes = 0;
  std::optional<IoError> failure;

  IoError shortfall() const { return failure ? *failure : IoError::unexpected_eof(); }
};

// Fills `parts` in order from the bytes at `offset` with positioned reads, which leave the
// shared file position alone so any number of threads can read at once. Retries interrupted
// reads; stops at the end of the file or at the first failure. A read that comes up short at
// `file_length`, the length found at opening (inputs do not change while open), is the end:
// asking again would only confirm it.
Delivered read_available_at(int fd, std::uint64_t file_length, std::uint64_t offset, iovec* parts, int count);

}  // namespace velmora_common::posix
