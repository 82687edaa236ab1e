// The Windows form of OutputFile. The same promises as on Linux, with Windows' own calls: the
// temporary is created beside the destination (CREATE_NEW), flushed with FlushFileBuffers and
// put in place with MoveFileExW (MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, which
// returns only once the move is on disk, so there is no folder to sync). Ctrl-C, Ctrl-Break and
// closing the console reach a console control handler, which removes the temporaries and ends
// the process as Windows ends an interrupted console program.
#include "velmora/common/output_file.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cwchar>
#include <filesystem>
#include <mutex>
#include <random>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "velmora/common/windows_posix.hpp"

namespace velmora_common {

namespace {

using windows::widen;

// The temporaries the control handler and abandon_outputs() remove. abandon_outputs() also runs
// when memory has run out, so names live in fixed storage and slots are claimed with atomics.
constexpr std::size_t kSlots = 8;
constexpr std::size_t kPathCapacity = 4096;
enum SlotState : int { kFree, kReserved, kArmed };

struct Slot {
  std::atomic<int> state{kFree};
  wchar_t path[kPathCapacity] = {};
};

std::array<Slot, kSlots> slots;
std::atomic<void (*)() noexcept> interrupt_hook{nullptr};
std::atomic<bool> run_succeeded{false};
constexpr int kNameAttempts = 100;
// What Windows' default handler ends a console program with on Ctrl-C (STATUS_CONTROL_C_EXIT).
constexpr UINT kInterruptedStatus = 0xC000013A;

// Held by an InterruptDeferral; the control handler runs on a thread of its own and takes it
// before acting, so an interruption waits for a rename in progress.
std::mutex& deferral_mutex() {
  static std::mutex mutex;
  return mutex;
}

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  const std::lock_guard<std::mutex> wait_for_commit(deferral_mutex());
  abandon_outputs();
  ::ExitProcess(run_succeeded.load() ? 0 : kInterruptedStatus);
}

void ensure_interrupt_handler() {
  static std::once_flag handler;
  std::call_once(handler, [] { ::SetConsoleCtrlHandler(on_console_event, TRUE); });
}

IoError last_error() { return IoError::from_errno(windows::errno_from_windows(::GetLastError())); }

int reserve_slot(const std::wstring& path) {
  if (path.size() >= kPathCapacity) return -1;
  for (std::size_t i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (!slots[i].state.compare_exchange_strong(expected, kReserved)) continue;
    std::wmemcpy(slots[i].path, path.c_str(), path.size() + 1);
    return static_cast<int>(i);
  }
  return -1;
}

void release_slot(int slot) { slots[static_cast<std::size_t>(slot)].state.store(kFree); }

std::string random_suffix() {
  std::random_device entropy;
  return fmt::format("{:08x}{:04x}", entropy(), entropy() & 0xFFFFu);
}

std::wstring temporary_name(const std::filesystem::path& destination) {
  const std::wstring name = destination.filename().wstring().substr(0, 200);
  return (destination.parent_path() / fmt::format(L".{}.tmp-{}", name, widen(random_suffix()))).wstring();
}

// FILE_SHARE_DELETE lets the control handler remove the temporary while it is still open; the
// name goes at once and the file with the process's last handle.
HANDLE create_new(const std::wstring& name) {
  return ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                       CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
}

tl::expected<UniqueFd, IoError> descriptor_for(HANDLE handle) {
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDWR | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) {
    ::CloseHandle(handle);
    return tl::unexpected(IoError::from_errno(EMFILE));
  }
  return UniqueFd(fd);
}

struct Temporary {
  UniqueFd file;
  int slot;
};

[[nodiscard]] tl::expected<Temporary, IoError> create_temporary(const std::filesystem::path& destination) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::wstring name = temporary_name(destination);
    const int slot = reserve_slot(name);
    if (slot < 0) return tl::unexpected(IoError::from_errno(name.size() >= kPathCapacity ? ENAMETOOLONG : EMFILE));
    HANDLE handle = create_new(name);
    if (handle != INVALID_HANDLE_VALUE) {
      slots[static_cast<std::size_t>(slot)].state.store(kArmed);
      auto file = descriptor_for(handle);
      if (!file) {
        ::DeleteFileW(name.c_str());
        release_slot(slot);
        return tl::unexpected(file.error());
      }
      return Temporary{std::move(*file), slot};
    }
    const DWORD error = ::GetLastError();
    release_slot(slot);
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
      return tl::unexpected(IoError::from_errno(windows::errno_from_windows(error)));
  }
  return tl::unexpected(IoError::from_errno(EEXIST));
}

// An existing path opened only to ask about it (no read or write access), links followed.
struct Existing {
  HANDLE handle = INVALID_HANDLE_VALUE;
  Existing(const Existing&) = delete;
  explicit Existing(const std::string& path)
      : handle(::CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)) {}
  ~Existing() {
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
  bool found() const { return handle != INVALID_HANDLE_VALUE; }
};

std::optional<BY_HANDLE_FILE_INFORMATION> identity(const std::string& path) {
  const Existing file(path);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file.found() || !::GetFileInformationByHandle(file.handle, &info)) return std::nullopt;
  return info;
}

// Where writing `path` must land: the file a symbolic link points at, so the link stays. Paths
// are converted from UTF-8 here, not by std::filesystem, whose narrow form is not UTF-8 on
// Windows.
std::filesystem::path final_path(const std::string& path, const Existing& existing) {
  const DWORD attributes = ::GetFileAttributesW(widen(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return widen(path);
  std::wstring target(kPathCapacity, L'\0');
  const DWORD length = ::GetFinalPathNameByHandleW(existing.handle, target.data(), kPathCapacity, FILE_NAME_NORMALIZED);
  if (length == 0 || length >= kPathCapacity) return widen(path);
  target.resize(length);
  return target;
}

}  // namespace

std::optional<std::size_t> same_file_as_input(const std::string& output, std::span<const std::string> inputs) {
  const auto out = identity(output);
  if (!out) return std::nullopt;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto in = identity(inputs[i]);
    if (in && in->dwVolumeSerialNumber == out->dwVolumeSerialNumber && in->nFileIndexHigh == out->nFileIndexHigh &&
        in->nFileIndexLow == out->nFileIndexLow)
      return i;
  }
  return std::nullopt;
}

tl::expected<OutputFile, IoError> OutputFile::create(const std::string& path) {
  ensure_interrupt_handler();
  const Existing existing(path);
  const std::filesystem::path destination = existing.found() ? final_path(path, existing) : std::filesystem::path(widen(path));
  if (existing.found() && ::GetFileType(existing.handle) != FILE_TYPE_DISK) {
    // A device such as NUL cannot be replaced by a move and is written directly.
    HANDLE direct = ::CreateFileW(destination.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (direct == INVALID_HANDLE_VALUE) return tl::unexpected(last_error());
    auto file = descriptor_for(direct);
    if (!file) return tl::unexpected(file.error());
    return OutputFile(std::move(*file), windows::narrow(destination.wstring()), -1, -1);
  }
  const DWORD attributes = ::GetFileAttributesW(destination.wstring().c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return tl::unexpected(IoError::from_errno(EISDIR));
  if (destination.filename().empty()) return tl::unexpected(IoError::from_errno(EISDIR));
  auto temporary = create_temporary(destination);
  if (!temporary) return tl::unexpected(temporary.error());
  return OutputFile(std::move(temporary->file), windows::narrow(destination.wstring()), temporary->slot, -1);
}

// The file is closed first: Windows keeps the name of an open file until its last handle goes.
void OutputFile::discard() noexcept {
  if (slot_ < 0) return;
  file_ = UniqueFd();
  Slot& slot = slots[static_cast<std::size_t>(slot_)];
  slot.state.store(kReserved);
  ::DeleteFileW(slot.path);
  release_slot(slot_);
  slot_ = -1;
}

tl::expected<UniqueFd, IoError> OutputFile::take_descriptor() {
  UniqueFd duplicate(::_dup(file_.get()));
  if (duplicate.get() < 0) return tl::unexpected(IoError::from_errno(errno));
  return duplicate;
}

tl::expected<void, IoError> OutputFile::sync() {
  if (synced_ || slot_ < 0) return {};
  if (windows::flush_to_disk(file_.get()) != 0) return tl::unexpected(IoError::from_errno(errno));
  synced_ = true;
  return {};
}

tl::expected<void, IoError> OutputFile::commit(AfterCommit after) {
  if (auto synced = sync(); !synced) return synced;
  if (file_.get() >= 0) {
    if (auto closed = file_.close(); !closed) return closed;
  }
  if (slot_ >= 0) {
    const InterruptDeferral deferral;
    if (!::MoveFileExW(slots[static_cast<std::size_t>(slot_)].path, widen(destination_).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return tl::unexpected(last_error());
    release_slot(slot_);
    slot_ = -1;
  }
  if (after == AfterCommit::RunSucceeded) run_succeeded.store(true);
  return {};
}

InterruptDeferral::InterruptDeferral() {
  ensure_interrupt_handler();
  deferral_mutex().lock();
}

InterruptDeferral::~InterruptDeferral() { deferral_mutex().unlock(); }

void set_interrupt_hook(void (*hook)() noexcept) { interrupt_hook.store(hook); }

void abandon_outputs() noexcept {
  for (Slot& slot : slots)
    if (slot.state.load() == kArmed) ::DeleteFileW(slot.path);
  if (auto hook = interrupt_hook.load()) hook();
}

}  // namespace velmora_common
