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

#include "velmora/common/output_file.hpp"
#include "velmora/common/posix_file.hpp"

namespace velmora_cli {

using velmora_common::UniqueFd;

namespace {

std::string system_error(const std::string& what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

std::string io_failure(const std::string& what, const velmora_common::IoError& error) {
  return fmt::format("{}: {}", what, error.message());
}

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

// Written as dat2qpk writes its archive: to a temporary beside the file, synced, then renamed
// over it, so an existing file is replaced whole or not at all, and a failed or interrupted
// write leaves no temporary (a signal removes it too). Renaming onto a symbolic link replaces
// the link itself; its target is untouched.
[[nodiscard]] tl::expected<void, std::string> write_file_in(int folder, const std::string& name, std::span<const std::uint8_t> bytes,
                                              const std::string& shown) {
  auto output = velmora_common::OutputFile::create_in(folder, name);
  if (!output) return tl::unexpected(io_failure("cannot create " + shown, output.error()));
  if (auto written = velmora_common::posix::write_all(output->descriptor(), bytes); !written)
    return tl::unexpected(io_failure("cannot write " + shown, written.error()));
  if (auto placed = output->commit(); !placed) return tl::unexpected(io_failure("cannot create " + shown, placed.error()));
  return {};
}

[[nodiscard]] tl::expected<void, std::string> sync_written_folder(int folder, const std::string& shown) {
  if (auto synced = velmora_common::sync_folder(folder); !synced)
    return tl::unexpected(io_failure("cannot sync " + shown, synced.error()));
  return {};
}

std::string id_file_name(std::uint32_t id) { return fmt::format("{:08X}.bin", id); }

}  // namespace velmora_cli
