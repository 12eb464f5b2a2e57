// The virtual CAN bus: nodes, arbitration by identifier, acknowledgement, bit
// timing and errors.
//
// Frames are timed bit by bit at the transmitter's bit rate, stuff bits
// counted, with one event per frame (none while the bus is idle). When the bus
// goes idle (after the 3-bit intermission) every node with a frame to send
// starts it; the arbitration field decides, the lowest identifier winning
// (a standard data frame before a remote frame of the same identifier, a
// standard frame before an extended one with the same first 11 bits); the
// losers receive the winner's frame and try again at the next idle.
//
// A frame is acknowledged by any other node on the bus at the same bit rate
// (within 1 %). Nobody to acknowledge: the transmitter sees an acknowledge
// error (LEC 3) and the frame ends with an error frame. A node at another bit
// rate samples garbage: while it is error active its error flag destroys the
// frame, which the transmitter sees as a bit 1 error (LEC 4) after the
// arbitration field and every receiver as a stuff error (LEC 1); an
// error-passive node only notes the stuff error. Error frames: 6-bit flag,
// 8-bit delimiter, intermission; an error-passive transmitter waits 8 more
// bits (suspend transmission) before its next start of frame. A transmitter
// that abandons its frame (a controller setting INIT) leaves the receivers
// with a form error (LEC 2) and no frame.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "sim/can_frame.h"
#include "sim/machine.h"

namespace sim {

class CanBus;
class CanController;

// Bit counts of a frame on the wire.
struct CanFrameBits {
    unsigned arbitration;  // start of frame to the end of the arbitration field, stuff bits included
    unsigned stuffed;      // start of frame to the end of the CRC, stuff bits included
    unsigned total;        // whole frame with the 3-bit intermission: stuffed + 13
};
CanFrameBits can_frame_bits(const CanFrame& f);
// Cycles of `bits` bit times at `bit_rate`.
inline Cycles can_bit_cycles(uint64_t bits, uint32_t bit_rate) { return periods_of(bits, bit_rate); }

// One node on the bus. The bus asks each node for the frame it wants to send at
// every start of frame and tells it how the attempt ended; every node that is
// on the bus at the frame's bit rate sees each frame that completes.
class CanNode {
    friend class BoardSnapshot;  // copies the state in and out
public:
    virtual ~CanNode() = default;
    virtual const char* name() const = 0;
    virtual uint32_t bit_rate() const = 0;
    // Takes part in the bus: receives, acknowledges, may send.
    virtual bool on_bus() const { return true; }
    virtual bool error_passive() const { return false; }
    virtual bool acknowledges() const { return true; }
    // Sends an error flag when it sees a bad frame (error active).
    virtual bool flags_errors() const { return !error_passive(); }
    // Takes its own frames as acknowledged (a controller in loop-back test mode).
    virtual bool acknowledges_own() const { return false; }

    // The frame to start at the next start of frame, or nullptr.
    virtual const CanFrame* tx_pending() = 0;
    // The pending frame's start of frame: this node is now transmitting it.
    virtual void tx_started() {}
    // Still driving the frame it started (false once it abandoned it).
    virtual bool tx_active() const { return true; }
    enum class TxResult { Sent, Lost, Error };
    // How this node's attempt ended (lec: the error code the transmitter saw).
    virtual void tx_result(TxResult result, unsigned lec, Cycles at) {
        (void)result;
        (void)lec;
        (void)at;
    }
    // Every frame completed on the bus at this node's rate, at its end of frame;
    // own: this node sent it.
    virtual void on_frame(const CanFrame& f, Cycles at, bool own) {
        (void)f;
        (void)at;
        (void)own;
    }
    // A frame this node received went wrong (lec: what it saw).
    virtual void on_rx_error(unsigned lec, Cycles at) {
        (void)lec;
        (void)at;
    }

    CanBus* bus() const { return bus_; }

private:
    friend class CanBus;
    CanBus* bus_ = nullptr;
    Cycles suspend_until_ = 0;
};

// A node that sends queued frames in order (the built-in nodes, bridges). A frame
// is retried until it goes out; the node counts transmit errors as a controller
// does and, once past 255, drops the frame and starts again from 0.
class CanQueueNode : public CanNode {
    friend class BoardSnapshot;  // copies the state in and out
public:
    // One-shot: a node that joins the bus for its frames only and tries each
    // once (automatic retransmission off); one that fails (an error, lost
    // arbitration) is dropped. At another rate than the bus's, each of its
    // frames is one disturbance, where a node that stays on flags every
    // frame after it as an error.
    explicit CanQueueNode(uint32_t bit_rate, bool one_shot = false) : rate_(bit_rate), one_shot_(one_shot) {}
    uint32_t bit_rate() const override { return rate_; }
    bool on_bus() const override { return !one_shot_ || !queue_.empty(); }
    bool one_shot() const { return one_shot_; }
    bool error_passive() const override { return tec_ >= 128; }
    const CanFrame* tx_pending() override { return queue_.empty() ? nullptr : &queue_.front(); }
    void tx_result(TxResult result, unsigned lec, Cycles at) override;

    // Queues a frame; the bus starts it at its next idle.
    void send(const CanFrame& f);
    size_t queued() const { return queue_.size(); }
    uint64_t sent() const { return sent_; }
    uint64_t dropped() const { return dropped_; }  // frames given up (bus-off, one-shot)
    unsigned tec() const { return tec_; }

private:
    uint32_t rate_;
    bool one_shot_;
    std::deque<CanFrame> queue_;
    unsigned tec_ = 0;
    uint64_t sent_ = 0, dropped_ = 0;
};

// `echo`: acknowledges every frame and sends it back with the same identifier and
// data one frame time after its end; a remote frame is answered by a data frame
// of the announced length (data bytes 0).
class CanEchoNode : public CanQueueNode {
    friend class BoardSnapshot;  // copies the state in and out
public:
    explicit CanEchoNode(uint32_t bit_rate) : CanQueueNode(bit_rate) {}
    ~CanEchoNode() override;
    const char* name() const override { return "echo"; }
    void on_frame(const CanFrame& f, Cycles at, bool own) override;

private:
    void schedule();
    std::deque<std::pair<Cycles, CanFrame>> due_;
    Scheduler::Id event_ = 0;
};

// `ack`: acknowledges, sends nothing.
class CanAckNode : public CanQueueNode {
public:
    explicit CanAckNode(uint32_t bit_rate, bool one_shot = false) : CanQueueNode(bit_rate, one_shot) {}
    const char* name() const override { return "ack"; }
};

// The chip's CAN controller as a node (the board's CAN0 on PF0/PF3).
class CanControllerNode : public CanNode {
    friend class BoardSnapshot;  // copies the state in and out
public:
    explicit CanControllerNode(CanController& c);
    ~CanControllerNode() override;
    // True while the controller's pins reach the transceiver; unset: always. With its
    // receive pin floating the controller never sees the bus idle and takes no part.
    std::function<bool()> wired;
    const char* name() const override { return "board"; }
    uint32_t bit_rate() const override;
    bool on_bus() const override;
    bool error_passive() const override;
    bool acknowledges() const override;
    bool flags_errors() const override;
    bool acknowledges_own() const override;
    const CanFrame* tx_pending() override;
    void tx_started() override;
    bool tx_active() const override;
    void tx_result(TxResult result, unsigned lec, Cycles at) override;
    void on_frame(const CanFrame& f, Cycles at, bool own) override;
    void on_rx_error(unsigned lec, Cycles at) override;

private:
    void request();
    void internal_frame();  // SILENT + LBACK: the frame loops back inside the controller
    CanController& c_;
    Scheduler::Id internal_event_ = 0;
    CanFrame internal_{};
};

class CanBus {
    friend class BoardSnapshot;  // copies the state in and out
public:
    explicit CanBus(Machine& m) : m_(m) {}
    ~CanBus();
    CanBus(const CanBus&) = delete;
    CanBus& operator=(const CanBus&) = delete;

    Machine& machine() { return m_; }
    // Nodes are not owned; a node stays attached for the bus's life.
    void attach(CanNode& n);
    // A node has a new frame to send: it starts at the next idle.
    void kick();

    // One attempt on the bus, for monitors and tests.
    struct Attempt {
        Cycles start, end;  // start of frame; end of the frame or of its error frame
        CanFrame frame;
        const CanNode* sender;
        bool ok;       // completed and acknowledged
        unsigned lec;  // transmitter's error code when not ok
    };
    std::function<void(const Attempt&)> monitor;

    bool idle() const { return !busy_; }
    uint64_t frames() const { return frames_; }  // completed frames
    uint64_t errors() const { return errors_; }  // attempts that ended in an error frame

    static bool same_rate(uint32_t a, uint32_t b);

private:
    void arbitrate();
    void finish();
    bool listened(const CanNode* n) const;

    Machine& m_;
    std::vector<CanNode*> nodes_;
    bool busy_ = false;
    Cycles idle_at_ = 0;
    Scheduler::Id event_ = 0;
    uint64_t frames_ = 0, errors_ = 0;

    // The attempt on the bus.
    struct Current {
        Cycles start = 0;
        CanFrame frame{};
        CanNode* sender = nullptr;
        std::vector<CanNode*> contenders;  // all that started; the losers lost arbitration
        std::vector<CanNode*> listeners;   // on the bus at the start of frame
        bool ok = false;
        bool collided = false;  // contenders at different rates
        unsigned lec = 0;
    } cur_;
};

}  // namespace sim
