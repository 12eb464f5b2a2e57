// socketcand raw-mode server on the loopback address: each client is a node on
// one CAN bus. Clients open the bus by name ("< open can0 >"), switch to raw
// mode ("< rawmode >"), send frames ("< send ID LEN DATA... >") and receive
// every frame broadcast ("< frame ID SECS.USECS DATA... >").
//
// Identifiers: 3 hex digits for standard frames and 8 for extended ones on
// output; on input an 8-digit identifier or one above 0x7FF is extended.
// Remote frames, which the socketcand text has no word for, travel as
// "< sendrtr ID LEN >" from a client and "< rtrframe ID SECS.USECS LEN >" to it.
//
// Each frame message is preceded by one space: python-can 4.1 drops the
// character after the last message of a read, which is then that space when
// the next message came only in part (and when a read ends at a ">", nothing).
//
// A frame a client sends also reaches the other raw-mode clients at once, as
// the other sockets on one SocketCAN interface see it; the sender does not get
// it back.
//
// Flow: while the owner's ready() says no (its queue toward the bus is full),
// no more frames are taken from clients and their sockets are not read, so a
// client that sends faster than the bus carries waits in TCP, as behind a
// full adapter queue. The bus cannot wait for a client that does not read:
// frames for it beyond kMaxPending bytes are dropped whole and counted, and
// once its backlog has gone it is told "< error N frames dropped >".
//
// Every read from a client is acknowledged at once (TCP_QUICKACK), so a client
// that only sends never waits on a delayed ACK behind its own Nagle timer.
//
// Single-threaded and non-blocking: the owner calls poll() from its own loop.
#pragma once
#include <poll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/can_frame.h"

namespace sim {

class SocketcandServer {
public:
    // Listens on 127.0.0.1:port (0 picks a free port; port() tells which).
    // Throws std::runtime_error naming the port when it cannot listen.
    explicit SocketcandServer(uint16_t port, std::string bus_name = "can0");
    // Serves the clients of a stream socket that is listening already, of any
    // family (a local socket for a test program); the server owns it from
    // here. port() is 0.
    struct Listening {
        int fd;
    };
    explicit SocketcandServer(Listening socket, std::string bus_name = "can0");
    ~SocketcandServer();
    SocketcandServer(const SocketcandServer&) = delete;
    SocketcandServer& operator=(const SocketcandServer&) = delete;

    uint16_t port() const;
    // Accepts new clients and reads what clients sent, waiting at most
    // timeout_ms for something to happen (0: do not wait). Each frame a client
    // sends in raw mode is passed to on_send, in the order received.
    // The wait also ends when the owner's own descriptor `also_fd` (if not -1)
    // becomes readable; the result tells whether it is.
    bool poll(const std::function<void(const CanFrame&)>& on_send, int timeout_ms = 0, int also_fd = -1);
    // The same, waiting also on the owner's descriptors `also` (with their
    // events), whose revents it fills in.
    void poll(const std::function<void(const CanFrame&)>& on_send, int timeout_ms, std::vector<pollfd>& also);
    // Sends the frame to every client in raw mode; timestamp in seconds.
    void broadcast(const CanFrame& f, double timestamp);
    // Clients connected now (in any mode).
    size_t clients() const;
    // Frames rejected because the client's text was malformed.
    uint64_t bad_commands() const;

    // Clients in raw mode now.
    size_t raw_clients() const;
    // Frames not sent to clients that had kMaxPending bytes waiting, all clients.
    uint64_t dropped_frames() const;
    // Frames are taken from clients only while `ready` returns true (default:
    // always); it is asked before each frame.
    void set_ready(std::function<bool()> ready);
    // Time stamp source for frames passed from one client to the others
    // (default: seconds since the epoch).
    void set_clock(std::function<double()> clock);
    // How long frames wait behind the "< ok >" of raw mode (default 100 ms).
    void set_raw_hold(std::chrono::milliseconds hold);

    // Bytes waiting for a client beyond which frames for it are dropped.
    static constexpr size_t kMaxPending = 256u << 10;
    // A client message longer than this without its closing ">" is discarded.
    static constexpr size_t kMaxMessage = 256;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The frame a client message asks to send: `body` is the text between "<" and
// ">", e.g. " send 123 2 11 22 " or " sendrtr 1ABCDEF0 8 ". nullopt for any
// other message or a malformed one.
std::optional<CanFrame> parse_socketcand_send(std::string_view body);
// The whole "< frame ... >" (or "< rtrframe ... >") message for a frame.
std::string format_socketcand_frame(const CanFrame& f, double timestamp);

}  // namespace sim
