/*
 * Implements the two ImageSink kinds: a byte vector in memory, and a file descriptor that is
 * written and read at explicit offsets. The platform helpers at the top map to pwrite, pread and
 * ftruncate on POSIX and to the common Windows wrappers otherwise, so FileSink's loops are shared
 * by both platforms. FileSink keeps the image size itself, starting at zero and updated by each
 * write and truncate, and checks reads against that count rather than asking the file. After
 * close, every FileSink operation except size and close throws logic_error.
 */
#include "sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "velmora/common/windows_posix.hpp"

namespace velmora_synth::detail {

namespace {

using velmora_common::binary::Bytes;

#ifdef _WIN32
ssize_t write_some_at(int fd, const void* data, std::size_t n, std::uint64_t offset) {
  return static_cast<ssize_t>(velmora_common::windows::write_at(fd, data, n, offset));
}
ssize_t read_some_at(int fd, void* out, std::size_t n, std::uint64_t offset) {
  return static_cast<ssize_t>(velmora_common::windows::read_at(fd, out, n, offset));
}
// _chsize_s returns zero on success. It is mapped to the 0 / -1 convention of ftruncate so that
// truncate tests both platforms the same way.
int truncate_to(int fd, std::uint64_t length) { return ::_chsize_s(fd, static_cast<long long>(length)) == 0 ? 0 : -1; }
#else
ssize_t write_some_at(int fd, const void* data, std::size_t n, std::uint64_t offset) {
  return ::pwrite(fd, data, n, static_cast<off_t>(offset));
}
ssize_t read_some_at(int fd, void* out, std::size_t n, std::uint64_t offset) {
  return ::pread(fd, out, n, static_cast<off_t>(offset));
}
int truncate_to(int fd, std::uint64_t length) { return ::ftruncate(fd, static_cast<off_t>(length)); }
#endif

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Written as two comparisons so that offset + n is never computed. Example: offset 10, n 5 and
// size 12 fail, because 5 > 12 - 10.
void require_inside(std::uint64_t offset, std::size_t n, std::uint64_t size) {
  if (offset > size || n > size - offset) throw std::out_of_range("read past the end of the DAT image");
}

class MemorySink final : public ImageSink {
 public:
  void write_at(std::uint64_t offset, ByteView data) override {
    // resize value-initialises the new bytes, so a gap before offset reads back as zeros, as the
    // interface requires.
    if (bytes_.size() < offset + data.size()) bytes_.resize(offset + data.size());
    std::copy(data.begin(), data.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  void read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    require_inside(offset, out.size(), bytes_.size());
    std::memcpy(out.data(), bytes_.data() + offset, out.size());
  }
  void truncate(std::uint64_t length) override { bytes_.resize(length); }
  std::uint64_t size() const override { return bytes_.size(); }

 private:
  Bytes bytes_;
};

class FileSink final : public ImageSink {
 public:
  explicit FileSink(const std::string& path) : path_(path) {
    // O_TRUNC makes the file start empty, which matches size_ starting at 0.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) throw_errno("cannot create " + path);
  }
  // Takes over the descriptor by releasing it from the UniqueFd. size_ starts at 0, so the file is
  // treated as empty.
  FileSink(velmora_common::UniqueFd file, std::string name) : path_(std::move(name)), fd_(file.release()) {}
  ~FileSink() override { FileSink::close(); }

  void write_at(std::uint64_t offset, ByteView data) override {
    require_open();
    for (std::size_t done = 0; done < data.size();) {
      const ssize_t n = write_some_at(fd_, data.data() + done, data.size() - done, offset + done);
      // An interrupted call is retried at the same offset. Any other failure, or a write of zero
      // bytes, throws instead of looping.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw_errno("cannot write " + path_);
      done += static_cast<std::size_t>(n);
    }
    // Taking the max leaves the size unchanged when a write lands wholly inside the image.
    size_ = std::max(size_, offset + data.size());
  }
  void read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    require_open();
    require_inside(offset, out.size(), size_);
    for (std::size_t done = 0; done < out.size();) {
      const ssize_t n = read_some_at(fd_, out.data() + done, out.size() - done, offset + done);
      if (n < 0 && errno == EINTR) continue;
      // Zero bytes read means the file ended before out was filled; this throws rather than
      // retrying forever.
      if (n <= 0) throw_errno("cannot read " + path_);
      done += static_cast<std::size_t>(n);
    }
  }
  void truncate(std::uint64_t length) override {
    require_open();
    if (truncate_to(fd_, length) != 0) throw_errno("cannot truncate " + path_);
    size_ = length;
  }
  std::uint64_t size() const override { return size_; }
  // Sets fd_ to -1 so that a second close, or the destructor after an explicit close, does
  // nothing.
  void close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  void require_open() const {
    if (fd_ < 0) throw std::logic_error("DAT builder used after close");
  }

  std::string path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace

std::unique_ptr<ImageSink> memory_sink() { return std::make_unique<MemorySink>(); }
std::unique_ptr<ImageSink> file_sink(const std::string& path) { return std::make_unique<FileSink>(path); }
std::unique_ptr<ImageSink> file_sink(velmora_common::UniqueFd file, std::string name) {
  return std::make_unique<FileSink>(std::move(file), std::move(name));
}

}  // namespace velmora_synth::detail
