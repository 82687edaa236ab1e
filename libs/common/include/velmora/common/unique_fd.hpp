// UniqueFd: sole owner of a POSIX file descriptor, closed when the owner goes away.
#pragma once

#include <tl/expected.hpp>

#include "velmora/common/io_error.hpp"

namespace velmora_common {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  int release();
  // Closes now and reports what close(2) reports; the descriptor is released either way.
  [[nodiscard]] tl::expected<void, IoError> close();

 private:
  int fd_;
};

}  // namespace velmora_common
