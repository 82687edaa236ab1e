#include "qpk/http_server.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>

#include "qpk/socket_io.hpp"

namespace velmora_tools::qpk {

namespace {

using Clock = std::chrono::steady_clock;

// Waits until `fd` takes a read (or a write) or `limit` passes; false on timeout or error.
bool wait_ready(socket_t fd, bool for_writing, Clock::time_point limit) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - Clock::now());
    if (left.count() <= 0) return false;
    const auto readiness =
        sockets::wait_for(fd, for_writing, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (readiness != sockets::Readiness::NotYet) return readiness == sockets::Readiness::Ready;
  }
}

std::chrono::microseconds timeout_of(time_t seconds, time_t microseconds) {
  return std::chrono::seconds(seconds) + std::chrono::microseconds(microseconds);
}

void address_of(socket_t fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  if ((peer ? ::getpeername(fd, raw, &length) : ::getsockname(fd, raw, &length)) != 0) return;
  std::array<char, NI_MAXHOST> host{};
  std::array<char, NI_MAXSERV> service{};
  if (::getnameinfo(raw, length, host.data(), host.size(), service.data(), service.size(),
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return;
  ip = host.data();
  port = std::atoi(service.data());
}

// One connection's socket, read through a buffer. Every read must finish before the deadline of
// the request being read as well as within the per-read timeout, so a request cannot be
// stretched out by sending a byte now and then.
class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(socket_t fd, std::chrono::microseconds read_timeout, std::chrono::microseconds write_timeout)
      : fd_(fd), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  // Waits up to `idle` for the first byte of the next request; false when none came.
  bool wait_for_request(std::chrono::microseconds idle) const {
    return buffered() > 0 || wait_ready(fd_, false, Clock::now() + idle);
  }
  void start_request(Clock::time_point deadline) { deadline_ = deadline; }
  // Whether a read found the request's deadline passed: the connection is then given up, since
  // what the client sends next is the rest of a request already refused.
  bool deadline_passed() const { return deadline_passed_; }

  bool is_readable() const override {
    if (buffered() > 0) return true;
    const Clock::time_point per_read_limit = Clock::now() + read_timeout_;
    if (wait_ready(fd_, false, std::min(deadline_, per_read_limit))) return true;
    deadline_passed_ = deadline_ <= per_read_limit;
    return false;
  }
  bool is_writable() const override { return wait_ready(fd_, true, Clock::now() + write_timeout_); }

  ssize_t read(char* ptr, size_t size) override {
    if (buffered() == 0) {
      if (!is_readable()) return -1;
      const auto n = static_cast<ssize_t>(sockets::receive(fd_, buffer_.data(), buffer_.size()));
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t count = std::min(size, buffered());
    std::memcpy(ptr, buffer_.data() + begin_, count);
    begin_ += count;
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return static_cast<ssize_t>(sockets::send_some(fd_, ptr, size));
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, false, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  std::size_t buffered() const { return end_ - begin_; }

  socket_t fd_;
  std::chrono::microseconds read_timeout_, write_timeout_;
  Clock::time_point deadline_ = Clock::time_point::max();
  mutable bool deadline_passed_ = false;
  std::array<char, 4096> buffer_{};
  std::size_t begin_ = 0, end_ = 0;
};

// Closes an accepted connection however its handling ends, an exception included.
struct ConnectionCloser {
  socket_t fd;
  ~ConnectionCloser() { sockets::close_connection(fd); }
};

// One warning line on standard error, written without allocating: the failure may be memory.
void report_dropped_connection(std::exception_ptr failure) noexcept {
  const char* what = "unknown failure";
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    what = "out of memory";
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::fputs("Warning: a connection was dropped: ", stderr);
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

bool is_loopback(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  return false;
}

}  // namespace

WorkerPool::WorkerPool(std::size_t workers) {
  try {
    for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
  } catch (...) {
    shutdown();  // the threads already started must not outlive the pool
    throw;
  }
}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::enqueue(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void WorkerPool::shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_)
    if (thread.joinable()) thread.join();
}

void WorkerPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // A connection that fails (memory running out included) ends alone, not the whole server.
    // Nobody waits for a connection's result, so what ended it is said here.
    try {
      job();
    } catch (...) {
      report_dropped_connection(std::current_exception());
    }
  }
}

DeadlineServer::DeadlineServer(std::chrono::milliseconds request_deadline) : request_deadline_(request_deadline) {
  set_socket_options(sockets::bind_exclusively);
}

velmora_cli::Result<int> DeadlineServer::bind(const std::string& host, int port) {
  sockets::clear_last_error();
  const int bound = port == 0 ? bind_to_any_port(host) : (bind_to_port(host, port) ? port : -1);
  if (bound >= 0) return bound;
  // httplib reports only failure; the last socket error still holds what the failing call said.
  const std::string error = sockets::last_error_text();
  return velmora_cli::fail(!error.empty() ? error : std::string("the address cannot be bound"));
}

// The keep-alive loop of httplib's own connection handling, with the request deadline added.
bool DeadlineServer::process_and_close_socket(socket_t sock) {
  const ConnectionCloser closer{sock};
  DeadlineStream stream(sock, timeout_of(read_timeout_sec_, read_timeout_usec_),
                        timeout_of(write_timeout_sec_, write_timeout_usec_));
  bool handled = false;
  for (std::size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
    if (!stream.wait_for_request(timeout_of(keep_alive_timeout_sec_, 0))) break;
    stream.start_request(Clock::now() + request_deadline_);
    bool connection_closed = false;
    handled = process_request(stream, left == 1, connection_closed, nullptr);
    if (!handled || connection_closed || stream.deadline_passed()) break;
  }
  return handled;
}

velmora_cli::Result<bool> is_loopback_host(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int error = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); error != 0)
    return velmora_cli::fail(::gai_strerror(error));
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next)
    if (!is_loopback(a->ai_addr)) return false;
  return true;
}

}  // namespace velmora_tools::qpk
