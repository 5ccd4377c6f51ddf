// Holds a TCP port on 127.0.0.1, bound and listening, for the lifetime of the object, as another
// program serving on that port would.
#pragma once

#include "tests/support/http/loopback_socket.h"

namespace korvel::testing {

class PortHolder {
  public:
    explicit PortHolder(int port) : socket_(listenOnLoopback(port)) {}
    ~PortHolder() { closeSocket(socket_); }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

    // False when the port could not be taken (something else holds it).
    bool holds() const { return socket_ != kNoSocket; }

  private:
    SocketHandle socket_;
};

// Whether nothing holds the port on 127.0.0.1 right now.
bool portIsFree(int port);

// The ports an HttpServer tries: the one it is given and the ten after it.
inline constexpr int kServerPortRange = 11;

// The last port below those the system hands out to outgoing connections: Linux from 32768 on,
// Windows from 49152 on.
inline constexpr int kLastFixedPort = 32767;

// The first port of the lowest run of `length` consecutive ports from `from` on that were all free
// when looked at, or 0 when there is none. Only ports up to kLastFixedPort are looked at, so that
// no client of another program takes one at random. Another program may still bind one of them
// before the server does: a test reads back the bound port.
int findFreePortRun(int from, int length = kServerPortRange);

}  // namespace korvel::testing
