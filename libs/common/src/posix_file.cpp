#include "velmora/common/posix_file.hpp"
#include "velmora/common/unique_fd.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>

#include <sys/stat.h>
#include <unistd.h>

namespace velmora_common {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

tl::expected<void, IoError> UniqueFd::close() {
  // close(2) must not be retried on EINTR on Linux: the descriptor is gone either way.
  if (::close(release()) != 0) return tl::unexpected(IoError::from_errno(errno));
  return {};
}

namespace posix {

namespace {

// Drops `n` transferred bytes from the front of the iovec list.
void consume(iovec*& parts, int& count, std::size_t n) {
  while (n > 0 || (count > 0 && parts->iov_len == 0)) {
    const std::size_t take = std::min(n, parts->iov_len);
    parts->iov_base = static_cast<std::uint8_t*>(parts->iov_base) + take;
    parts->iov_len -= take;
    n -= take;
    if (parts->iov_len == 0) {
      ++parts;
      --count;
    }
    if (count == 0) return;
  }
}

}  // namespace

Delivered read_available_at(int fd, std::uint64_t file_length, std::uint64_t offset, iovec* parts, int count) {
  Delivered delivered;
  consume(parts, count, 0);
  while (count > 0 && offset < file_length) {
    const ssize_t got = ::preadv(fd, parts, count, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) delivered.failure = IoError::from_errno(errno);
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
    if (n == 0) return tl::unexpected(IoError::write_zero());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

[[nodiscard]] IoResult<void> read_exact_at(int fd, std::uint8_t* out, std::size_t n, std::uint64_t offset) {
  iovec part{out, n};
  const Delivered delivered = read_available_at(fd, std::numeric_limits<std::uint64_t>::max(), offset, &part, 1);
  if (delivered.bytes == n) return {};
  return tl::unexpected(delivered.shortfall());
}

[[nodiscard]] IoResult<std::uint64_t> current_position(int fd) {
  const off_t pos = ::lseek(fd, 0, SEEK_CUR);
  if (pos < 0) return tl::unexpected(IoError::from_errno(errno));
  return static_cast<std::uint64_t>(pos);
}

[[nodiscard]] IoResult<void> seek_to(int fd, std::uint64_t offset) {
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return tl::unexpected(IoError::from_errno(errno));
  return {};
}

[[nodiscard]] IoResult<std::uint64_t> file_length(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return tl::unexpected(IoError::from_errno(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace posix
}  // namespace velmora_common
