/*
 * Guards an output from replacing a file that is not an archive, and notices inputs that change
 * during a run. refuse_to_replace_other_files looks only at a non-empty regular output. It opens
 * that file read-only and compares its first bytes with the QPK magic, and every refusal is a
 * Validation error that ends with the --force hint. InputStamps records a FileStamp per input path
 * when it is built, and check_unchanged stamps each path again and compares them, so it must be
 * built before the inputs are read. The stat-based and Win32-handle-based helpers are chosen at
 * compile time.
 */
#include "safeguards.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <array>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "velmora/common/binary.hpp"
#include "velmora/common/input_file.hpp"
#include "velmora/common/posix_file.hpp"
#include "velmora/common/unique_fd.hpp"
#include "velmora/dat/archive/format.hpp"
#include "velmora/common/utf8_path.hpp"

namespace velmora_tools::dat2qpk {

namespace {

using velmora_common::UniqueFd;
using velmora_common::binary::debug_quote;

// Ends every refusal message, after a semicolon, so each one says how to override it.
constexpr const char* kForceHint = "--force replaces it anyway";

// Gives "the output "PATH" WHY; --force replaces it anyway", with the path quoted by debug_quote.
ToolError refusal(const std::filesystem::path& output, const std::string& why) {
  return ToolError::Validation{fmt::format("the output {} {}; {}", debug_quote(velmora_common::utf8_of(output)), why, kForceHint)};
}

// True only when the kMagic.size() bytes read at offset 0 equal the magic; a read that fails
// counts as no magic, so such a file is refused.
bool begins_with_archive_magic(int fd) {
  std::array<std::uint8_t, velmora_dat::archive::QpkHeader::kMagic.size()> start{};
  return velmora_common::posix::read_exact_at(fd, start.data(), start.size(), 0).has_value() &&
         start == velmora_dat::archive::QpkHeader::kMagic;
}

// Exact match of both fields with no tolerance: one nanosecond of difference makes two stamps
// unequal.
bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

#ifdef _WIN32
// Splits 100 ns ticks into seconds and nanoseconds: 25,000,003 ticks give 2 s and 5,000,003 × 100
// = 500,000,300 ns.
timespec from_ticks(LARGE_INTEGER ticks) {  // 100 ns units
  return timespec{static_cast<time_t>(ticks.QuadPart / 10000000), static_cast<long>(ticks.QuadPart % 10000000 * 100)};
}

std::optional<FileStamp> stamp_of(const std::filesystem::path& path) {
  // Access 0 asks only for metadata; the sharing flags keep others free to write or delete, and
  // FILE_FLAG_BACKUP_SEMANTICS lets a directory open too.
  HANDLE file = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION id{};
  FILE_BASIC_INFO times{};
  // Both queries must succeed; the handle is closed before the result is checked, so neither
  // outcome keeps it open.
  const bool known = ::GetFileInformationByHandle(file, &id) &&
                     ::GetFileInformationByHandleEx(file, FileBasicInfo, &times, sizeof times);
  ::CloseHandle(file);
  if (!known) return std::nullopt;
  // The index and size are each joined from 32-bit halves: high 1 and low 5 give 4,294,967,301.
  return FileStamp{id.dwVolumeSerialNumber, (std::uint64_t{id.nFileIndexHigh} << 32) | id.nFileIndexLow,
                   static_cast<std::int64_t>((std::uint64_t{id.nFileSizeHigh} << 32) | id.nFileSizeLow),
                   from_ticks(times.LastWriteTime), from_ticks(times.ChangeTime)};
}

bool is_nonempty_regular_file(const std::filesystem::path& path) {
  std::error_code error;
  // file_size with an error_code returns (uintmax_t)-1 on failure, which is > 0, so only the final
  // !error check rejects it.
  return std::filesystem::is_regular_file(path, error) && std::filesystem::file_size(path, error) > 0 && !error;
}

// Gives the caller an owned descriptor, or -1 with errno set from the open error, which is the
// shape the POSIX branch gives.
int open_read_only(const std::filesystem::path& path) {
  auto opened = velmora_common::open_regular_input(velmora_common::utf8_of(path));
  if (opened) return opened->release();
  errno = opened.error().code();
  return -1;
}
#else
// stat follows symbolic links, so the stamp describes the file the path finally names.
std::optional<FileStamp> stamp_of(const std::filesystem::path& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileStamp{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

bool is_nonempty_regular_file(const std::filesystem::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size != 0;
}

// O_NONBLOCK keeps the open from blocking on a special file; O_CLOEXEC keeps the descriptor out of
// child processes.
int open_read_only(const std::filesystem::path& path) { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }
#endif

}  // namespace

ToolResult<void> refuse_to_replace_other_files(const std::filesystem::path& output) {
  // Only a regular file is opened: opening a device can act on it (a tape rewinds).
  if (!is_nonempty_regular_file(output)) return {};
  // UniqueFd closes the descriptor on every return below.
  UniqueFd existing(open_read_only(output));
  if (existing.get() < 0) {
    // errno is copied at once, before any later call can overwrite it.
    const int error = errno;
    // Only a permission failure is refused, because then the content cannot be checked.
    if (error != EACCES && error != EPERM) return {};  // the output's own creation reports the rest
    return tl::unexpected(refusal(output, fmt::format("cannot be read to tell whether it is a QPK archive ({})",
                                                      velmora_common::IoError::from_errno(error).message())));
  }
  // An existing archive may be replaced. A file shorter than the magic is refused.
  if (begins_with_archive_magic(existing.get())) return {};
  return tl::unexpected(refusal(
      output, "exists and is not a QPK archive; was the output path forgotten? The last path is always the output"));
}

bool operator==(const FileStamp& a, const FileStamp& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size && same_time(a.modified, b.modified) &&
         same_time(a.changed, b.changed);
}

// Stamps are kept in input order; a path stat cannot examine records nullopt, which compares equal
// to a later nullopt.
InputStamps::InputStamps(const std::vector<DatInputSpec>& inputs) {
  for (const DatInputSpec& input : inputs) {
    paths_.push_back(input.path);
    stamps_.push_back(stamp_of(input.path));
  }
}

// Stops at the first path whose stamp differs; an input that appeared or vanished differs because
// one side is nullopt.
ToolResult<void> InputStamps::check_unchanged() const {
  for (std::size_t i = 0; i < paths_.size(); ++i)
    if (stamp_of(paths_[i]) != stamps_[i])
      return tl::unexpected(
          ToolError::Validation{fmt::format("input changed while it was read: {}", velmora_common::utf8_of(paths_[i]))});
  return {};
}

}  // namespace velmora_tools::dat2qpk
