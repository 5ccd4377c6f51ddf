// TCP sockets on 127.0.0.1 for tests, over the platform's own socket calls (POSIX or Winsock).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace korvel::testing {

#if defined(_WIN32)
using SocketHandle = std::uintptr_t;  // SOCKET
inline constexpr SocketHandle kNoSocket = ~SocketHandle{0};
#else
using SocketHandle = int;
inline constexpr SocketHandle kNoSocket = -1;
#endif

// A connected socket, or kNoSocket when nothing accepts on the port.
SocketHandle connectToLoopback(int port);
// A socket bound to the port and listening, set up as a server's socket would be: connections of
// earlier tests in TIME_WAIT do not stand in its way, a socket listening on the port does.
// kNoSocket when the port is taken.
SocketHandle listenOnLoopback(int port);
void closeSocket(SocketHandle socket);

// The bytes sent, or -1 on failure; a closed peer never raises a signal.
std::int64_t sendBytes(SocketHandle socket, const char* bytes, std::size_t size);
// The bytes received, 0 when the peer closed, or -1 on failure or when nothing arrives within the
// time-out.
std::int64_t receiveBytes(SocketHandle socket, char* buffer, std::size_t size,
                          std::chrono::milliseconds timeout);

}  // namespace korvel::testing
