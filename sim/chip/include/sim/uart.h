// UART model (PL011-derived, as on the TM4C123) and the serial wire it drives.
//
// Characters travel as frames of line levels with their own bit time, so a
// receiver set to another rate samples the wrong bits: it sees garbage,
// framing errors or nothing, as on a real wire, and deterministically.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>

#include "hw/regs_uart.h"
#include "sim/machine.h"
#include "sim/peripheral.h"
#include "sim/scheduler.h"

namespace sim {

// Character format of one end of a serial wire.
struct SerialFormat {
    enum Parity : uint8_t { None, Odd, Even, One, Zero };
    double bit_cycles = 0;  // one bit time in CPU cycles; 0: no bit clock (the end is off)
    uint8_t data_bits = 8;  // 5..8
    Parity parity = None;
    uint8_t stop_bits = 1;  // 1 or 2

    unsigned frame_bits() const { return 1u + data_bits + (parity != None ? 1u : 0u) + stop_bits; }
    // 8 data bits, no parity, one stop bit at `baud` bit/s.
    static SerialFormat at_baud(double baud);
    double baud() const { return bit_cycles > 0 ? static_cast<double>(kCyclesPerSecond) / bit_cycles : 0; }
};

// One character on the wire: its line levels, start bit first, from `start` on.
struct SerialFrame {
    double start = 0;       // cycle at which the start bit begins
    double bit_cycles = 0;  // bit time of the transmitter
    uint16_t bits = 0;      // bit i = level of bit i (1 = high)
    uint8_t count = 0;      // number of bits
    uint8_t data = 0;       // the character the transmitter meant

    double end() const { return start + count * bit_cycles; }
    bool level_at(double t) const;
    static SerialFrame encode(uint8_t data, const SerialFormat& f, double start);
};

// Error flags of a received character (the RSR layout).
inline constexpr unsigned kSerialFramingError = 1u << 0;
inline constexpr unsigned kSerialParityError = 1u << 1;
inline constexpr unsigned kSerialBreak = 1u << 2;

// Receiving end of a wire, fed by one transmitter: hunts for a falling edge,
// checks the start bit at its middle and samples every further bit in its
// middle at its own rate, like a UART receiver. The format is asked at each
// start bit; a format without bit clock ignores the wire.
class SerialReceiver {
    friend class BoardSnapshot;  // copies the state in and out
public:
    using Format = std::function<SerialFormat()>;
    using Deliver = std::function<void(uint8_t data, unsigned errors)>;
    SerialReceiver(Scheduler& sched, Format format, Deliver deliver);
    ~SerialReceiver();
    SerialReceiver(const SerialReceiver&) = delete;
    SerialReceiver& operator=(const SerialReceiver&) = delete;

    // The transmitter starts a frame now (frames never overlap).
    void frame(const SerialFrame& f);
    // Forgets the wire's history and any character in progress.
    void reset();

private:
    bool level_at(double t) const;
    // First falling edge at or after t, or a negative value when none is known.
    double next_falling_edge(double t) const;
    void hunt();
    void sample();

    Scheduler& sched_;
    Format format_;
    Deliver deliver_;
    std::deque<SerialFrame> frames_;
    double hunt_from_ = 0;
    double edge_ = 0;
    SerialFormat fmt_;
    Scheduler::Id event_ = 0;
};

class Uart : public Peripheral {
    friend class BoardSnapshot;  // copies the state in and out
public:
    Uart(Machine& m, unsigned index);
    ~Uart() override;
    const char* name() const override { return name_; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override;
    const char* reg_name(uint32_t offset) const override;

    unsigned index() const { return index_; }
    unsigned irq() const { return irq_.irq(); }

    // Wire side ---------------------------------------------------------------
    // A character starts on the transmit pin.
    std::function<void(const SerialFrame&)> on_transmit;
    // A character starts on the receive pin now.
    void receive(const SerialFrame& f);
    // The format from the loaded divisors and LCRH (bit time 0 while the
    // divisors are unset); whether the port is enabled does not matter.
    SerialFormat format() const;

    // Inspection -------------------------------------------------------------
    unsigned tx_fifo_level() const { return static_cast<unsigned>(s_.tx_fifo.size()); }
    unsigned rx_fifo_level() const { return static_cast<unsigned>(s_.rx_fifo.size()); }
    bool busy() const { return s_.shifting || !s_.tx_fifo.empty(); }
    uint32_t raw_status() const { return s_.ris; }
    uint32_t masked_status() const { return s_.ris & s_.im; }

    // Registers as written, and the divisor/format set that the LCRH write loads.
    struct State {
        uint32_t ibrd = 0, fbrd = 0, lcrh = 0, ctl = hw::uart::CTL_RESET, ifls = hw::uart::IFLS_RESET;
        uint32_t im = 0, ris = 0, rsr = 0;
        uint32_t ilpr = 0, dmactl = 0, cc = 0;
        uint32_t ibrd_loaded = 0, fbrd_loaded = 0, lcrh_loaded = 0;

        std::deque<uint8_t> tx_fifo;
        std::deque<uint16_t> rx_fifo;  // data bits 0-7, error flags bits 8-11 as DR reads them
        bool shifting = false;
        bool overrun_pending = false;
        Scheduler::Id tx_event = 0;
        Cycles tx_end = 0;  // when the character on the wire ends
        Scheduler::Id rt_event = 0;
        bool operator==(const State&) const = default;
    };
    const State& state() const { return s_; }

private:
    unsigned capacity() const;
    unsigned tx_trigger() const;
    unsigned rx_trigger() const;
    bool tx_enabled() const;
    bool rx_enabled() const;
    void start_tx();
    void start_tx_at(Cycles start);
    void tx_done();
    void rx_char(uint8_t data, unsigned errors);
    void rx_timeout();
    uint32_t flags() const;
    void update_line();

    unsigned index_;
    char name_[8];
    IrqLine irq_;

    State s_;
    SerialReceiver rx_;
};

}  // namespace sim
