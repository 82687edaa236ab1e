/*
 * Owns a file descriptor through UniqueFd and wraps the POSIX calls the archive code needs.
 * UniqueFd closes what it holds on destruction or move-assignment, and release hands the
 * descriptor back while leaving -1, so nothing closes it twice. The whole-buffer write and the
 * positioned read loop over partial transfers, retry EINTR and turn errno into an IoError.
 */
#include "posix_file.hpp"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace velmora_dat::archive {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check a self-assignment would close its own descriptor and then keep the closed
  // number.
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

IoResult<void> write_all(int fd, ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(IoError::from_errno(errno));
    // A zero-byte write with data still left is reported instead of looping forever.
    if (n == 0) return tl::unexpected(IoError::write_zero());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

IoResult<void> read_exact_at(int fd, std::uint8_t* out, std::size_t n, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < n) {
    // pread at offset + done leaves the shared file position untouched.
    const ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return tl::unexpected(IoError::from_errno(errno));
    if (got == 0) return tl::unexpected(IoError::unexpected_eof());
    done += static_cast<std::size_t>(got);
  }
  return {};
}

IoResult<std::uint64_t> current_position(int fd) {
  const off_t pos = ::lseek(fd, 0, SEEK_CUR);
  if (pos < 0) return tl::unexpected(IoError::from_errno(errno));
  return static_cast<std::uint64_t>(pos);
}

IoResult<void> seek_to(int fd, std::uint64_t offset) {
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return tl::unexpected(IoError::from_errno(errno));
  return {};
}

IoResult<std::uint64_t> file_length(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return tl::unexpected(IoError::from_errno(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace posix
}  // namespace velmora_dat::archive
