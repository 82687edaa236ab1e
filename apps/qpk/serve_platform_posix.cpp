#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include "qpk/serve_platform.hpp"

namespace velmora_tools::qpk {

std::optional<FileVersion> version_of_open_file(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  return file_version(static_cast<std::uint64_t>(info.st_size), info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
}

// Ctrl-C and SIGTERM are taken by one thread (sigwait); SIGUSR1 wakes it when serving ends
// without either.
struct InterruptStopper::Waiter {
  explicit Waiter(httplib::Server& server) {
    sigemptyset(&signals);
    for (int s : {SIGINT, SIGTERM, SIGUSR1}) sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server's threads start: they inherit it
    thread = std::thread([this, &server] {
      int received = 0;
      sigwait(&signals, &received);
      stop_once_running(server, done);
    });
  }
  ~Waiter() {
    done = true;
    pthread_kill(thread.native_handle(), SIGUSR1);
    thread.join();
  }

  sigset_t signals{};
  std::atomic<bool> done{false};
  std::thread thread;
};

InterruptStopper::InterruptStopper(httplib::Server& server) : waiter_(std::make_unique<Waiter>(server)) {}
InterruptStopper::~InterruptStopper() = default;

}  // namespace velmora_tools::qpk
