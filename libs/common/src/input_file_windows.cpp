#include "velmora/common/input_file.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "velmora/common/windows_posix.hpp"

namespace velmora_common {

namespace {

IoError last_windows_error() { return IoError::from_errno(windows::errno_from_windows(::GetLastError())); }

const char* handle_kind(DWORD type) {
  if (type == FILE_TYPE_PIPE) return "a FIFO";
  if (type == FILE_TYPE_CHAR) return "a character device";
  return "an unknown kind of file";
}

}  // namespace

// Opened with every sharing mode, so that an input stays readable, renamable and removable by
// others as a Linux file is; nothing here writes it. A folder is refused before opening (Windows
// opens one only with backup semantics), a device or pipe after.
tl::expected<UniqueFd, IoError> open_regular_input(const std::string& path) {
  const std::wstring wide = windows::widen(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return tl::unexpected(IoError::not_regular_file("a directory"));
  HANDLE handle = ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return tl::unexpected(last_windows_error());
  if (const DWORD type = ::GetFileType(handle); type != FILE_TYPE_DISK) {
    ::CloseHandle(handle);
    return tl::unexpected(IoError::not_regular_file(handle_kind(type)));
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) {
    ::CloseHandle(handle);
    return tl::unexpected(IoError::from_errno(EMFILE));
  }
  return UniqueFd(fd);
}

}  // namespace velmora_common
