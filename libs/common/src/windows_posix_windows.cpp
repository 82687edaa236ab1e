/*
 * Supplies the Windows side of POSIX-style helpers: UTF-8/UTF-16 conversion, a map from Win32
 * error codes to errno values, positioned reads and writes on C runtime descriptors, flushing, and
 * a console check. The I/O functions look up the OS handle behind the descriptor, pass the offset
 * in an OVERLAPPED, and cap the length at one DWORD. On failure they set errno through
 * errno_from_windows and return -1, so callers can handle them like POSIX calls.
 */
#include "velmora/common/windows_posix.hpp"

#include <windows.h>

#include <cerrno>
#include <limits>

namespace velmora_common::windows {

std::wstring widen(const std::string& utf8) {
  // Empty input returns at once, without calling the conversion API.
  if (utf8.empty()) return {};
  // The first call, given no output buffer, only counts the UTF-16 units needed. The second call
  // fills a string of exactly that size.
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), length);
  return out;
}

std::string narrow(const std::wstring& utf16) {
  if (utf16.empty()) return {};
  const int size = static_cast<int>(utf16.size());
  // Same two-pass pattern as widen: first count the UTF-8 bytes needed, then convert into a string
  // of that size.
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, out.data(), length, nullptr, nullptr);
  return out;
}

int errno_from_windows(unsigned long code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_INVALID_HANDLE: return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    // Any code not listed here becomes EIO.
    default: return EIO;
  }
}

namespace {

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// Splits the 64-bit offset into 32-bit halves. Example: offset 0x100000010 gives Offset 0x10 and
// OffsetHigh 1.
OVERLAPPED at_offset(std::uint64_t offset) {
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  where.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return where;
}

// One call moves at most a DWORD's worth; callers loop over the rest.
DWORD chunk(std::size_t n) { return static_cast<DWORD>(std::min<std::size_t>(n, std::numeric_limits<DWORD>::max())); }

}  // namespace

// ReadFile with an OVERLAPPED offset reads at that offset on a handle opened for ordinary
// (synchronous) I/O, so workers sharing one handle each get the bytes they asked for.
long long read_at(int fd, void* out, std::size_t n, std::uint64_t offset) {
  OVERLAPPED where = at_offset(offset);
  DWORD got = 0;
  // got can be less than n when chunk capped the length or the file ended, and callers loop over
  // the rest.
  if (::ReadFile(handle_of(fd), out, chunk(n), &got, &where)) return got;
  const DWORD error = ::GetLastError();
  // A read starting at or past the end of the file fails with ERROR_HANDLE_EOF. That becomes 0,
  // the POSIX end-of-file result.
  if (error == ERROR_HANDLE_EOF) return 0;
  errno = errno_from_windows(error);
  return -1;
}

long long write_at(int fd, const void* data, std::size_t n, std::uint64_t offset) {
  OVERLAPPED where = at_offset(offset);
  DWORD put = 0;
  // put may fall short of n when chunk capped the length, leaving the caller to write the
  // remainder.
  if (::WriteFile(handle_of(fd), data, chunk(n), &put, &where)) return put;
  errno = errno_from_windows(::GetLastError());
  return -1;
}

int flush_to_disk(int fd) {
  if (::FlushFileBuffers(handle_of(fd))) return 0;
  errno = errno_from_windows(::GetLastError());
  return -1;
}

bool stderr_is_vt_console() {
  DWORD mode = 0;
  // False when standard error is redirected (GetConsoleMode fails) or when the console has
  // virtual-terminal processing off.
  return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) && (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace velmora_common::windows
