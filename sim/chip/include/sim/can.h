// CAN controller model (Bosch C_CAN, as in the TM4C123): CTL/STS/ERR/BIT/INT/TST/BRPE,
// the IF1/IF2 message interface register sets with their timed command-request
// transfers, 32 message objects in message RAM reached only through them, the
// message handler (acceptance filtering, FIFO chains, transmit priority, remote
// frames and automatic answers), status and object interrupts, error counters with
// warning, error-passive and bus-off levels, the bus-off recovery sequence, and
// the silent and loop-back test modes.
//
// The controller meets the bus through the "bus side" calls below: a bus part
// (sim/parts/can_bus.h) arbitrates, times frames and reports each outcome. The
// model does no work while nothing is sent: one event per frame, none per bit.
#pragma once
#include <array>
#include <cstdint>
#include <functional>

#include "sim/can_frame.h"
#include "sim/machine.h"
#include "sim/peripheral.h"

namespace sim {

class CanController : public Peripheral {
    friend class BoardSnapshot;  // copies the state in and out
public:
    CanController(Machine& m, unsigned index);  // CAN0, CAN1
    ~CanController() override;
    const char* name() const override { return name_; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override;
    const char* reg_name(uint32_t offset) const override;

    // Bus side ---------------------------------------------------------------
    // Bit rate from BIT/BRPE and the system clock, in bit/s.
    uint32_t bit_rate() const;
    // Joined the bus: receives, acknowledges and may send. False in
    // initialisation, in bus-off and during the 11 recessive bits after INIT falls.
    bool on_bus() const { return s_.joined; }
    bool error_passive() const;
    // Test modes (CTL.TEST): silent sends nothing, not even acknowledgements or error
    // flags; loop back takes its own frames as received and acknowledged and ignores
    // the receive pin. Both together keep the controller off the bus.
    bool silent() const;
    bool loopback() const;
    // The frame of the lowest-numbered valid object with a transmit request, or
    // nullptr (none, or off the bus). Transmit objects send data frames, receive
    // objects with TXRQST remote frames.
    const CanFrame* tx_pending();
    void tx_started();                                    // start of frame: the object's NEWDAT falls
    bool transmitting() const { return s_.tx_obj != 0; }  // false once INIT abandoned the frame
    void tx_done(unsigned lec);                           // LEC_NONE: sent and acknowledged; else the error seen
    void tx_lost();                                       // arbitration lost: tried again unless DAR
    void rx_frame(const CanFrame& f);                     // a frame received without error (acknowledged)
    void rx_error(unsigned lec);                          // a receive error (stuff, form, CRC, ...)
    // Called when a transmit request appears or the controller joins the bus.
    std::function<void()> on_tx_request;

    // State for tests and parts.
    unsigned tec() const { return s_.tec; }
    unsigned rec() const { return s_.rec; }
    bool bus_off() const { return s_.boff; }
    unsigned recovery_sequences() const { return s_.recovery_count; }
    bool line() const;

    struct MsgObject {
        uint16_t msk1 = 0xFFFF, msk2 = 0xFFFF, arb1 = 0, arb2 = 0, mctl = 0;
        std::array<uint8_t, 8> data{};
        bool operator==(const MsgObject&) const = default;
    };
    const MsgObject& object(unsigned number) const { return s_.objects[number - 1]; }

    static constexpr Cycles kTransferCycles = 12;  // IFn command request: BUSY this long

    struct Interface {
        uint16_t crq = 1, cmsk = 0, msk1 = 0xFFFF, msk2 = 0xFFFF, arb1 = 0, arb2 = 0, mctl = 0;
        uint16_t data[4] = {};
        Scheduler::Id busy = 0;  // transfer event while BUSY
        bool operator==(const Interface&) const = default;
    };
    // Reset values; the message RAM starts with every object invalid.
    struct State {
        uint32_t ctl = 0x0001, sts = 0, bit = 0x2301, brpe = 0, tst = 0;
        unsigned tec = 0, rec = 0;
        bool boff = false;
        bool status_int = false;
        bool joined = false;
        unsigned recovery_count = 0;
        Scheduler::Id join_event = 0, recovery_event = 0;
        std::array<Interface, 2> ifs{};
        std::array<MsgObject, 32> objects{};
        unsigned tx_obj = 0;  // object of the frame on the bus, 1-32
        CanFrame tx_frame{};
        bool operator==(const State&) const = default;
    };
    const State& state() const { return s_; }

private:
    void cancel_events();
    uint32_t sts() const;
    uint32_t interrupt_id() const;
    void update_irq();
    void status_event();  // a TXOK/RXOK/LEC update: status interrupt with SIE
    void error_state_changed(bool ewarn_before, bool boff_before);
    void run_transfer(unsigned i);
    bool matches(const MsgObject& o, const CanFrame& f) const;
    void store(MsgObject& o, const CanFrame& f, bool keep_data);
    Cycles bit_cycles() const;
    void init_changed(bool init_before);
    void schedule_join();
    void recovery_step();
    void add_tec(unsigned n);

    IrqLine irq_;
    char name_[8];
    State s_;
};

}  // namespace sim
