#include "tests/support/port_holder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvel::testing {

PortHolder::PortHolder(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return;
    }
    // Like a server's socket: connections of earlier tests still in TIME_WAIT do not block it,
    // while a socket listening on the port does.
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, 1) != 0) {
        ::close(fd);
        return;
    }
    fd_ = fd;
}

PortHolder::~PortHolder() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool portIsFree(int port) {
    return PortHolder(port).holds();
}

}  // namespace korvel::testing
