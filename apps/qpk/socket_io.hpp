// The socket calls `qpk serve`'s connection handling makes itself, where POSIX and Winsock
// spell them differently (socket_io_posix.cpp, socket_io_windows.cpp). Everything else about the
// sockets (addresses, name lookup) is written once against the headers included here.
#pragma once

#include <cstddef>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <httplib.h>  // socket_t

namespace velmora_tools::qpk::sockets {

// The option that makes a listening socket refuse a port another server already listens on,
// while still allowing a restart on a port whose old connections linger.
void bind_exclusively(socket_t sock);

enum class Readiness { Ready, NotYet, Failed };
// Waits at most `milliseconds` for `sock` to take a read (or a write); an interrupted wait is
// NotYet, so the caller waits again for what is left of its time.
Readiness wait_for(socket_t sock, bool for_writing, int milliseconds);

// recv and send: the bytes moved, 0 when the peer closed, -1 on failure. A send to a peer that
// has gone fails; it never ends the process.
long long receive(socket_t sock, char* out, std::size_t size);
long long send_some(socket_t sock, const char* data, std::size_t size);

// Ends both directions of an accepted connection and releases it.
void close_connection(socket_t sock);

// What the last failed socket call on this thread said, or nothing; cleared first by
// clear_last_error, since a library may fail without saying why.
void clear_last_error();
std::string last_error_text();

}  // namespace velmora_tools::qpk::sockets
