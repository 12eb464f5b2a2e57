// Register-level driver of the USB controller in device mode.
#pragma once
#include <cstdint>

#include "hw/memmap.h"
#include "hw/port.h"
#include "hw/regs_usb.h"
#include "usblib/usblib.h"

namespace usblib::controller {

// One endpoint FIFO the device uses (endpoint 0 is implicit).
struct EndpointPlan {
    uint8_t number;       // 1..7
    bool in;              // device to host
    uint16_t max_packet;  // bytes
};

// Bytes of endpoint RAM a plan needs, EP0 included.
constexpr uint32_t fifo_ram_needed(const EndpointPlan* plan, unsigned n) {
    uint32_t bytes = hw::usb::EP0_FIFO_BYTES;
    for (unsigned i = 0; i < n; ++i) bytes += hw::usb::fifo_bytes(hw::usb::fifo_size_code(plan[i].max_packet));
    return bytes;
}

// Interrupt sources pending at one handler entry (each register clears on read).
struct Pending {
    uint8_t bus;  // IS bits
    uint16_t tx;  // TXIS bits: EP0 and IN endpoints
    uint16_t rx;  // RXIS bits: OUT endpoints
};

// Holds the USB0 interrupt off for a scope, and restores it as it was. The
// library's state is shared with its own handler alone: the other interrupts
// run on meanwhile. Nests (an inner hold finds the line off and leaves it).
class IrqHold {
public:
    IrqHold() : held_((HWREG(kEnable) & kBit) != 0) {
        if (!held_) return;
        HWREG(kDisable) = kBit;
        hw::sync_barrier();  // the line can no longer interrupt past this point
    }
    // Its register access may leave by an exception where the port's
    // back-end unwinds the firmware: the destructor lets it pass.
    ~IrqHold() noexcept(false) {
        if (held_) HWREG(kEnable) = kBit;
    }
    IrqHold(const IrqHold&) = delete;
    IrqHold& operator=(const IrqHold&) = delete;

private:
    static constexpr uint32_t kIrq = irq_of_vector(INT_USB0);
    static constexpr uint32_t kEnable = NVIC_EN0 + 4 * (kIrq / 32);
    static constexpr uint32_t kDisable = NVIC_DIS0 + 4 * (kIrq / 32);
    static constexpr uint32_t kBit = 1u << (kIrq % 32);
    bool held_;  // this scope turned the line off
};

void power_up();                                                 // clock gate, module reset, USB PLL
void power_down();                                               // PLL and clock off
void select_mode(tUSBMode mode);                                 // device, optionally forced past the ID pin
void configure_endpoints(const EndpointPlan* plan, unsigned n);  // FIFOs, packet sizes, directions
void reset_endpoint(const EndpointPlan& ep);                     // data toggle to DATA0, FIFO flushed
void enable_interrupts(uint8_t bus, uint16_t tx, uint16_t rx);
void disable_interrupts();
void set_bus_interrupt(uint8_t bits, bool on);
// Inline: on every handler entry.
inline Pending take_pending() {
    Pending p;
    p.bus = HWREGB(USB0_BASE + hw::usb::IS);
    p.tx = HWREGH(USB0_BASE + hw::usb::TXIS);
    p.rx = HWREGH(USB0_BASE + hw::usb::RXIS);
    return p;
}
void attach();  // D+ pull-up on
void detach();
void set_address(uint8_t address);

// Endpoint 0
uint8_t ep0_status();
void ep0_control(uint8_t csrl0_bits);
unsigned ep0_count();
void ep0_read(uint8_t* dst, unsigned n);
void ep0_write(const uint8_t* src, unsigned n);

// Halt of endpoint ep's IN (in) or OUT side
void set_stall(unsigned ep, bool in, bool on);  // leaving it restarts the data toggle
bool stalled(unsigned ep, bool in);             // halted: answers with STALL
bool take_stall_sent(unsigned ep, bool in);     // a STALL went out since the last call

// IN endpoints
void in_write(unsigned ep, const uint8_t* src, unsigned n);
void in_send(unsigned ep);     // the loaded bytes (possibly none) form one packet
bool in_waiting(unsigned ep);  // a loaded packet has not been taken by the host yet (TXRDY)
// The endpoint's interrupt in one register read: true if the last packet has
// been taken (TXRDY clear) and no STALL went out since the last call; a STALL
// sent is cleared as take_stall_sent does.
bool in_taken(unsigned ep);

// OUT endpoints
bool out_ready(unsigned ep);
unsigned out_count(unsigned ep);
void out_read(unsigned ep, uint8_t* dst, unsigned n);
void out_release(unsigned ep);  // packet consumed: ACK it and accept the next

}  // namespace usblib::controller
