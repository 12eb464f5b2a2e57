// GPIO port model (ports A-F): lock and commit, direction, pads, alternate
// functions, masked data access, and pin levels that tests and parts can read
// and drive.
#pragma once
#include <cstdint>
#include <functional>

#include "sim/machine.h"
#include "sim/peripheral.h"

namespace sim {

class Gpio : public Peripheral {
    friend class BoardSnapshot;  // copies the state in and out
public:
    Gpio(Machine& m, unsigned port);  // port 0 = A ... 5 = F
    ~Gpio() override;
    const char* name() const override { return name_; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override;
    const char* reg_name(uint32_t offset) const override;

    // Level at the pin: the driven value for a digital output, otherwise the
    // external drive, else the pad's pull (pull-up 1, pull-down 0, none 0).
    bool level(unsigned pin) const;
    // An external part drives the pin (true high / false low), or releases it.
    void drive(unsigned pin, bool high);
    void release(unsigned pin);
    // Called on every change of an output pin's level: (pin, new level, cycle).
    std::function<void(unsigned, bool, Cycles)> on_change;

    uint8_t reg_dir() const;
    uint8_t reg_afsel() const;
    uint8_t reg_den() const;
    uint32_t reg_pctl() const;

    struct State {
        uint8_t data = 0, dir = 0, is = 0, ibe = 0, iev = 0, im = 0, ris = 0, afsel = 0;
        uint8_t dr2r = 0xFF, dr4r = 0, dr8r = 0, odr = 0, pur = 0, pdr = 0, slr = 0, den = 0;
        uint8_t cr = 0xFF, amsel = 0, adcctl = 0, dmactl = 0;
        bool locked = true;
        uint32_t pctl = 0;
        bool operator==(const State&) const = default;
    };
    const State& state() const { return s_; }

private:
    unsigned port_;
    char name_[8];
    IrqLine irq_;
    State s_;
    uint8_t ext_driven_ = 0, ext_level_ = 0;  // parts outside the chip drive these pins
};

}  // namespace sim
