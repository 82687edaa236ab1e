// nginx (Debian's nginx-light) serving a folder on a free loopback port, as a static host serves
// files: single ranges answered with 206, a strong ETag, If-Range honoured. Its configuration,
// pid file, logs and temporary folders all lie in the test's own folder, and it runs in the
// foreground as one process, so it starts as root or not and the test stops exactly what it
// started. The access log is how a test counts the requests a program made.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_test {

// One line of the access log.
struct AccessRecord {
  int status = 0;
  std::uint64_t bytes = 0;  // body bytes sent
  std::string range;        // the Range header, "-" when there was none
  std::string uri;
};

class Nginx {
 public:
  // Serves `root` at http://127.0.0.1:PORT/, keeping its own files in `dir`. `server_config` is
  // put inside the server block (a `location`, a `gzip on;`). With a certificate and its key
  // (PEM files), it serves https:// instead. Throws std::runtime_error, with nginx's error log,
  // when it cannot start.
  struct Tls {
    std::filesystem::path certificate, key;
  };
  Nginx(const std::filesystem::path& root, const std::filesystem::path& dir, std::string_view server_config = "",
        std::optional<Tls> tls = std::nullopt);
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;
  ~Nginx();  // stops it and waits for it

  int port() const { return port_; }
  std::string url(std::string_view path) const;  // path without its leading '/'

  // The requests answered since the last call, in the order they were answered. The test sends
  // one request of its own and waits until the log shows it, so every answer before it is in.
  // Plain http:// only.
  std::vector<AccessRecord> take_requests();

 private:
  bool start_on_free_port();
  bool wait_until_listening();
  std::filesystem::path dir_, root_;
  std::string server_config_;
  std::optional<Tls> tls_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::size_t log_lines_read_ = 0;
  int marks_ = 0;
};

// Whether nginx is installed (scripts/bootstrap installs it).
bool nginx_installed();

}  // namespace velmora_test
