// A non-blocking TCP listening socket on 127.0.0.1, for the servers of the
// virtual board and the tools (socketcand, GDB remote).
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace sim {

struct TcpListener {
    int fd;
    uint16_t port;  // the port bound (the one asked, or the one the system chose for 0)
};

// Throws std::runtime_error naming `what` ("gdb server"), the address and the failed call.
inline TcpListener listen_loopback(uint16_t port, int backlog, const std::string& what) {
    int fd = -1;
    auto fail = [&](const char* call) {
        const int e = errno;
        if (fd >= 0) ::close(fd);
        throw std::runtime_error(what + " on 127.0.0.1:" + std::to_string(port) + ": " + call + ": " +
                                 std::strerror(e));
    };
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("bind");
    if (::listen(fd, backlog) != 0) fail("listen");
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) fail("getsockname");
    return {fd, ntohs(a.sin_port)};
}

}  // namespace sim
