// A TCP client on 127.0.0.1 for the tests of the virtual board's servers
// (socketcand, gdb, usbredir): the connection, and bytes in and out by hand.
#pragma once
#include <cstdint>
#include <string>

namespace test {

class LoopbackClient {
public:
    // Connects to 127.0.0.1:port; ok() says whether it did.
    explicit LoopbackClient(uint16_t port);
    ~LoopbackClient();
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Sends all of `s`; a test failure if the connection does not take it.
    void send(const std::string& s);
    void close();
    // Appends to `in` what has arrived, without waiting.
    void drain();
    std::string in;

private:
    int fd_ = -1;
};

}  // namespace test
