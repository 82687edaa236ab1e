#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qpk/socket_io.hpp"

namespace velmora_tools::qpk::sockets {

// httplib's own socket options add SO_REUSEPORT, which lets a second server bind the same port
// and take a share of its connections. SO_REUSEADDR alone still allows a restart while old
// connections linger in TIME_WAIT, and refuses a port another server listens on.
void bind_exclusively(socket_t sock) {
  const int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

Readiness wait_for(socket_t sock, bool for_writing, int milliseconds) {
  pollfd ready{sock, static_cast<short>(for_writing ? POLLOUT : POLLIN), 0};
  const int n = ::poll(&ready, 1, milliseconds);
  if (n > 0) return Readiness::Ready;
  return n == 0 || errno == EINTR ? Readiness::NotYet : Readiness::Failed;
}

long long receive(socket_t sock, char* out, std::size_t size) { return ::recv(sock, out, size, 0); }

long long send_some(socket_t sock, const char* data, std::size_t size) {
  return ::send(sock, data, size, MSG_NOSIGNAL);
}

void close_connection(socket_t sock) {
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

void clear_last_error() { errno = 0; }

std::string last_error_text() { return errno != 0 ? std::string(std::strerror(errno)) : std::string(); }

}  // namespace velmora_tools::qpk::sockets
