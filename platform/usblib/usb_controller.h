// Register-level driver of the USB controller in device mode.
#pragma once
#include <cstdint>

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
    uint8_t bus;   // IS bits
    uint16_t tx;   // TXIS bits: EP0 and IN endpoints
    uint16_t rx;   // RXIS bits: OUT endpoints
};

void power_up();                 // clock gate, module reset, USB PLL
void power_down();               // PLL and clock off
void select_mode(tUSBMode mode); // device, optionally forced past the ID pin
void configure_endpoints(const EndpointPlan* plan, unsigned n);  // FIFOs, packet sizes, directions
void reset_endpoint(const EndpointPlan& ep);                     // data toggle to DATA0, FIFO flushed
void enable_interrupts(uint8_t bus, uint16_t tx, uint16_t rx);
void disable_interrupts();
void set_bus_interrupt(uint8_t bits, bool on);
Pending take_pending();
void attach();   // D+ pull-up on
void detach();
void set_address(uint8_t address);

// Endpoint 0
uint8_t ep0_status();
void ep0_control(uint8_t csrl0_bits);
unsigned ep0_count();
void ep0_read(uint8_t* dst, unsigned n);
void ep0_write(const uint8_t* src, unsigned n);

// IN endpoints
void in_write(unsigned ep, const uint8_t* src, unsigned n);
void in_send(unsigned ep);        // the loaded bytes (possibly none) form one packet
void in_set_stall(unsigned ep, bool on);
bool in_stalled(unsigned ep);         // halted: answers with STALL
bool in_take_stall_sent(unsigned ep); // a STALL went out since the last call
bool in_waiting(unsigned ep);         // a loaded packet has not been taken by the host yet (TXRDY)

// OUT endpoints
bool out_ready(unsigned ep);
unsigned out_count(unsigned ep);
void out_read(unsigned ep, uint8_t* dst, unsigned n);
void out_release(unsigned ep);    // packet consumed: ACK it and accept the next
void out_set_stall(unsigned ep, bool on);
bool out_stalled(unsigned ep);
bool out_take_stall_sent(unsigned ep);

}  // namespace usblib::controller
