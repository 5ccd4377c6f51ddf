// Holds a TCP port on 127.0.0.1, bound and listening, for the lifetime of the object, as another
// program serving on that port would.
#pragma once

#include "tests/support/loopback_socket.h"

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

}  // namespace korvel::testing
