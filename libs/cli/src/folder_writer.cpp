#include "velmora/cli/folder_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace velmora_cli {

using velmora_common::UniqueFd;

namespace {

std::string system_error(const std::string& what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// A file is written under no name, or a hidden temporary one, and only then given its own name,
// so an existing file is replaced whole or not at all: a failed or interrupted write never leaves
// it cut short. Renaming onto a symbolic link replaces the link itself; its target is untouched.
class StagedFile {
 public:
  StagedFile(int folder, std::string name) : folder_(folder), name_(std::move(name)) {}
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile() {
    if (!temp_.empty()) ::unlinkat(folder_, temp_.c_str(), 0);
  }

  bool open() {
    fd_ = UniqueFd(::openat(folder_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (fd_.get() >= 0) return true;
    // Some file systems have no unnamed files: a hidden name only this process uses.
    temp_ = fmt::format(".{}.{}.tmp", name_, ::getpid());
    fd_ = UniqueFd(::openat(folder_, temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd_.get() < 0) temp_.clear();
    return fd_.get() >= 0;
  }

  bool write(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
  }

  bool publish() {
    if (temp_.empty()) {
      const std::string self = fmt::format("/proc/self/fd/{}", fd_.get());
      if (::linkat(AT_FDCWD, self.c_str(), folder_, name_.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
      if (errno != EEXIST) return false;
      temp_ = fmt::format(".{}.{}.tmp", name_, ::getpid());
      ::unlinkat(folder_, temp_.c_str(), 0);
      if (::linkat(AT_FDCWD, self.c_str(), folder_, temp_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        temp_.clear();
        return false;
      }
    }
    if (::renameat(folder_, temp_.c_str(), folder_, name_.c_str()) != 0) return false;
    temp_.clear();
    return true;
  }

 private:
  int folder_;
  std::string name_;
  std::string temp_;  // the hidden name while one exists
  UniqueFd fd_;
};

}  // namespace

[[nodiscard]] tl::expected<UniqueFd, std::string> open_output_folder(const std::string& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return tl::unexpected(fmt::format("cannot create {}: {}", dir, error.message()));
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return tl::unexpected(system_error("cannot open " + dir));
  return fd;
}

[[nodiscard]] tl::expected<UniqueFd, std::string> open_subfolder(int parent, const std::string& name, const std::string& shown) {
  if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST)
    return tl::unexpected(system_error("cannot create " + shown));
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return tl::unexpected(system_error("cannot open folder " + shown));
  return fd;
}

[[nodiscard]] tl::expected<void, std::string> write_file_in(int folder, const std::string& name, std::span<const std::uint8_t> bytes,
                                              const std::string& shown) {
  StagedFile staged(folder, name);
  if (!staged.open()) return tl::unexpected(system_error("cannot create " + shown));
  if (!staged.write(bytes)) return tl::unexpected(system_error("cannot write " + shown));
  if (!staged.publish()) return tl::unexpected(system_error("cannot create " + shown));
  return {};
}

std::string id_file_name(std::uint32_t id) { return fmt::format("{:08X}.bin", id); }

}  // namespace velmora_cli
