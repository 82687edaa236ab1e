// The Windows form of writing files into a folder. A folder is held open as a directory handle
// behind a C runtime descriptor, so the folder cannot be removed or renamed while files are
// written into it; each file is written through OutputFile (a temporary beside it, flushed, then
// moved over the name) into the folder's final path. A subfolder that is a reparse point (a
// symbolic link or junction) is refused, as a symbolic link is on Linux.
#include "velmora/cli/folder_writer.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <filesystem>

#include <fmt/format.h>

#include "velmora/common/output_file.hpp"
#include "velmora/common/posix_file.hpp"
#include "velmora/common/windows_posix.hpp"

namespace velmora_cli {

using velmora_common::UniqueFd;
namespace windows = velmora_common::windows;

namespace {

std::string windows_error(const std::string& what) {
  return fmt::format("{}: {}", what, std::strerror(windows::errno_from_windows(::GetLastError())));
}

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

Result<UniqueFd> open_folder(const std::wstring& path, const std::string& shown) {
  HANDLE handle = ::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fail(windows_error("cannot open folder " + shown));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    ::CloseHandle(handle);
    return fail(fmt::format("cannot open folder {}: not a folder (or a link to one)", shown));
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_NOINHERIT);
  if (fd < 0) {
    ::CloseHandle(handle);
    return fail("cannot open folder " + shown + ": too many open files");
  }
  return UniqueFd(fd);
}

std::filesystem::path folder_path(int folder) {
  std::wstring path(32768, L'\0');
  const DWORD length = ::GetFinalPathNameByHandleW(handle_of(folder), path.data(), 32768, FILE_NAME_NORMALIZED);
  path.resize(length < 32768 ? length : 0);
  return path;
}

}  // namespace

[[nodiscard]] Result<UniqueFd> open_output_folder(const std::string& dir) {
  std::error_code error;
  std::filesystem::create_directories(windows::widen(dir), error);
  if (error) return fail(fmt::format("cannot create {}: {}", dir, error.message()));
  return open_folder(windows::widen(dir), dir);
}

[[nodiscard]] Result<UniqueFd> open_subfolder(int parent, const std::string& name,
                                                                 const std::string& shown) {
  const std::filesystem::path path = folder_path(parent) / windows::widen(name);
  if (!::CreateDirectoryW(path.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
    return fail(windows_error("cannot create " + shown));
  return open_folder(path.wstring(), shown);
}

// Each file is put in place as soon as it is written: MoveFileExW with MOVEFILE_WRITE_THROUGH
// returns once the file and its new name are on the disk, so there is no batch of syncs to share.
Result<void> FolderWriter::write(int folder, const std::string& name,
                                                    std::span<const std::uint8_t> bytes, const std::string& shown) {
  const std::filesystem::path path = folder_path(folder) / windows::widen(name);
  auto file = velmora_common::OutputFile::create(windows::narrow(path.wstring()));
  if (!file) return fail(fmt::format("cannot create {}: {}", shown, file.error().message()));
  if (auto written = velmora_common::posix::write_all(file->descriptor(), bytes); !written)
    return fail(fmt::format("cannot write {}: {}", shown, written.error().message()));
  if (auto placed = file->commit(); !placed)
    return fail(fmt::format("cannot create {}: {}", shown, placed.error().message()));
  return {};
}

Result<void> FolderWriter::put_in_place() { return {}; }

// Windows cannot sync a folder; each file was moved into place with MOVEFILE_WRITE_THROUGH, which
// returns only once the new name is on the disk.
[[nodiscard]] Result<void> sync_written_folder(int, const std::string&) { return {}; }

std::string id_file_name(std::uint32_t id) { return fmt::format("{:08X}.bin", id); }

}  // namespace velmora_cli
