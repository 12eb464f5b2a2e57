// socketcand raw-mode server on the loopback address: each client is a node on
// one CAN bus. Clients open the bus by name ("< open can0 >"), switch to raw
// mode ("< rawmode >"), send frames ("< send ID LEN DATA... >") and receive
// every frame broadcast ("< frame ID SECS.USECS DATA... >").
//
// Single-threaded and non-blocking: the owner calls poll() from its own loop.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "sim/can_frame.h"

namespace sim {

class SocketcandServer {
public:
    // Listens on 127.0.0.1:port (0 picks a free port; port() tells which).
    // Throws std::runtime_error naming the port when it cannot listen.
    explicit SocketcandServer(uint16_t port, std::string bus_name = "can0");
    ~SocketcandServer();
    SocketcandServer(const SocketcandServer&) = delete;
    SocketcandServer& operator=(const SocketcandServer&) = delete;

    uint16_t port() const;
    // Accepts new clients and reads what clients sent, waiting at most
    // timeout_ms for something to happen (0: do not wait). Each frame a client
    // sends in raw mode is passed to on_send, in the order received.
    void poll(const std::function<void(const CanFrame&)>& on_send, int timeout_ms = 0);
    // Sends the frame to every client in raw mode; timestamp in seconds.
    void broadcast(const CanFrame& f, double timestamp);
    // Clients connected now (in any mode).
    size_t clients() const;
    // Frames rejected because the client's text was malformed.
    uint64_t bad_commands() const;

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace sim
