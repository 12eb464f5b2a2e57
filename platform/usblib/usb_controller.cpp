// USB controller driver: every register access of the library is here.
#include "usblib/usb_controller.h"

#include <cstring>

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

// The control/status bits of one direction of an endpoint: the IN side's
// TXCSRL and the OUT side's RXCSRL hold the same handshake bits at different
// places. `ready` is the bit that marks a packet in the FIFO.
struct Csr {
    uint32_t addr;
    uint8_t ready, flush, stall, stalled, clrdt;
};

constexpr Csr csr(unsigned ep, bool in) {
    return in ? Csr{reg(txcsrl(ep)), TXCSRL_FIFONE, TXCSRL_FLUSH, TXCSRL_STALL, TXCSRL_STALLED, TXCSRL_CLRDT}
              : Csr{reg(rxcsrl(ep)), RXCSRL_RXRDY, RXCSRL_FLUSH, RXCSRL_STALL, RXCSRL_STALLED, RXCSRL_CLRDT};
}

// The rest of the register is written back as read: writing 0 to RXRDY
// would release a packet, writing 0 to STALLED or UNDRN clears it.
void csr_set_stall(const Csr& c, bool on) {
    const uint8_t v = HWREGB(c.addr);
    if (on) {
        HWREGB(c.addr) = static_cast<uint8_t>(v | c.stall);
    } else {
        // Leaving the halt also restarts the data toggle.
        HWREGB(c.addr) = static_cast<uint8_t>((v & ~(c.stall | c.stalled)) | c.clrdt);
    }
}

bool csr_take_stall_sent(const Csr& c) {
    const uint8_t v = HWREGB(c.addr);
    if (!(v & c.stalled)) return false;
    HWREGB(c.addr) = static_cast<uint8_t>(v & ~c.stalled);
    return true;
}

// The FIFO register takes 8-, 16- and 32-bit accesses, each moving that many
// bytes: whole words first, the last one to three bytes singly, so no access
// runs past the packet.
void fifo_put(uint32_t addr, const uint8_t* src, unsigned n) {
    // Four words a turn: the loop's own work is less than the stores'.
    for (; n >= 16; n -= 16, src += 16) {
        uint32_t w0, w1, w2, w3;
        std::memcpy(&w0, src, 4);
        std::memcpy(&w1, src + 4, 4);
        std::memcpy(&w2, src + 8, 4);
        std::memcpy(&w3, src + 12, 4);
        HWREG(addr) = w0;
        HWREG(addr) = w1;
        HWREG(addr) = w2;
        HWREG(addr) = w3;
    }
    for (; n >= 4; n -= 4, src += 4) {
        uint32_t w;
        std::memcpy(&w, src, 4);
        HWREG(addr) = w;
    }
    for (; n != 0; --n) HWREGB(addr) = *src++;
}

void fifo_get(uint32_t addr, uint8_t* dst, unsigned n) {
    for (; n >= 16; n -= 16, dst += 16) {
        const uint32_t w0 = HWREG(addr), w1 = HWREG(addr), w2 = HWREG(addr), w3 = HWREG(addr);
        std::memcpy(dst, &w0, 4);
        std::memcpy(dst + 4, &w1, 4);
        std::memcpy(dst + 8, &w2, 4);
        std::memcpy(dst + 12, &w3, 4);
    }
    for (; n >= 4; n -= 4, dst += 4) {
        const uint32_t w = HWREG(addr);
        std::memcpy(dst, &w, 4);
    }
    for (; n != 0; --n) *dst++ = HWREGB(addr);
}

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

void reset_endpoint(const EndpointPlan& ep) {
    const Csr c = csr(ep.number, ep.in);
    uint8_t v = c.clrdt;
    if (HWREGB(c.addr) & c.ready) v |= c.flush;
    HWREGB(c.addr) = v;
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

void attach() { HWREGB(reg(POWER)) = static_cast<uint8_t>(HWREGB(reg(POWER)) | POWER_SOFTCONN); }
void detach() { HWREGB(reg(POWER)) = static_cast<uint8_t>(HWREGB(reg(POWER)) & ~POWER_SOFTCONN); }
void set_address(uint8_t address) { HWREGB(reg(FADDR)) = address & FADDR_MASK; }

uint8_t ep0_status() { return HWREGB(reg(CSRL0)); }
// Writes the bits as given, without merging in the current ones. A 0 in STALLED clears it, which
// is why ep0_interrupt can pass 0.
void ep0_control(uint8_t bits) { HWREGB(reg(CSRL0)) = bits; }
unsigned ep0_count() { return HWREGB(reg(COUNT0)) & COUNT0_MASK; }

void ep0_read(uint8_t* dst, unsigned n) { fifo_get(reg(fifo(0)), dst, n); }
void ep0_write(const uint8_t* src, unsigned n) { fifo_put(reg(fifo(0)), src, n); }

void set_stall(unsigned ep, bool in, bool on) { csr_set_stall(csr(ep, in), on); }
bool stalled(unsigned ep, bool in) {
    const Csr c = csr(ep, in);
    return (HWREGB(c.addr) & c.stall) != 0;
}
bool take_stall_sent(unsigned ep, bool in) { return csr_take_stall_sent(csr(ep, in)); }

void in_write(unsigned ep, const uint8_t* src, unsigned n) { fifo_put(reg(fifo(ep)), src, n); }

void in_send(unsigned ep) {
    // Writing 0 to UNDRN and STALLED clears them; the halt (STALL) is kept.
    const uint8_t keep = HWREGB(reg(txcsrl(ep))) & (TXCSRL_STALL | TXCSRL_FIFONE);
    HWREGB(reg(txcsrl(ep))) = static_cast<uint8_t>(keep | TXCSRL_TXRDY);
}

bool in_waiting(unsigned ep) { return (HWREGB(reg(txcsrl(ep))) & TXCSRL_TXRDY) != 0; }

bool in_taken(unsigned ep) {
    const uint32_t addr = reg(txcsrl(ep));
    const uint8_t v = HWREGB(addr);
    if (v & TXCSRL_STALLED) {
        HWREGB(addr) = static_cast<uint8_t>(v & ~TXCSRL_STALLED);
        return false;
    }
    return (v & TXCSRL_TXRDY) == 0;
}

bool out_ready(unsigned ep) { return (HWREGB(reg(rxcsrl(ep))) & RXCSRL_RXRDY) != 0; }
// The count describes the packet now in the FIFO, so it is meaningful only while out_ready is
// true.
unsigned out_count(unsigned ep) { return HWREGH(reg(rxcount(ep))) & RXCOUNT_MASK; }

void out_read(unsigned ep, uint8_t* dst, unsigned n) { fifo_get(reg(fifo(ep)), dst, n); }

void out_release(unsigned ep) {
    // Writing 0 to RXRDY gives the buffer back to the controller, so the bytes must have been read
    // before. A set STALL bit survives because the rest is written back as read.
    HWREGB(reg(rxcsrl(ep))) = static_cast<uint8_t>(HWREGB(reg(rxcsrl(ep))) & ~RXCSRL_RXRDY);
}

}  // namespace usblib::controller
