// System control model: clock tree (RCC/RCC2, PLL lock), run-mode clock gates
// (RCGCx), peripheral ready (PRx) and software reset (SRx).
#pragma once
#include <cstdint>
#include <functional>
#include <array>

#include "hw/regs_sysctl.h"
#include "sim/machine.h"
#include "sim/peripheral.h"

namespace sim {

class SysCtl : public Peripheral {
    friend class BoardSnapshot;  // copies the state in and out
public:
    explicit SysCtl(Machine& m);
    ~SysCtl() override;
    const char* name() const override { return "SYSCTL"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override;
    const char* reg_name(uint32_t offset) const override;

    // True while the run-mode clock gate of peripheral `bit` of class `class_offset`
    // (hw::sysctl::CLASS_UART, ...) is on and the peripheral is out of reset.
    bool clocked(uint32_t class_offset, unsigned bit) const;
    // Current system clock in Hz, from the oscillator, PLL and divider settings.
    uint32_t sysclk_hz() const;
    // True once the USB PLL (RCC2.USBPWRDN clear) has locked; settling while
    // it is powered and not locked yet.
    bool usb_pll_locked() const;
    bool usb_pll_settling() const;
    // Fault for tests: the main PLL never locks.
    bool pll_fails_to_lock = false;
    // Called when a peripheral is put into software reset (class, bit).
    std::function<void(uint32_t, unsigned)> on_peripheral_reset;

    static constexpr unsigned kClasses = 0x60 / 4;  // class offsets 0x00..0x5C
    // A PLL locks a while after it is powered (the main one also when its reference changes).
    struct Pll {
        bool powered = false, locked = false;
        Scheduler::Id lock_event = 0;
        bool operator==(const Pll&) const = default;
    };
    struct State {
        uint32_t rcc = hw::sysctl::RCC_RESET, rcc2 = hw::sysctl::RCC2_RESET;
        uint32_t imc = 0, misc = 0, moscctl = 0, gpiohbctl = 0, resc = 0;
        std::array<uint32_t, kClasses> rcgc{}, scgc{}, dcgc{}, sr{};
        std::array<std::array<Cycles, 32>, kClasses> ready_at{};
        uint32_t ris = 0;  // PLLLRIS, USBPLLLRIS, MOSCPUPRIS: latched until cleared through MISC
        // Main oscillator: powered while RCC.MOSCDIS is clear, running after its start-up time.
        bool mosc_powered = false, mosc_running = false;
        Scheduler::Id mosc_event = 0;
        Pll pll;  // main PLL, from the oscillator in pll_ref
        uint32_t pll_ref = 0;
        Pll usb_pll;  // USB PLL, from the crystal
        bool operator==(const State&) const = default;
    };
    const State& state() const { return s_; }

private:
    void clock_tree_changed();
    Pll& pll(bool usb) { return usb ? s_.usb_pll : s_.pll; }
    void start_lock(bool usb);
    void power_down(Pll& p);
    void cancel_clock_events();
    State s_;
};

}  // namespace sim
