// USB controller driver: every register access of the library is here.
#include "usblib/usb_controller.h"

#include "driverlib/sysctl.h"
#include "hw/memmap.h"
#include "hw/port.h"

namespace usblib::controller {
namespace {

using namespace hw::usb;

// Drives the USB controller through plain register reads and writes and keeps no state of its own,
// so halt and packet status are read back from the hardware on each call. The module must be
// powered up before the other calls touch its registers; the endpoint layout and interrupt enables
// follow, and attaching comes last because the host may start talking at once. For IN traffic,
// bytes are loaded into the FIFO and then committed as one packet; for OUT traffic, they are read
// out before the packet is released. Callers keep endpoint numbers within the plan and byte counts
// within the packet size.
constexpr uint32_t reg(uint32_t offset) { return USB0_BASE + offset; }

}  // namespace

void power_up() {
    SysCtlPeripheralEnable(SYSCTL_PERIPH_USB0);
    // The reset puts the registers back to their defaults, so mode, FIFO layout and interrupt
    // enables have to be set again after this call.
    SysCtlPeripheralReset(SYSCTL_PERIPH_USB0);
    SysCtlUSBPLLEnable();
}

void power_down() {
    SysCtlUSBPLLDisable();
    SysCtlPeripheralDisable(SYSCTL_PERIPH_USB0);
}

void select_mode(tUSBMode mode) {
    // Unforced device mode leaves the role to the ID pin (high: B-device).
    HWREG(reg(GPCS)) = mode == eUSBModeForceDevice ? (GPCS_DEVMODOTG | GPCS_DEVMOD) : 0u;
}

void configure_endpoints(const EndpointPlan* plan, unsigned n) {
    // EP0 owns the first 64 bytes of endpoint RAM; the rest is handed out in
    // plan order, one single packet buffer each.
    uint16_t addr = FIFOADD_FIRST_FREE;
    for (unsigned i = 0; i < n; ++i) {
        const EndpointPlan& ep = plan[i];
        const uint8_t code = fifo_size_code(ep.max_packet);
        // EPIDX selects the endpoint that the FIFO size and address registers refer to, so it must
        // be written before them. The MAXP and CSR registers have an address per endpoint and do
        // not depend on it.
        HWREGB(reg(EPIDX)) = ep.number;
        if (ep.in) {
            HWREGB(reg(TXFIFOSZ)) = code;
            HWREGH(reg(TXFIFOADD)) = addr;
            HWREGH(reg(txmaxp(ep.number))) = ep.max_packet;
            HWREGB(reg(txcsrh(ep.number))) = TXCSRH_MODE;
        } else {
            HWREGB(reg(RXFIFOSZ)) = code;
            HWREGH(reg(RXFIFOADD)) = addr;
            HWREGH(reg(rxmaxp(ep.number))) = ep.max_packet;
            HWREGB(reg(rxcsrh(ep.number))) = 0;
        }
        // Addresses count in 8-byte units. A first endpoint of 64 bytes gets address 8 and moves
        // the next one to 16; an 8-byte endpoint there moves it to 17. The caller keeps the total
        // within endpoint RAM, see fifo_ram_needed.
        addr = static_cast<uint16_t>(addr + fifo_bytes(code) / FIFOADD_UNIT);
        reset_endpoint(ep);
    }
    HWREGB(reg(EPIDX)) = 0;
}

// Writes the control byte whole instead of merging it with the old value, so a halt left in the
// STALL bit is dropped too. FLUSH is added only when the FIFO holds something.
void reset_endpoint(const EndpointPlan& ep) {
    if (ep.in) {
        uint8_t v = TXCSRL_CLRDT;
        if (HWREGB(reg(txcsrl(ep.number))) & TXCSRL_FIFONE) v |= TXCSRL_FLUSH;
        HWREGB(reg(txcsrl(ep.number))) = v;
    } else {
        uint8_t v = RXCSRL_CLRDT;
        if (HWREGB(reg(rxcsrl(ep.number))) & RXCSRL_RXRDY) v |= RXCSRL_FLUSH;
        HWREGB(reg(rxcsrl(ep.number))) = v;
    }
}

void enable_interrupts(uint8_t bus, uint16_t tx, uint16_t rx) {
    HWREGH(reg(TXIE)) = tx;
    HWREGH(reg(RXIE)) = rx;
    HWREGB(reg(IE)) = bus;
}

void disable_interrupts() {
    // Sources are masked before the status registers are drained; the other way round, an event
    // between the two steps could still raise an interrupt.
    HWREGB(reg(IE)) = 0;
    HWREGH(reg(TXIE)) = 0;
    HWREGH(reg(RXIE)) = 0;
    (void)take_pending();
}

void set_bus_interrupt(uint8_t bits, bool on) {
    const uint8_t ie = HWREGB(reg(IE));
    const uint8_t next = on ? static_cast<uint8_t>(ie | bits) : static_cast<uint8_t>(ie & ~bits);
    if (next != ie) HWREGB(reg(IE)) = next;
}

// Reading acknowledges the events, so the caller must act on the whole result: a bit ignored here
// is not reported again.
Pending take_pending() {
    Pending p;
    p.bus = HWREGB(reg(IS));
    p.tx = HWREGH(reg(TXIS));
    p.rx = HWREGH(reg(RXIS));
    return p;
}

void attach() { HWREGB(reg(POWER)) = static_cast<uint8_t>(HWREGB(reg(POWER)) | POWER_SOFTCONN); }
void detach() { HWREGB(reg(POWER)) = static_cast<uint8_t>(HWREGB(reg(POWER)) & ~POWER_SOFTCONN); }
void set_address(uint8_t address) { HWREGB(reg(FADDR)) = address & FADDR_MASK; }

uint8_t ep0_status() { return HWREGB(reg(CSRL0)); }
// Writes the bits as given, without merging in the current ones. A 0 in STALLED clears it, which
// is why ep0_interrupt can pass 0.
void ep0_control(uint8_t bits) { HWREGB(reg(CSRL0)) = bits; }
unsigned ep0_count() { return HWREGB(reg(COUNT0)) & COUNT0_MASK; }

void ep0_read(uint8_t* dst, unsigned n) {
    // The address does not advance: each access to the FIFO register takes the next byte of the
    // packet.
    for (unsigned i = 0; i < n; ++i) dst[i] = HWREGB(reg(fifo(0)));
}

void ep0_write(const uint8_t* src, unsigned n) {
    for (unsigned i = 0; i < n; ++i) HWREGB(reg(fifo(0))) = src[i];
}

// Only loads bytes; nothing is sent until in_send. Check in_waiting first, so that the bytes are
// not added behind a packet still waiting for the host.
void in_write(unsigned ep, const uint8_t* src, unsigned n) {
    for (unsigned i = 0; i < n; ++i) HWREGB(reg(fifo(ep))) = src[i];
}

void in_send(unsigned ep) {
    // Writing 0 to UNDRN and STALLED clears them; the halt (STALL) is kept.
    const uint8_t keep = HWREGB(reg(txcsrl(ep))) & (TXCSRL_STALL | TXCSRL_FIFONE);
    HWREGB(reg(txcsrl(ep))) = static_cast<uint8_t>(keep | TXCSRL_TXRDY);
}

void in_set_stall(unsigned ep, bool on) {
    if (on) {
        HWREGB(reg(txcsrl(ep))) = static_cast<uint8_t>(HWREGB(reg(txcsrl(ep))) | TXCSRL_STALL);
    } else {
        // Leaving the halt also restarts the data toggle.
        const uint8_t v = HWREGB(reg(txcsrl(ep))) & ~(TXCSRL_STALL | TXCSRL_STALLED);
        HWREGB(reg(txcsrl(ep))) = static_cast<uint8_t>(v | TXCSRL_CLRDT);
    }
}

bool in_stalled(unsigned ep) { return (HWREGB(reg(txcsrl(ep))) & TXCSRL_STALL) != 0; }

bool in_waiting(unsigned ep) { return (HWREGB(reg(txcsrl(ep))) & TXCSRL_TXRDY) != 0; }

// Test and clear: each STALL sent is reported once. The STALL bit is written back, so the endpoint
// stays halted.
bool in_take_stall_sent(unsigned ep) {
    const uint8_t v = HWREGB(reg(txcsrl(ep)));
    if (!(v & TXCSRL_STALLED)) return false;
    HWREGB(reg(txcsrl(ep))) = static_cast<uint8_t>(v & ~TXCSRL_STALLED);
    return true;
}

bool out_ready(unsigned ep) { return (HWREGB(reg(rxcsrl(ep))) & RXCSRL_RXRDY) != 0; }
// The count describes the packet now in the FIFO, so it is meaningful only while out_ready is
// true.
unsigned out_count(unsigned ep) { return HWREGH(reg(rxcount(ep))) & RXCOUNT_MASK; }

void out_read(unsigned ep, uint8_t* dst, unsigned n) {
    for (unsigned i = 0; i < n; ++i) dst[i] = HWREGB(reg(fifo(ep)));
}

void out_release(unsigned ep) {
    // Writing 0 to RXRDY gives the buffer back to the controller, so the bytes must have been read
    // before. A set STALL bit survives because the rest is written back as read.
    HWREGB(reg(rxcsrl(ep))) = static_cast<uint8_t>(HWREGB(reg(rxcsrl(ep))) & ~RXCSRL_RXRDY);
}

void out_set_stall(unsigned ep, bool on) {
    if (on) {
        HWREGB(reg(rxcsrl(ep))) = static_cast<uint8_t>(HWREGB(reg(rxcsrl(ep))) | RXCSRL_STALL);
    } else {
        // RXRDY is written back as read: writing 0 to it would release a packet.
        const uint8_t v = HWREGB(reg(rxcsrl(ep))) & ~(RXCSRL_STALL | RXCSRL_STALLED);
        HWREGB(reg(rxcsrl(ep))) = static_cast<uint8_t>(v | RXCSRL_CLRDT);
    }
}

bool out_stalled(unsigned ep) { return (HWREGB(reg(rxcsrl(ep))) & RXCSRL_STALL) != 0; }

bool out_take_stall_sent(unsigned ep) {
    const uint8_t v = HWREGB(reg(rxcsrl(ep)));
    if (!(v & RXCSRL_STALLED)) return false;
    // RXRDY is written back as read: writing 0 to it would release a packet.
    HWREGB(reg(rxcsrl(ep))) = static_cast<uint8_t>(v & ~RXCSRL_STALLED);
    return true;
}

}  // namespace usblib::controller
