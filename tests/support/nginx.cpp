/*
 * Starts nginx as a foreground child serving a folder on a loopback port, and reads its access log
 * back as records. The constructor picks a free port, writes a configuration whose pid file, logs
 * and temporary folders all sit in the test's folder, forks nginx, and waits until it listens; if
 * another program took the port, it tries again. The destructor sends SIGTERM and reaps the child.
 * take_requests sends a marker request and returns the log lines before it, remembering how far
 * the log has been read.
 */
#include "support/nginx.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "support/files.hpp"

namespace velmora_test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";
// How long nginx may take to listen or to log a request on a loaded machine; a bound on a
// wait for a state, never a pause.
constexpr std::chrono::seconds kPatience{60};

// A socket connected to 127.0.0.1:port, or -1.
int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// A port no socket is bound to right now. Another program may take it before nginx does; the
// caller then tries another.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("no free loopback port");
  ::close(fd);
  // Binding to port 0 lets the kernel choose, and getsockname reads the choice back. Closing the
  // socket frees the port but does not reserve it.
  return ntohs(address.sin_port);
}

// "daemon off" and "master_process off" keep nginx as the one process that was forked, so the
// destructor stops exactly it. Doubled braces are literal braces for fmt. The listen line is
// "8080;" for plain HTTP, or "8080 ssl;" followed by the certificate and key lines with TLS.
std::string configuration(const fs::path& dir, const fs::path& root, int port, std::string_view server_config,
                          const std::optional<Nginx::Tls>& tls) {
  const std::string d = dir.string();
  const std::string listen =
      tls ? fmt::format("{} ssl;\n    ssl_certificate {};\n    ssl_certificate_key {};", port, tls->certificate.string(),
                        tls->key.string())
          : fmt::format("{};", port);
  return fmt::format(R"(daemon off;
master_process off;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 64; }}
http {{
  client_body_temp_path {0}/client_body;
  proxy_temp_path {0}/proxy;
  fastcgi_temp_path {0}/fastcgi;
  uwsgi_temp_path {0}/uwsgi;
  scgi_temp_path {0}/scgi;
  log_format ranges '$status $body_bytes_sent "$http_range" $request_uri';
  access_log {0}/access.log ranges;
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{1}
    root {2};
    {3}
  }}
}}
)",
                     d, listen, root.string(), server_config);
}

// The line follows the "ranges" log_format, e.g. `206 100 "bytes=0-99" /a.bin`, which gives status
// 206, bytes 100, range "bytes=0-99" and uri "/a.bin". Skipping two characters past the closing
// quote skips the quote and the following space; with no Range header, nginx logs "-".
AccessRecord parse_record(const std::string& line) {
  AccessRecord record;
  std::istringstream in(line);
  in >> record.status >> record.bytes;
  const std::size_t open = line.find('"'), close = line.find('"', open + 1);
  record.range = line.substr(open + 1, close - open - 1);
  record.uri = line.substr(close + 2);
  return record;
}

std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Sends one request and reads the answer to its end (HTTP/1.0: the server closes).
void request(int port, const std::string& path) {
  const int fd = connect_loopback(port);
  if (fd < 0) throw std::runtime_error("nginx stopped listening");
  const std::string text = fmt::format("GET {} HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", path);
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    ::close(fd);
    throw std::runtime_error("cannot send a request to nginx");
  }
  char buffer[4096];
  // The answer is read to its end, so nginx has finished sending it before the caller goes on to
  // look at the log.
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
  ::close(fd);
}

}  // namespace

bool nginx_installed() { return ::access(kNginx, X_OK) == 0; }

Nginx::Nginx(const fs::path& root, const fs::path& dir, std::string_view server_config, std::optional<Tls> tls)
    : dir_(dir), root_(root), server_config_(server_config), tls_(std::move(tls)) {
  fs::create_directories(dir_);
  // The port from free_port can be taken before nginx binds it, so each try gets a new port and
  // writes a new configuration.
  for (int attempt = 0; attempt < 5; ++attempt)
    if (start_on_free_port()) return;
  throw std::runtime_error("nginx found no free port in 5 tries");
}

Nginx::~Nginx() {
  // pid_ is -1 when no child is running, either because nginx never started or because
  // wait_until_listening already reaped it.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

std::string Nginx::url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}/{}", tls_ ? "https" : "http", port_, path);
}

// False when another program took the port first; throws on any other failure.
bool Nginx::start_on_free_port() {
  port_ = free_port();
  const fs::path conf = dir_ / "nginx.conf";
  write_bytes(conf, [&] {
    const std::string text = configuration(dir_, root_, port_, server_config_, tls_);
    return Bytes(text.begin(), text.end());
  }());
  const std::string out = (dir_ / "nginx.out").string();
  // In the child, standard output and error go to nginx.out, and -p makes the test folder nginx's
  // prefix. Exit status 127 means exec failed.
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("cannot fork nginx");
  if (pid_ == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execl(kNginx, kNginx, "-c", conf.c_str(), "-p", dir_.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (wait_until_listening()) return true;
  const std::string log = read_text(dir_ / "error.log") + read_text(out);
  // Only a lost race for the port leads to another try; any other failure in the logs is thrown
  // with the log text.
  if (log.find("Address already in use") != std::string::npos) return false;
  throw std::runtime_error("nginx did not start: " + log);
}

// Waits until the port takes connections, or nginx has ended (then false).
bool Nginx::wait_until_listening() {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Reaping an nginx that has already exited and clearing pid_ keeps the destructor from
    // signalling a pid that may since have been reused.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    // nginx writes its pid file once its sockets are bound: a connection before that may reach
    // another program on the port.
    if (read_text(dir_ / "nginx.pid") == fmt::format("{}\n", pid_))
      if (const int fd = connect_loopback(port_); fd >= 0) {
        ::close(fd);
        return true;
      }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  throw std::runtime_error("nginx did not listen within the time allowed");
}

std::vector<AccessRecord> Nginx::take_requests() {
  if (tls_) throw std::logic_error("take_requests marks the log with a plain HTTP request");
  // Each call uses a new URI (e.g. "/velmora-log-mark-1", then "-2"), so an earlier mark is never
  // taken for this one.
  const std::string mark = fmt::format("/velmora-log-mark-{}", ++marks_);
  request(port_, mark);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    const std::vector<std::string> lines = lines_of(dir_ / "access.log");
    std::vector<AccessRecord> records;
    // Scanning starts where the last call stopped. If the mark is not logged yet, the records are
    // rebuilt from scratch on the next poll. Once the mark is found, it is consumed but left out
    // of the result.
    for (std::size_t i = log_lines_read_; i < lines.size(); ++i) {
      AccessRecord record = parse_record(lines[i]);
      if (record.uri != mark) {
        records.push_back(std::move(record));
        continue;
      }
      log_lines_read_ = i + 1;
      return records;
    }
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("nginx did not log a request");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace velmora_test
