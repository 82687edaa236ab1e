// httplib.h brings winsock2.h, which must come before windows.h.
#include "qpk/serve_platform.hpp"

#include <windows.h>

#include <system_error>

namespace velmora_tools::qpk {

namespace {

// Seconds between 1601-01-01, where Windows file times start, and 1970-01-01.
constexpr std::int64_t kUnixEpochInFileTimeSeconds = 11'644'473'600;

// The event the console control handler sets; the handler runs on a thread the system starts,
// and only wakes the waiter.
std::atomic<HANDLE> stop_event{nullptr};

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  ::SetEvent(stop_event.load());
  return TRUE;
}

}  // namespace

std::optional<FileVersion> version_of_open_file(int fd) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)), &info)) return std::nullopt;
  const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  // 100-nanosecond ticks since 1601.
  const auto ticks = static_cast<std::int64_t>((std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                               info.ftLastWriteTime.dwLowDateTime);
  const std::int64_t seconds = ticks / 10'000'000 - kUnixEpochInFileTimeSeconds;
  return file_version(size, seconds, (ticks % 10'000'000) * 100);
}

// Ctrl-C, Ctrl-Break and closing the console reach this handler, registered after any other, so
// it is asked first; an event set by it or by the end of serving wakes the waiter.
struct InterruptStopper::Waiter {
  explicit Waiter(httplib::Server& server) {
    event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) throw std::system_error(static_cast<int>(::GetLastError()), std::system_category());
    stop_event.store(event);
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
    try {
      thread = std::thread([this, &server] {
        ::WaitForSingleObject(event, INFINITE);
        stop_once_running(server, done);
      });
    } catch (...) {
      forget_event();
      throw;
    }
  }
  ~Waiter() {
    done = true;
    ::SetEvent(event);
    thread.join();
    forget_event();
  }

  void forget_event() {
    ::SetConsoleCtrlHandler(on_console_event, FALSE);
    stop_event.store(nullptr);
    ::CloseHandle(event);
  }

  HANDLE event = nullptr;
  std::atomic<bool> done{false};
  std::thread thread;
};

InterruptStopper::InterruptStopper(httplib::Server& server) : waiter_(std::make_unique<Waiter>(server)) {}
InterruptStopper::~InterruptStopper() = default;

}  // namespace velmora_tools::qpk
