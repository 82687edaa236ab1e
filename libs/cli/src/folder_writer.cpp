#include "velmora/cli/folder_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace velmora_cli {

using velmora_common::UniqueFd;

namespace {

std::string system_error(const std::string& what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

}  // namespace

tl::expected<UniqueFd, std::string> open_output_folder(const std::string& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return tl::unexpected(fmt::format("cannot create {}: {}", dir, error.message()));
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return tl::unexpected(system_error("cannot open " + dir));
  return fd;
}

tl::expected<UniqueFd, std::string> open_subfolder(int parent, const std::string& name, const std::string& shown) {
  if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST)
    return tl::unexpected(system_error("cannot create " + shown));
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return tl::unexpected(system_error("cannot open folder " + shown));
  return fd;
}

tl::expected<void, std::string> write_file_in(int folder, const std::string& name, std::span<const std::uint8_t> bytes,
                                              const std::string& shown) {
  const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return tl::unexpected(system_error("cannot create " + shown));
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    const std::string reason = system_error("cannot write " + shown);
    ::close(fd);
    return tl::unexpected(reason);
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) return tl::unexpected(system_error("cannot write " + shown));
  return {};
}

std::string id_file_name(std::uint32_t id) { return fmt::format("{:08X}.bin", id); }

}  // namespace velmora_cli
