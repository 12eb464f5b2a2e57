/*
 * Wraps one blocking TCP socket whose descriptor, fd_, is -1 whenever there is no connection.
 */
#include "loopback_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test {

LoopbackClient::LoopbackClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) close();
}

LoopbackClient::~LoopbackClient() { close(); }

void LoopbackClient::send(const std::string& s) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process.
    EXPECT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())) << "sending " << s;
}

void LoopbackClient::close() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting makes a second close, such as the destructor's, harmless.
    fd_ = -1;
}

void LoopbackClient::drain() {
    char buf[4096];
    for (;;) {
        // The zero timeout keeps recv from blocking.
        pollfd p{fd_, POLLIN, 0};
        if (fd_ < 0 || ::poll(&p, 1, 0) <= 0) return;
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, size_t(n));
    }
}

}  // namespace test
