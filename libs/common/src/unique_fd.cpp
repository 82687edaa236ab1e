#include "velmora/common/unique_fd.hpp"

#include <cerrno>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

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

}  // namespace velmora_common
