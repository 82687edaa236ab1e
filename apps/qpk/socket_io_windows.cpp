#include <algorithm>
#include <climits>

#include "qpk/socket_io.hpp"

namespace velmora_tools::qpk::sockets {

namespace {

// One Winsock call moves at most an int's worth; the stream asks again for the rest.
int chunk(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

// Why a port cannot be listened on, in the words the Linux build uses.
const char* bind_error_text(int error) {
  switch (error) {
    case WSAEADDRINUSE: return "Address already in use";
    case WSAEADDRNOTAVAIL: return "Cannot assign requested address";
    case WSAEACCES: return "Permission denied";
    case WSAEAFNOSUPPORT: return "Address family not supported by protocol";
    default: return nullptr;
  }
}

}  // namespace

// On Windows SO_REUSEADDR would let another socket bind the port this server listens on and take
// its connections; SO_EXCLUSIVEADDRUSE makes such a bind fail instead.
void bind_exclusively(socket_t sock) {
  const BOOL yes = TRUE;
  ::setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
}

Readiness wait_for(socket_t sock, bool for_writing, int milliseconds) {
  WSAPOLLFD ready{sock, static_cast<SHORT>(for_writing ? POLLOUT : POLLIN), 0};
  const int n = ::WSAPoll(&ready, 1, milliseconds);
  if (n > 0) return Readiness::Ready;
  return n == 0 || ::WSAGetLastError() == WSAEINTR ? Readiness::NotYet : Readiness::Failed;
}

long long receive(socket_t sock, char* out, std::size_t size) { return ::recv(sock, out, chunk(size), 0); }

// Windows has no SIGPIPE: a send to a peer that has gone simply fails.
long long send_some(socket_t sock, const char* data, std::size_t size) { return ::send(sock, data, chunk(size), 0); }

void close_connection(socket_t sock) {
  ::shutdown(sock, SD_BOTH);
  ::closesocket(sock);
}

void clear_last_error() { ::WSASetLastError(0); }

std::string last_error_text() {
  const int error = ::WSAGetLastError();
  if (error == 0) return {};
  if (const char* known = bind_error_text(error)) return known;
  char text[512] = {};
  const DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                        static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
  std::string message(text, length);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
    message.pop_back();
  return message.empty() ? "Winsock error " + std::to_string(error) : message;
}

}  // namespace velmora_tools::qpk::sockets
