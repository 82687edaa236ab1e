/*
 * Opens a path for reading only when it is a regular file. It returns the descriptor owned by a
 * UniqueFd, or an IoError that says what the path is instead.
 */
#include "velmora/common/input_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

namespace velmora_common {

namespace {

const char* file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "an unknown kind of file";
}

// open(2) fails on a socket with "No such device or address"; say what the path is instead.
IoError open_failure(const std::string& path, int code) {
  struct stat info {};
  if (code == ENXIO && ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
    return IoError::not_regular_file(file_kind(info.st_mode));
  return IoError::from_errno(code);
}

}  // namespace

tl::expected<UniqueFd, IoError> open_regular_input(const std::string& path) {
  // O_NONBLOCK keeps open from waiting on a FIFO that has no writer. O_NOCTTY keeps a terminal
  // from becoming the controlling terminal.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return tl::unexpected(open_failure(path, errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return tl::unexpected(IoError::from_errno(errno));
  if (!S_ISREG(info.st_mode)) return tl::unexpected(IoError::not_regular_file(file_kind(info.st_mode)));
  // Once the file is known to be regular, blocking mode is restored so that later reads behave
  // normally.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return tl::unexpected(IoError::from_errno(errno));
  return fd;
}

}  // namespace velmora_common
