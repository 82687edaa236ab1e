// The HTTP server under `qpk serve`: cpp-httplib's server, made safe to leave running.
//
// - Its workers are started before it listens, so a process that cannot start them fails at
//   once instead of accepting connections nobody answers.
// - Each request must arrive whole within a deadline: a client that trickles its headers holds
//   a worker for that long at most, never for as long as it keeps sending.
// - Its port is bound without SO_REUSEPORT, so a second server on a busy port fails instead of
//   sharing the connections.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <string_view>

#include <httplib.h>

#include "velmora/cli/error.hpp"

namespace velmora_tools::qpk {

// The server leans on cpp-httplib's insides, which change from release to release without
// notice: DeadlineServer overrides process_and_close_socket and calls the protected
// process_request with the protected timeouts, and serve.cpp clears the ranges httplib parsed
// into a request it hands over as const. Another version must fail the build, not the server;
// the ServeProgram tests hold the behaviour relied on (a request's deadline against trickled
// headers, ranges answered once and unparsable ones ignored, a port bound without sharing).
static_assert(std::string_view(CPPHTTPLIB_VERSION) == "0.11.4",
              "qpk serve is written against cpp-httplib 0.11.4: check DeadlineServer and serve.cpp's range "
              "handling against this version, then update this check");

// A fixed set of worker threads, all started by the constructor (which throws std::system_error,
// with none left running, when one cannot be started).
class WorkerPool final : public httplib::TaskQueue {
 public:
  explicit WorkerPool(std::size_t workers);
  ~WorkerPool() override;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void enqueue(std::function<void()> job) override;
  // Runs the jobs already queued, then joins the workers.
  void shutdown() override;

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::list<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

class DeadlineServer final : public httplib::Server {
 public:
  // A request must arrive whole within `request_deadline` of its first byte; between requests
  // a connection waits for the next one for the keep-alive timeout.
  explicit DeadlineServer(std::chrono::milliseconds request_deadline);

  // Binds HOST:PORT (0: any free port) without SO_REUSEPORT; the port bound, or why not.
  [[nodiscard]] velmora_cli::Result<int> bind(const std::string& host, int port);

 private:
  // httplib runs every accepted connection through this (it is virtual for that purpose);
  // it reads the requests through a stream that enforces the deadline.
  bool process_and_close_socket(socket_t sock) override;

  std::chrono::milliseconds request_deadline_;
};

// Whether HOST names only loopback addresses; an error when it does not resolve.
[[nodiscard]] velmora_cli::Result<bool> is_loopback_host(const std::string& host);

}  // namespace velmora_tools::qpk
