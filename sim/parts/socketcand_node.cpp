/*
 * Links a simulated CAN bus to network clients by polling a server at a fixed period of simulated
 * time. Client frames are sent on to the bus, and bus frames are broadcast to the clients stamped
 * in simulated seconds.
 */
#include "sim/socketcand_node.h"

namespace sim {

SocketcandNode::SocketcandNode(Machine& m, uint16_t port, uint32_t bit_rate, Cycles poll_period)
    : CanQueueNode(bit_rate), m_(m), server_(port), period_(poll_period == 0 ? 1 : poll_period) {
    server_.set_clock([this] { return seconds_at(m_.now()); });
    // The server is told it may deliver only while the bus queue has room.
    server_.set_ready([this] { return queued() < kMaxQueued; });
    schedule();
}

SocketcandNode::~SocketcandNode() {
    if (event_ != 0) m_.sched().cancel(event_);
}

void SocketcandNode::schedule() {
    event_ = m_.sched().after(period_, [this] {
        event_ = 0;
        poll();
        schedule();
    });
}

void SocketcandNode::poll(int timeout_ms) {
    server_.poll(
        [this](const CanFrame& f) {
            ++from_clients_;
            send(f);
        },
        timeout_ms);
}

void SocketcandNode::on_frame(const CanFrame& f, Cycles at, bool own) {
    // Frames this node sent itself are not broadcast back.
    if (own) return;
    ++to_clients_;
    server_.broadcast(f, seconds_at(at));
}

}  // namespace sim
