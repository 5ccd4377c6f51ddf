/*
 * Puts the POSIX and Winsock socket calls behind one interface for TCP on 127.0.0.1.
 * connectToLoopback and listenOnLoopback open a socket, aim it at the loopback address and close
 * it again on any failure, answering kNoSocket instead. The platform differences are kept in the
 * helpers of the anonymous namespace and in the #if branches of send, receive and close: Winsock
 * start-up, the address option, the time-out format, the send flags and the close call.
 */
#include "tests/support/http/loopback_socket.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace korvel::testing {
namespace {

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port and address both go to network byte order, and the cast keeps only the low 16 bits of
    // the port.
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

#if defined(_WIN32)
// Winsock counts its users; the tests' one use lasts as long as the process.
SocketHandle openSocket() {
    // The static initializer runs WSAStartup once, on first use, and no WSACleanup follows. If
    // start-up failed, every later call answers kNoSocket.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started ? static_cast<SocketHandle>(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP))
                   : kNoSocket;
}

// On Windows SO_REUSEADDR would let the socket take a port another one listens on; exclusive use
// is what a server asks for there.
void setServerOptions(SocketHandle socket) {
    const BOOL yes = TRUE;
    ::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
                 sizeof(yes));
}

void setReceiveTimeout(SocketHandle socket, std::chrono::milliseconds timeout) {
    // Winsock takes SO_RCVTIMEO as a DWORD count of milliseconds.
    const DWORD ms = static_cast<DWORD>(timeout.count());
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof(ms));
}
#else
SocketHandle openSocket() {
    return ::socket(AF_INET, SOCK_STREAM, 0);
}

void setServerOptions(SocketHandle socket) {
    const int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

void setReceiveTimeout(SocketHandle socket, std::chrono::milliseconds timeout) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    // POSIX takes a timeval. For example, 1500 ms is 1500000 µs, split into 1 second and 500000
    // microseconds.
    timeval tv{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}
#endif

}  // namespace

SocketHandle connectToLoopback(int port) {
    const SocketHandle socket = openSocket();
    if (socket == kNoSocket) {
        return kNoSocket;
    }
    const sockaddr_in address = loopback(port);
    // On failure the new socket is closed before kNoSocket is returned, so no handle is left open.
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        closeSocket(socket);
        return kNoSocket;
    }
    return socket;
}

SocketHandle listenOnLoopback(int port) {
    const SocketHandle socket = openSocket();
    if (socket == kNoSocket) {
        return kNoSocket;
    }
    setServerOptions(socket);
    const sockaddr_in address = loopback(port);
    // Either a failed bind (the port is taken) or a failed listen closes the socket. The backlog
    // is a single pending connection.
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(socket, 1) != 0) {
        closeSocket(socket);
        return kNoSocket;
    }
    return socket;
}

void closeSocket(SocketHandle socket) {
    if (socket == kNoSocket) {
        return;
    }
#if defined(_WIN32)
    ::closesocket(socket);
#else
    ::close(socket);
#endif
}

std::int64_t sendBytes(SocketHandle socket, const char* bytes, std::size_t size) {
#if defined(_WIN32)
    return ::send(socket, bytes, static_cast<int>(size), 0);
#else
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE rather than raise SIGPIPE.
    return ::send(socket, bytes, size, MSG_NOSIGNAL);
#endif
}

std::int64_t receiveBytes(SocketHandle socket, char* buffer, std::size_t size,
                          std::chrono::milliseconds timeout) {
    // The time-out is set on the socket itself on every call, so it also stays in force for any
    // later recv on that socket.
    setReceiveTimeout(socket, timeout);
#if defined(_WIN32)
    return ::recv(socket, buffer, static_cast<int>(size), 0);
#else
    return ::recv(socket, buffer, size, 0);
#endif
}

}  // namespace korvel::testing
