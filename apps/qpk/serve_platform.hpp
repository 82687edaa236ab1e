// What `qpk serve` asks of the system besides sockets, in the form each system has it
// (serve_platform_posix.cpp, serve_platform_windows.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include <httplib.h>

#include "qpk/http_range.hpp"

namespace velmora_tools::qpk {

// The version of the open file `fd`, from its size and modification time; nothing when the
// system cannot say.
std::optional<FileVersion> version_of_open_file(int fd);

// Stops the server when the user interrupts the program (Ctrl-C, or SIGTERM on POSIX and
// Ctrl-Break or closing the console on Windows). The stop is taken by a thread of its own, so no
// handler runs on a serving thread and the server shuts down as a normal return. Throws
// std::system_error when that thread cannot be started.
class InterruptStopper {
 public:
  explicit InterruptStopper(httplib::Server& server);
  ~InterruptStopper();
  InterruptStopper(const InterruptStopper&) = delete;
  InterruptStopper& operator=(const InterruptStopper&) = delete;

  struct Waiter;

 private:
  std::unique_ptr<Waiter> waiter_;
};

// The server ignores stop() until its accept loop runs, and an interruption can come between the
// "Serving" line and that loop: wait for the loop, unless serving is already over.
inline void stop_once_running(httplib::Server& server, const std::atomic<bool>& done) {
  while (!done && !server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!done) server.stop();
}

}  // namespace velmora_tools::qpk
