/*
 * Wraps file-descriptor I/O in loops that retry calls interrupted by a signal and report failures
 * as IoError results. Positioned scatter reads go through read_parts_at, which is preadv on POSIX
 * and one read_at per part on Windows. read_available_at keeps calling it, and after each call
 * consume trims the bytes received off the front of the iovec list. It stops when the list is
 * empty, the given file length is reached, or a read returns 0 or fails. read_exact_at is the same
 * loop over one buffer, write_all loops over write, and the seek and length helpers turn the
 * platform calls into results.
 */
#include "velmora/common/posix_file.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>

#include <sys/stat.h>
#include <unistd.h>

#include "velmora/common/windows_posix.hpp"

namespace velmora_common {

namespace posix {

namespace {

// Drops `n` transferred bytes from the front of the iovec list.
void consume(iovec*& parts, int& count, std::size_t n) {
  // Runs while bytes remain to drop, and also while the front part is empty, so zero-length parts
  // never stay at the head. Example: lengths {4,0,6} with n=5 take all 4 of the first part, step
  // over the empty one, and take 1 of the third, leaving one part of length 5.
  while (n > 0 || (count > 0 && parts->iov_len == 0)) {
    const std::size_t take = std::min(n, parts->iov_len);
    parts->iov_base = static_cast<std::uint8_t*>(parts->iov_base) + take;
    parts->iov_len -= take;
    n -= take;
    if (parts->iov_len == 0) {
      ++parts;
      --count;
    }
    // Returning once count reaches 0 keeps parts from being read past the end of the list.
    if (count == 0) return;
  }
}

#ifdef _WIN32
// Windows has no preadv: each part is read at its own offset, stopping where one comes up short.
ssize_t read_parts_at(int fd, const iovec* parts, int count, std::uint64_t offset) {
  ssize_t total = 0;
  for (int i = 0; i < count; ++i) {
    const long long got = windows::read_at(fd, parts[i].iov_base, parts[i].iov_len, offset + total);
    // A failure after some bytes arrived is reported as a short read of those bytes. A failure
    // with nothing read gives -1, with errno set by read_at.
    if (got < 0) return total > 0 ? total : -1;
    total += static_cast<ssize_t>(got);
    // A part that comes up short ends the call, so the result is always a contiguous prefix. The
    // caller's loop resumes from there.
    if (static_cast<std::size_t>(got) < parts[i].iov_len) break;
  }
  return total;
}

std::int64_t seek(int fd, std::int64_t offset, int whence) { return ::_lseeki64(fd, offset, whence); }

std::int64_t length_of(int fd) {
  struct _stati64 info {};
  // On failure this returns -1 and leaves errno as _fstati64 set it, which file_length reports.
  return ::_fstati64(fd, &info) == 0 ? info.st_size : -1;
}
#else
ssize_t read_parts_at(int fd, const iovec* parts, int count, std::uint64_t offset) {
  return ::preadv(fd, parts, count, static_cast<off_t>(offset));
}

std::int64_t seek(int fd, std::int64_t offset, int whence) { return ::lseek(fd, static_cast<off_t>(offset), whence); }

std::int64_t length_of(int fd) {
  struct stat info {};
  // On failure this returns -1 and leaves errno as fstat set it, which file_length reports.
  return ::fstat(fd, &info) == 0 ? info.st_size : -1;
}
#endif

}  // namespace

Delivered read_available_at(int fd, std::uint64_t file_length, std::uint64_t offset, iovec* parts, int count) {
  Delivered delivered;
  // Called with 0 only to drop leading empty parts, so that a list holding nothing to fill reads
  // nothing.
  consume(parts, count, 0);
  // file_length is only a bound: read_exact_at passes the largest value, so that a read of 0,
  // meaning end of file, is what stops it.
  while (count > 0 && offset < file_length) {
    const ssize_t got = read_parts_at(fd, parts, count, offset);
    // An interrupted call is retried as it was, since it transferred nothing.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) delivered.failure = IoError::from_errno(errno);
    // A failure is recorded and ends the loop, while a 0 result ends it with no failure. In both
    // cases the bytes delivered so far are kept in the count.
    if (got <= 0) break;
    delivered.bytes += static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
    consume(parts, count, static_cast<std::size_t>(got));
  }
  return delivered;
}

[[nodiscard]] IoResult<void> write_all(int fd, ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(IoError::from_errno(errno));
    // A write that moves nothing with bytes still left would loop forever, so it becomes an error.
    if (n == 0) return tl::unexpected(IoError::write_zero());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

[[nodiscard]] IoResult<void> read_exact_at(int fd, std::uint8_t* out, std::size_t n, std::uint64_t offset) {
  iovec part{out, n};
  // If fewer than n bytes arrive, the error is built by delivered.shortfall() from what the loop
  // recorded.
  const Delivered delivered = read_available_at(fd, std::numeric_limits<std::uint64_t>::max(), offset, &part, 1);
  if (delivered.bytes == n) return {};
  return tl::unexpected(delivered.shortfall());
}

[[nodiscard]] IoResult<std::uint64_t> current_position(int fd) {
  // Moving by 0 from the current position leaves the file where it is and returns that position.
  const std::int64_t pos = seek(fd, 0, SEEK_CUR);
  if (pos < 0) return tl::unexpected(IoError::from_errno(errno));
  return static_cast<std::uint64_t>(pos);
}

[[nodiscard]] IoResult<void> seek_to(int fd, std::uint64_t offset) {
  if (seek(fd, static_cast<std::int64_t>(offset), SEEK_SET) < 0) return tl::unexpected(IoError::from_errno(errno));
  return {};
}

[[nodiscard]] IoResult<std::uint64_t> file_length(int fd) {
  const std::int64_t length = length_of(fd);
  if (length < 0) return tl::unexpected(IoError::from_errno(errno));
  return static_cast<std::uint64_t>(length);
}

}  // namespace posix
}  // namespace velmora_common
