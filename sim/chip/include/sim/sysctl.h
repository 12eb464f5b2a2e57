// System control model: clock tree (RCC/RCC2, PLL lock), run-mode clock gates
// (RCGCx), peripheral ready (PRx) and software reset (SRx).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>

#include "sim/machine.h"
#include "sim/peripheral.h"

namespace sim {

class SysCtl : public Peripheral {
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
    // Called when a peripheral is put into software reset (class, bit).
    std::function<void(uint32_t, unsigned)> on_peripheral_reset;

private:
    void clock_tree_changed();
    void start_lock(bool usb);
    void cancel_clock_events();
    // implementation state is private to the model
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace sim
