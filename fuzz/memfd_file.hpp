// An anonymous in-memory file holding one fuzz input, reachable by path for code that opens
// files by name. One file is reused across inputs: each input replaces the previous contents.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "fuzz_support.hpp"

namespace velmora_fuzz {

class MemfdFile {
 public:
  explicit MemfdFile(const char* name) : fd_(::memfd_create(name, MFD_CLOEXEC)) {
    require(fd_ >= 0, "memfd_create succeeds");
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  MemfdFile(const MemfdFile&) = delete;
  MemfdFile& operator=(const MemfdFile&) = delete;
  ~MemfdFile() { ::close(fd_); }

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

  void replace(const std::uint8_t* data, std::size_t size) {
    require(::ftruncate(fd_, 0) == 0, "truncating the in-memory file succeeds");
    std::size_t done = 0;
    while (done < size) {
      const ssize_t wrote = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      require(wrote > 0, "writing the in-memory file succeeds");
      done += static_cast<std::size_t>(wrote);
    }
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace velmora_fuzz
