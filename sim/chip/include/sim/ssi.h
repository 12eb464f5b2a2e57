// SSI model (PL022-derived): CR0/CR1/DR/SR/CPSR/IM/RIS/MIS/ICR/DMACTL/CC,
// 8-entry transmit and receive FIFOs, the bit clock from CPSDVSR and SCR, and
// master-mode frames timed on the virtual clock. Each frame shifted out is
// exchanged with the attached device, which returns the frame it drove on the
// receive line.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>

#include "sim/machine.h"
#include "sim/peripheral.h"

namespace sim {

// One frame on the wire, as the device at the other end sees it.
struct SpiFrame {
    uint16_t mosi;    // bits shifted out, right-aligned
    unsigned bits;    // frame width, 4..16
    unsigned format;  // CR0.FRF: 0 Freescale SPI, 1 TI, 2 MICROWIRE
    bool spo, sph;    // clock polarity and phase (Freescale SPI)
    uint32_t bit_rate_hz;
};

class Ssi : public Peripheral {
    friend class BoardSnapshot;  // copies the state in and out
public:
    Ssi(Machine& m, unsigned index);  // SSI0..SSI3
    ~Ssi() override;
    const char* name() const override { return name_; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override;
    const char* reg_name(uint32_t offset) const override;

    // The device on the port's pins: gets each frame when its last bit has
    // been shifted and returns the receive-line bits of that frame. Unset, the
    // receive line reads all ones.
    std::function<uint16_t(const SpiFrame&)> peer;

    // State for tests and parts.
    uint32_t bit_rate_hz() const;  // 0 while the divisor is unset
    Cycles frame_cycles() const;   // duration of one frame
    bool enabled() const;
    bool busy() const;
    unsigned tx_level() const { return static_cast<unsigned>(s_.tx.size()); }
    unsigned rx_level() const { return static_cast<unsigned>(s_.rx.size()); }
    uint64_t frames() const { return s_.frames; }      // frames shifted since reset
    uint64_t overruns() const { return s_.overruns; }  // received frames dropped, RX FIFO full

    struct State {
        uint32_t cr0 = 0, cr1 = 0, cpsr = 0, im = 0, dmactl = 0, cc = 0;
        bool ror = false, rt = false;
        std::deque<uint16_t> tx, rx;
        bool shifting = false;
        uint16_t shift = 0;  // frame in the shift register
        Scheduler::Id frame_event = 0, timeout_event = 0;
        uint64_t frames = 0, overruns = 0;
        bool operator==(const State&) const = default;
    };
    const State& state() const { return s_; }

private:
    uint32_t ris() const;
    uint32_t input_clock_hz() const;
    void start_frame();
    void end_frame();
    void update_irq();

    char name_[8];
    IrqLine irq_;

    State s_;
};

}  // namespace sim
