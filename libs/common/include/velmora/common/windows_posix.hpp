// The few POSIX calls the Windows build keeps using on C runtime descriptors, in their Windows
// forms: positioned reads and writes through the descriptor's handle with an OVERLAPPED offset,
// 64-bit seeks and lengths, truncation and flushing. Included only by _WIN32 code paths; the
// POSIX build uses the system's own.
#pragma once
#ifdef _WIN32

#include <fcntl.h>
#include <io.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

// A descriptor is not inherited by child processes: the Windows spelling of close-on-exec.
#ifndef O_CLOEXEC
#define O_CLOEXEC _O_NOINHERIT
#endif

namespace velmora_common::windows {

// UTF-8 (what the programs hold paths in) to UTF-16 for the wide Windows calls, and back.
std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& utf16);

// The errno value closest to a Windows error code, so that messages read as on Linux.
int errno_from_windows(unsigned long code);

// pread and pwrite: `n` bytes at `offset`, not moving any shared position the caller relies on.
// -1 with errno set on failure; 0 from a read at or past the end.
long long read_at(int fd, void* out, std::size_t n, std::uint64_t offset);
long long write_at(int fd, const void* data, std::size_t n, std::uint64_t offset);

// fsync: the file's data and metadata to the disk (FlushFileBuffers). 0, or -1 with errno.
int flush_to_disk(int fd);

// Whether standard error is a console that interprets virtual-terminal sequences (Windows 10
// and later, once the program has asked for them): the only place a progress bar is drawn.
bool stderr_is_vt_console();

}  // namespace velmora_common::windows

#endif
