// A socketcand bridge as a node on the virtual CAN bus: a socketcand server on
// 127.0.0.1 whose clients (python-can's 'socketcand' interface, socketcandcl,
// ...) join the bus through it. Frames a client sends are queued and go onto
// the bus in order (arbitrated, acknowledged, retried like any node's); while
// kMaxQueued wait, clients are not read, so a client that sends faster than
// the bus carries (or into a bus that fails every frame) waits; every
// frame another node completes on the bus reaches every raw-mode client, time
// stamped in virtual seconds. The server relays a client's frame to the other
// clients itself, so the bridge does not pass its own frames back.
//
// The node polls its clients every poll_period of virtual time on the
// machine's scheduler, so it needs no help from the program's loop.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "sim/can_bus.h"
#include "sim/machine.h"
#include "sim/socketcand.h"

namespace sim {

class SocketcandNode : public CanQueueNode {
public:
    // port 0 picks a free port. Throws std::runtime_error when it cannot listen.
    SocketcandNode(Machine& m, uint16_t port, uint32_t bit_rate, Cycles poll_period = us(250));
    ~SocketcandNode() override;
    const char* name() const override { return "socketcand"; }
    void on_frame(const CanFrame& f, Cycles at, bool own) override;

    uint16_t port() const { return server_.port(); }
    SocketcandServer& server() { return server_; }
    const SocketcandServer& server() const { return server_; }
    // Takes what clients have sent, waiting at most timeout_ms of wall time for
    // something to happen (the periodic poll does this without waiting).
    void poll(int timeout_ms = 0);
    uint64_t from_clients() const { return from_clients_; }
    uint64_t to_clients() const { return to_clients_; }

    // Frames from clients waiting for the bus, at most: a controller's queue.
    static constexpr size_t kMaxQueued = 32;

private:
    void schedule();
    double seconds_at(Cycles c) const { return static_cast<double>(c) / kCyclesPerSecond; }

    Machine& m_;
    SocketcandServer server_;
    Cycles period_;
    Scheduler::Id event_ = 0;
    uint64_t from_clients_ = 0, to_clients_ = 0;
};

}  // namespace sim
