/*
 * Builds the simulated chip by creating its peripherals, mapping them on the machine's bus and
 * wiring them to the system control block. SysCtl comes first, because the others depend on it for
 * the system clock, the clock gates and the software resets. A bus access reaches a peripheral
 * through its mapping, with a gate that asks SysCtl whether that peripheral is clocked. The hooks
 * capture this, so the Chip must stay at its address while they are in use.
 */
#include "sim/chip.h"

#include <string>

#include "hw/memmap.h"
#include "hw/regs_sysctl.h"
#include "sim/can.h"
#include "sim/eeprom.h"
#include "sim/gpio.h"
#include "sim/ssi.h"
#include "sim/sysctl.h"
#include "sim/uart.h"
#include "sim/usb.h"

namespace sim {

namespace {
constexpr uint32_t kGpioBase[6] = {GPIO_PORTA_BASE, GPIO_PORTB_BASE, GPIO_PORTC_BASE,
                                   GPIO_PORTD_BASE, GPIO_PORTE_BASE, GPIO_PORTF_BASE};
constexpr uint32_t kUartBase[8] = {UART0_BASE, UART1_BASE, UART2_BASE, UART3_BASE,
                                   UART4_BASE, UART5_BASE, UART6_BASE, UART7_BASE};
constexpr uint32_t kSsiBase[4] = {SSI0_BASE, SSI1_BASE, SSI2_BASE, SSI3_BASE};
}  // namespace

Chip::Chip(Machine& m) : machine(m) {
    sysctl = std::make_unique<SysCtl>(m);
    // Mapped without a gate, since software has to reach this block to switch on the clocks of the
    // others.
    m.bus().map(SYSCTL_BASE, PERIPH_BLOCK_SIZE, sysctl.get());
    // Asks SysCtl at each call rather than keeping a number, so a changed clock setup takes effect
    // at once.
    m.sysclk_hz = [this] { return sysctl->sysclk_hz(); };

    // Makes a gate for one class and bit. Both are captured by value, because the gate outlives
    // the loop variable passed in.
    auto gated = [this](uint32_t cls, unsigned bit) { return [this, cls, bit] { return sysctl->clocked(cls, bit); }; };
    using namespace hw::sysctl;
    for (unsigned i = 0; i < 6; ++i) {
        gpio[i] = std::make_unique<Gpio>(m, i);
        // The text names the clock-enable bit that belongs to this gate, so the two must be
        // changed together.
        m.bus().map(kGpioBase[i], PERIPH_BLOCK_SIZE, gpio[i].get(), gated(CLASS_GPIO, i),
                    "RCGCGPIO bit " + std::to_string(i));
    }
    for (unsigned i = 0; i < 8; ++i) {
        uart[i] = std::make_unique<Uart>(m, i);
        m.bus().map(kUartBase[i], PERIPH_BLOCK_SIZE, uart[i].get(), gated(CLASS_UART, i),
                    "RCGCUART bit " + std::to_string(i));
    }
    for (unsigned i = 0; i < 4; ++i) {
        ssi[i] = std::make_unique<Ssi>(m, i);
        m.bus().map(kSsiBase[i], PERIPH_BLOCK_SIZE, ssi[i].get(), gated(CLASS_SSI, i),
                    "RCGCSSI bit " + std::to_string(i));
    }
    usb = std::make_unique<UsbController>(m);
    // The USB block does not know SysCtl; this hook is its way to ask whether the PLL is still
    // settling.
    usb->pll_settling = [this] { return sysctl->usb_pll_settling(); };
    m.bus().map(USB0_BASE, PERIPH_BLOCK_SIZE, usb.get(), gated(CLASS_USB, 0), "RCGCUSB bit 0");
    for (unsigned i = 0; i < 2; ++i) {
        can[i] = std::make_unique<CanController>(m, i);
        m.bus().map(i ? CAN1_BASE : CAN0_BASE, PERIPH_BLOCK_SIZE, can[i].get(), gated(CLASS_CAN, i),
                    "RCGCCAN bit " + std::to_string(i));
    }
    eeprom = std::make_unique<Eeprom>(m);
    m.bus().map(EEPROM_BASE, PERIPH_BLOCK_SIZE, eeprom.get(), gated(CLASS_EEPROM, 0), "RCGCEEPROM bit 0");

    // A software reset (SRx) returns the peripheral's registers to their reset state.
    sysctl->on_peripheral_reset = [this](uint32_t cls, unsigned bit) {
        // Stays null for a class and bit with no peripheral here, such as GPIO bit 6, and the
        // request is then ignored. The range checks come before the array accesses.
        Peripheral* p = nullptr;
        if (cls == CLASS_GPIO && bit < 6) p = gpio[bit].get();
        else if (cls == CLASS_UART && bit < 8) p = uart[bit].get();
        else if (cls == CLASS_SSI && bit < 4) p = ssi[bit].get();
        else if (cls == CLASS_USB && bit == 0) p = usb.get();
        else if (cls == CLASS_CAN && bit < 2) p = can[bit].get();
        else if (cls == CLASS_EEPROM && bit == 0) p = eeprom.get();
        if (p) p->reset();
    };
}

// Defined where the peripheral types are complete, which unique_ptr needs to delete them.
Chip::~Chip() = default;

// Resets the whole chip, whether or not a peripheral is clocked. The objects and their bus
// mappings stay, so pointers to them remain valid.
void Chip::reset() {
    sysctl->reset();
    for (auto& p : gpio) p->reset();
    for (auto& p : uart) p->reset();
    for (auto& p : ssi) p->reset();
    usb->reset();
    for (auto& p : can) p->reset();
    eeprom->reset();
}

}  // namespace sim
