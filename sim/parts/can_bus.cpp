/*
 * Models a CAN bus one whole frame at a time: the length of an attempt, stuff bits included, is
 * worked out at its start, and one scheduler event stands for its end. A node with something to
 * send calls kick(), which schedules arbitrate(); that picks the winner, works out the expected
 * outcome and leaves it in cur_. finish() then reports to the transmitters before the other
 * listeners and kicks again, so frames still pending get another try. event_ holds the bus's one
 * pending step and busy_ marks a frame in flight, which keeps attempts from overlapping.
 */
#include "sim/can_bus.h"

#include <algorithm>

#include "hw/regs_can.h"
#include "sim/can.h"

namespace sim {

namespace {

constexpr unsigned kErrorFrameBits = 6 + 8;  // flag and delimiter
constexpr unsigned kIntermission = 3;
constexpr unsigned kSuspendBits = 8;
// 13 bits in all. They are outside the stuffed part of the frame, so their number is fixed and
// can_frame_bits() adds them last.
constexpr unsigned kTrailerBits = 1 + 1 + 1 + 7 + kIntermission;  // CRC delimiter, ACK, delimiter, EOF

// One bit per byte, in sending order. An extended frame with 8 data bytes takes
// 1+11+1+1+18+1+2+4+64+15 = 118 entries, within the 160; a longer field layout must still fit.
struct Bits {
    uint8_t b[160];
    unsigned n = 0;
    void put(uint32_t v, unsigned width) {
        for (unsigned i = width; i-- > 0;) b[n++] = (v >> i) & 1;
    }
};

uint16_t crc15(const Bits& bits) {
    uint16_t crc = 0;
    for (unsigned i = 0; i < bits.n; ++i) {
        // Bit 14 is the top of the 15-bit register; it is read before the shift pushes it out.
        const bool next = bits.b[i] ^ ((crc >> 14) & 1);
        crc = static_cast<uint16_t>((crc << 1) & 0x7FFF);
        if (next) crc ^= 0x4599;
    }
    return crc;
}

// Start of frame to the end of the CRC, unstuffed; `arb_end`: bits up to the end of the
// arbitration field.
Bits frame_bits(const CanFrame& f, unsigned& arb_end) {
    Bits bits;
    bits.put(0, 1);  // SOF
    if (f.extended) {
        bits.put((f.id >> 18) & 0x7FF, 11);
        bits.put(1, 1);  // SRR
        bits.put(1, 1);  // IDE
        bits.put(f.id & 0x3FFFF, 18);
        bits.put(f.remote, 1);
        arb_end = bits.n;
        bits.put(0, 2);  // r1, r0
    } else {
        bits.put(f.id & 0x7FF, 11);
        bits.put(f.remote, 1);
        arb_end = bits.n;
        bits.put(0, 2);  // IDE, r0
    }
    bits.put(f.dlc & 0xF, 4);
    for (unsigned i = 0; i < f.size(); ++i) bits.put(f.data[i], 8);
    // The CRC is computed before put() appends it, so it covers everything from SOF to the last
    // data bit.
    bits.put(crc15(bits), 15);
    return bits;
}

// Arbitration field as a left-aligned key: the smaller key wins (dominant = 0).
uint64_t arbitration_key(const CanFrame& f) {
    uint64_t k;
    unsigned n;
    if (f.extended) {
        // Same bit order as on the wire: 11 ID bits, SRR, IDE, 18 ID bits, RTR.
        k = (uint64_t((f.id >> 18) & 0x7FF) << 21) | (1u << 20) | (1u << 19) | (uint64_t(f.id & 0x3FFFF) << 1) |
            (f.remote ? 1 : 0);
        n = 32;
    } else {
        // Bit 0 is the dominant IDE bit. With equal top 11 ID bits, a standard frame therefore
        // beats an extended one, even as a remote frame: RTR ties with SRR, then IDE 0 beats 1.
        k = (uint64_t(f.id & 0x7FF) << 2) | (f.remote ? 2 : 0);
        n = 13;
    }
    // Aligning at the top compares the 13-bit and 32-bit fields from their first bit on.
    return k << (64 - n);
}

}  // namespace

// Example: a standard data frame with ID 0 starts with 13 zero bits up to the end of arbitration.
// Stuff bits follow the 5th and the 10th, so arbitration is 15 bits long.
CanFrameBits can_frame_bits(const CanFrame& f) {
    unsigned arb_end = 0;
    const Bits bits = frame_bits(f, arb_end);
    // Stuffing: after five equal bits the transmitter inserts one of the other level,
    // which counts towards the next run.
    unsigned stuffed = 0, arb = 0, run = 0;
    int last = -1;
    for (unsigned i = 0; i < bits.n; ++i) {
        const int b = bits.b[i];
        run = (b == last) ? run + 1 : 1;
        last = b;
        ++stuffed;
        if (run == 5) {
            ++stuffed;
            last = !b;
            run = 1;
        }
        if (i + 1 == arb_end) arb = stuffed;
    }
    return {arb, stuffed, stuffed + kTrailerBits};
}

bool CanBus::same_rate(uint32_t a, uint32_t b) {
    const uint64_t hi = std::max(a, b), lo = std::min(a, b);
    // Rates match when they differ by at most 1% of the higher one: 500000 and 495000 do, 500000
    // and 494999 do not. A rate of 0 matches nothing, not even another 0. The 64-bit operands keep
    // the product from overflowing.
    return lo != 0 && (hi - lo) * 100 <= hi;
}

// Queue node --------------------------------------------------------------------------

void CanQueueNode::send(const CanFrame& f) {
    queue_.push_back(f);
    if (bus()) bus()->kick();
}

// The frame stays at the head of the queue until it is sent or dropped, so returning without a pop
// means a retry at the next arbitration.
void CanQueueNode::tx_result(TxResult result, unsigned lec, Cycles) {
    if (queue_.empty()) return;
    if (result == TxResult::Sent) {
        queue_.pop_front();
        ++sent_;
        if (tec_ > 0) --tec_;
    } else if (result == TxResult::Error) {
        // A missing acknowledge no longer raises the count once the node is error passive, so a
        // node alone on the bus keeps retrying instead of reaching the bus-off level.
        if (!(lec == hw::can::LEC_ACK && error_passive())) tec_ += 8;
        // Bus off is reduced to losing the current frame: the count restarts at 0 and the next
        // queued frame can go out at once.
        if (tec_ >= hw::can::BUS_OFF_LEVEL) {
            queue_.pop_front();
            ++dropped_;
            tec_ = 0;
        } else if (one_shot_) {
            queue_.pop_front();
            ++dropped_;
        }
    } else if (one_shot_) {
        queue_.pop_front();
        ++dropped_;
    }
}

// Echo node ---------------------------------------------------------------------------

CanEchoNode::~CanEchoNode() {
    if (event_ && bus()) bus()->machine().sched().cancel(event_);
}

void CanEchoNode::on_frame(const CanFrame& f, Cycles at, bool own) {
    // Without the test for own frames the node would answer its own echoes for ever.
    if (own || !bus()) return;
    CanFrame reply = f;
    // A remote frame is answered by a data frame with the same ID and length and zeroed data.
    if (f.remote) {
        reply.remote = false;
        reply.data = {};
    }
    // The reply falls due one frame time of the received frame after its end.
    due_.emplace_back(at + can_bit_cycles(can_frame_bits(f).total, bit_rate()), reply);
    schedule();
}

void CanEchoNode::schedule() {
    if (event_ || due_.empty()) return;
    // Only the oldest reply has an event. A later one may already be past its due time when its
    // turn comes, hence the maximum with now.
    event_ = bus()->machine().sched().at(std::max(due_.front().first, bus()->machine().now()), [this] {
        // Cleared first, or the schedule() below would take this event as still pending and never
        // arm the next one.
        event_ = 0;
        const CanFrame f = due_.front().second;
        due_.pop_front();
        send(f);
        schedule();
    });
}

// The controller as a node ------------------------------------------------------------

CanControllerNode::CanControllerNode(CanController& c) : c_(c) {
    c_.on_tx_request = [this] { request(); };
}

CanControllerNode::~CanControllerNode() {
    // The callback captures this node, and the controller may outlive it.
    c_.on_tx_request = nullptr;
    if (internal_event_ && bus()) bus()->machine().sched().cancel(internal_event_);
}

void CanControllerNode::request() {
    if (!bus()) return;
    // Silent and loop back together keep the node off the bus (see on_bus()), so such frames are
    // timed here, one at a time, instead of going through arbitration.
    if (!(c_.silent() && c_.loopback())) {
        bus()->kick();
        return;
    }
    if (internal_event_ || !c_.on_bus()) return;
    const CanFrame* f = c_.tx_pending();
    if (!f) return;
    internal_ = *f;
    c_.tx_started();
    internal_event_ = bus()->machine().sched().after(can_bit_cycles(can_frame_bits(internal_).total, c_.bit_rate()),
                                                     [this] { internal_frame(); });
}

// The frame started by request(): acknowledged by the controller itself and received
// by it; nothing reaches the bus.
void CanControllerNode::internal_frame() {
    internal_event_ = 0;
    if (!c_.transmitting()) return;  // INIT abandoned it
    c_.tx_done(hw::can::LEC_NONE);
    c_.rx_frame(internal_);
    request();
}

uint32_t CanControllerNode::bit_rate() const { return c_.bit_rate(); }
// An unset wired counts as connected.
bool CanControllerNode::on_bus() const { return c_.on_bus() && !(c_.silent() && c_.loopback()) && (!wired || wired()); }
bool CanControllerNode::error_passive() const { return c_.error_passive(); }
// Silent, it sends no error flags; in loop back it does not see other nodes' frames.
bool CanControllerNode::flags_errors() const { return !c_.error_passive() && !c_.silent() && !c_.loopback(); }
bool CanControllerNode::acknowledges() const { return !c_.silent() && !c_.loopback(); }
// In loop back a frame completes even if no other node acknowledges it.
bool CanControllerNode::acknowledges_own() const { return c_.loopback(); }
const CanFrame* CanControllerNode::tx_pending() { return on_bus() && !c_.silent() ? c_.tx_pending() : nullptr; }
void CanControllerNode::tx_started() { c_.tx_started(); }
bool CanControllerNode::tx_active() const { return c_.transmitting(); }

void CanControllerNode::tx_result(TxResult result, unsigned lec, Cycles) {
    switch (result) {
        case TxResult::Sent: c_.tx_done(hw::can::LEC_NONE); break;
        case TxResult::Lost: c_.tx_lost(); break;
        case TxResult::Error: c_.tx_done(lec); break;
    }
}

// In loop back the receive pin is ignored: only the controller's own frames come in.
void CanControllerNode::on_frame(const CanFrame& f, Cycles, bool own) {
    // Outside loop back the same test drops the controller's own frames and passes those of
    // others.
    if (own == c_.loopback()) c_.rx_frame(f);
}

void CanControllerNode::on_rx_error(unsigned lec, Cycles) {
    if (!c_.loopback()) c_.rx_error(lec);
}

// Bus ---------------------------------------------------------------------------------

CanBus::~CanBus() { m_.sched().cancel(event_); }

void CanBus::attach(CanNode& n) {
    n.bus_ = this;
    nodes_.push_back(&n);
    kick();
}

void CanBus::kick() {
    // A pending event will lead to an arbitration anyway, and finish() kicks when a frame ends.
    if (busy_ || event_) return;
    // Arbitration is always deferred to the scheduler. Nodes may call kick() from the callbacks in
    // finish(), which still reads cur_ after them.
    event_ = m_.sched().at(std::max(m_.now(), idle_at_), [this] {
        event_ = 0;
        arbitrate();
    });
}

void CanBus::arbitrate() {
    if (busy_) return;
    const Cycles now = m_.now();
    cur_ = Current{};
    Cycles wake = kNever;
    uint64_t best = UINT64_MAX;
    for (CanNode* n : nodes_) {
        if (!n->on_bus()) continue;
        cur_.listeners.push_back(n);
        const CanFrame* f = n->tx_pending();
        if (!f) continue;
        // A suspended node still listens, but does not compete before its waiting time is over.
        if (n->suspend_until_ > now) {
            wake = std::min(wake, n->suspend_until_);
            continue;
        }
        cur_.contenders.push_back(n);
        const uint64_t k = arbitration_key(*f);
        // On equal keys the node attached first wins.
        if (!cur_.sender || k < best) {
            best = k;
            cur_.sender = n;
            cur_.frame = *f;
        }
    }
    // If every pending frame belongs to a suspended node, try again when the first suspension
    // ends.
    if (!cur_.sender) {
        if (wake != kNever)
            event_ = m_.sched().at(wake, [this] {
                event_ = 0;
                arbitrate();
            });
        return;
    }
    const uint32_t rate = cur_.sender->bit_rate();
    for (CanNode* n : cur_.contenders) {
        n->tx_started();
        // Contenders at different bit rates cannot arbitrate bit by bit, so the attempt fails for
        // all of them.
        if (!same_rate(n->bit_rate(), rate)) cur_.collided = true;
    }
    const CanFrameBits bits = can_frame_bits(cur_.frame);
    bool destroyed = cur_.collided, acked = cur_.sender->acknowledges_own();
    for (CanNode* n : nodes_) {
        if (n == cur_.sender || !n->on_bus()) continue;
        // A listener at another rate destroys the frame only if it may send error flags; otherwise
        // it just cannot acknowledge.
        if (!same_rate(n->bit_rate(), rate)) destroyed = destroyed || n->flags_errors();
        else if (n->acknowledges()) acked = true;
    }
    unsigned length;
    if (destroyed) {
        // The error is placed at the end of arbitration. With the 15 bits of the ID 0 example this
        // gives 15 + 14 + 3 = 32 bit times.
        length = bits.arbitration + kErrorFrameBits + kIntermission;
        cur_.lec = hw::can::LEC_BIT1;
    } else if (!acked) {
        // The 2 are the CRC delimiter and the ACK slot, where the missing acknowledge shows.
        length = bits.stuffed + 2 + kErrorFrameBits + kIntermission;
        cur_.lec = hw::can::LEC_ACK;
    } else {
        length = bits.total;
        cur_.ok = true;
    }
    cur_.start = now;
    busy_ = true;
    event_ = m_.sched().at(now + can_bit_cycles(length, rate), [this] {
        event_ = 0;
        finish();
    });
}

// A node sees the frame only if it was on the bus from its start of frame on.
bool CanBus::listened(const CanNode* n) const {
    return n->on_bus() && std::find(cur_.listeners.begin(), cur_.listeners.end(), n) != cur_.listeners.end();
}

void CanBus::finish() {
    busy_ = false;
    const Cycles now = m_.now();
    idle_at_ = now;
    const uint32_t rate = cur_.sender->bit_rate();
    // A good attempt's length includes the intermission, so the frame itself ended 3 bit times
    // before now. The minimum stops the unsigned subtraction from wrapping.
    const Cycles eof = now - std::min(now, can_bit_cycles(kIntermission, rate));
    // A transmitter that abandoned its frame (INIT) stopped driving the bus: the
    // receivers see a form error and no frame.
    if (cur_.ok && (!cur_.sender->on_bus() || !cur_.sender->tx_active())) {
        cur_.ok = false;
        cur_.lec = hw::can::LEC_FORM;
    }
    // After a collision each contender gets the error; otherwise only the winner gets the outcome
    // and the rest are told they lost.
    std::vector<CanNode*> senders;
    if (cur_.collided) senders = cur_.contenders;
    else senders.push_back(cur_.sender);
    for (CanNode* n : cur_.contenders)
        if (std::find(senders.begin(), senders.end(), n) == senders.end())
            n->tx_result(CanNode::TxResult::Lost, 0, now);
    if (cur_.ok) {
        ++frames_;
        cur_.sender->tx_result(CanNode::TxResult::Sent, hw::can::LEC_NONE, eof);
        for (CanNode* n : nodes_) {
            if (!listened(n)) continue;
            if (n == cur_.sender) n->on_frame(cur_.frame, eof, true);
            else if (same_rate(n->bit_rate(), rate)) n->on_frame(cur_.frame, eof, false);
            else n->on_rx_error(hw::can::LEC_STUFF, now);
        }
    } else {
        ++errors_;
        for (CanNode* n : senders) n->tx_result(CanNode::TxResult::Error, cur_.lec, now);
        // Listeners do not get the transmitter's code: an error flag is six equal bits, which they
        // see as a stuff error.
        const unsigned seen = cur_.lec == hw::can::LEC_FORM ? hw::can::LEC_FORM : hw::can::LEC_STUFF;
        for (CanNode* n : nodes_)
            if (listened(n) && std::find(senders.begin(), senders.end(), n) == senders.end()) n->on_rx_error(seen, now);
    }
    // An error-passive transmitter waits before its next start of frame.
    for (CanNode* n : senders)
        if (n->error_passive()) n->suspend_until_ = now + can_bit_cycles(kSuspendBits, n->bit_rate());
    // Called after the nodes have been told, so the monitor sees their updated state.
    if (monitor) monitor(Attempt{cur_.start, now, cur_.frame, cur_.sender, cur_.ok, cur_.ok ? 0u : cur_.lec});
    kick();
}

}  // namespace sim
