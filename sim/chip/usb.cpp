/*
 * Models a USB device controller from two sides that meet in the state s_. Firmware comes in
 * through read and write, which split an access into registers or move bytes through the FIFOs;
 * the bus comes in through set_vbus, begin_reset, end_reset, sof, setup, in and out. Packets lie
 * in s_.ram: endpoints 1-7 queue them by head, count and fill, while endpoint 0 has one buffer and
 * steps through s_.phase. Status changes reach the interrupt line through update_irq, bus traffic
 * keeps restarting the suspend timer, and illegal firmware accesses stop the core through fault.
 */
#include "sim/usb.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "hw/memmap.h"
#include "hw/regs_usb.h"

namespace sim {

using namespace hw::usb;

namespace {

constexpr Cycles kSuspendIdle = ms(3);  // bus idle after which a device enters suspend
// The bits a POWER write may change. SUSPEND is left out because the controller itself sets and
// clears it, and RESET because read_reg derives it from in_reset_.
constexpr uint8_t kPowerWritable = POWER_PWRDNPHY | POWER_RESUME | POWER_SOFTCONN | POWER_ISOUP;
// The TXCSRL bits that are really stored. TXRDY and FIFONE are worked out from the packet count on
// each read, so they can't disagree with the queue.
constexpr uint8_t kTxcsrlKept = TXCSRL_UNDRN | TXCSRL_STALL | TXCSRL_STALLED;
// The stored RXCSRL bits; RXRDY and FULL come from the packet count in the same way.
constexpr uint8_t kRxcsrlKept = RXCSRL_OVER | RXCSRL_DATAERR | RXCSRL_STALL | RXCSRL_STALLED;
// Device, OTG-capable controller with its PHY and 8 endpoints.
constexpr uint32_t kPp = (8u << PP_ECNT_SHIFT) | (3u << PP_USB_SHIFT) | PP_PHY;

// One row of the register maps. The width is in bytes, and `off` counts from the controller's base
// in kCommon but from the start of an endpoint's block in kEpRegs.
struct RegInfo {
    uint32_t off;
    uint8_t width;
    const char* name;
};

// Decides which offsets exist and how wide they are. A new register needs a row here as well as
// its cases in read_reg and write_reg: without the row reg_width gives 0 and the access never
// reaches them.
constexpr RegInfo kCommon[] = {
    {FADDR, 1, "FADDR"},
    {POWER, 1, "POWER"},
    {TXIS, 2, "TXIS"},
    {RXIS, 2, "RXIS"},
    {TXIE, 2, "TXIE"},
    {RXIE, 2, "RXIE"},
    {IS, 1, "IS"},
    {IE, 1, "IE"},
    {FRAME, 2, "FRAME"},
    {EPIDX, 1, "EPIDX"},
    {TEST, 1, "TEST"},
    {DEVCTL, 1, "DEVCTL"},
    {TXFIFOSZ, 1, "TXFIFOSZ"},
    {RXFIFOSZ, 1, "RXFIFOSZ"},
    {TXFIFOADD, 2, "TXFIFOADD"},
    {RXFIFOADD, 2, "RXFIFOADD"},
    {CONTIM, 1, "CONTIM"},
    {VPLEN, 1, "VPLEN"},
    {FSEOF, 1, "FSEOF"},
    {LSEOF, 1, "LSEOF"},
    {CSRL0, 1, "CSRL0"},
    {CSRH0, 1, "CSRH0"},
    {COUNT0, 1, "COUNT0"},
    {RXDPKTBUFDIS, 2, "RXDPKTBUFDIS"},
    {TXDPKTBUFDIS, 2, "TXDPKTBUFDIS"},
    {EPC, 4, "EPC"},
    {EPCRIS, 4, "EPCRIS"},
    {EPCIM, 4, "EPCIM"},
    {EPCISC, 4, "EPCISC"},
    {DRRIS, 4, "DRRIS"},
    {DRIM, 4, "DRIM"},
    {DRISC, 4, "DRISC"},
    {GPCS, 4, "GPCS"},
    {VDC, 4, "VDC"},
    {VDCRIS, 4, "VDCRIS"},
    {VDCIM, 4, "VDCIM"},
    {VDCISC, 4, "VDCISC"},
    {IDVRIS, 4, "IDVRIS"},
    {IDVIM, 4, "IDVIM"},
    {IDVISC, 4, "IDVISC"},
    {DMASEL, 4, "DMASEL"},
    {PP, 4, "PP"},
};

// Shared by endpoints 1-7; reg_name adds the endpoint number, so "TXMAXP" becomes "TXMAXP3" for
// endpoint 3.
constexpr RegInfo kEpRegs[] = {
    {EP_TXMAXP, 2, "TXMAXP"},   {EP_TXCSRL, 1, "TXCSRL"},         {EP_TXCSRH, 1, "TXCSRH"},
    {EP_RXMAXP, 2, "RXMAXP"},   {EP_RXCSRL, 1, "RXCSRL"},         {EP_RXCSRH, 1, "RXCSRH"},
    {EP_RXCOUNT, 2, "RXCOUNT"}, {EP_TXTYPE, 1, "TXTYPE"},         {EP_TXINTERVAL, 1, "TXINTERVAL"},
    {EP_RXTYPE, 1, "RXTYPE"},   {EP_RXINTERVAL, 1, "RXINTERVAL"},
};

// Endpoint register at `off`: sets ep (1-7) and the offset within its block.
bool ep_reg(uint32_t off, unsigned& ep, uint32_t& r) {
    // True for any offset inside the blocks, gaps included, so callers still have to match r
    // against kEpRegs. For example ep_base(1) + 0x23 gives ep = 0x23 / 0x10 + 1 = 3 and r = 3.
    if (off < ep_base(1) || off >= ep_base(7) + 0x10) return false;
    ep = (off - ep_base(1)) / 0x10 + 1;
    r = (off - ep_base(1)) % 0x10;
    return true;
}

// Finds the endpoint whose RQPKTCOUNT register is at `off`; ep is left untouched when there is
// none.
bool rqpkt_reg(uint32_t off, unsigned& ep) {
    for (unsigned n = 1; n < NUM_ENDPOINTS; ++n)
        if (off == rqpktcount(n)) {
            ep = n;
            return true;
        }
    return false;
}

const char* dir_name(bool tx) { return tx ? "IN (TX)" : "OUT (RX)"; }

}  // namespace

UsbController::UsbController(Machine& m) : Peripheral(m), irq_(m, INT_USB0) { reset(); }

// The suspend callback captures `this`, so a pending event must not outlive the controller.
UsbController::~UsbController() { m_.sched().cancel(s_.suspend_event); }

void UsbController::reset() {
    // Must come before s_ is replaced, since the event's handle is stored in it and would be lost.
    m_.sched().cancel(s_.suspend_event);
    // Sampled before the state is wiped, so that a listener hears of the pull-up going away only
    // if it was on. vbus_ is not part of State and keeps its value through a reset.
    const bool was_up = (s_.power & POWER_SOFTCONN) && pullup();
    s_ = State{};
    if (was_up && on_pullup) on_pullup(false);
    in_reset_ = false;
    update_irq();
}

// Formats the message, cut to 255 characters if longer, and stops the core with it. It returns to
// the caller, so the caller has to leave by itself before it touches any state.
void UsbController::fault(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    m_.stop_core(std::string("USB0: ") + buf);
}

bool UsbController::suspended() const { return (s_.power & POWER_SUSPEND) != 0; }

// A status register clears as it is read.
template <class T>
T UsbController::take_status(T& reg) {
    // The whole register is cleared, including bits whose interrupt is disabled. Firmware must
    // keep the value it got, because a second read gives 0 unless something new was raised.
    const T v = reg;
    reg = 0;
    update_irq();
    return v;
}

// Recomputes the line level from four status and mask pairs. Any change to a status or a mask has
// to be followed by this call, or the line keeps its old level; enabling a mask bit whose status
// is already set raises it at once.
void UsbController::update_irq() {
    irq_.set((s_.txis & s_.txie) || (s_.rxis & s_.rxie) || (s_.is & s_.ie) || (s_.drris & s_.drim));
}

void UsbController::raise(uint8_t bits) {
    s_.is |= bits;
    update_irq();
}

// ---- Registers ---------------------------------------------------------------

const char* UsbController::reg_name(uint32_t off) const {
    // The numbered names are built once and live as long as the program, so the returned c_str()
    // pointers stay valid.
    static const std::array<std::string, 8> fifo_names = [] {
        std::array<std::string, 8> a;
        for (unsigned n = 0; n < 8; ++n) a[n] = "FIFO" + std::to_string(n);
        return a;
    }();
    static const std::array<std::array<std::string, std::size(kEpRegs)>, 8> ep_names = [] {
        std::array<std::array<std::string, std::size(kEpRegs)>, 8> a;
        // Starts at 1 because endpoint 0 has no such block; its entries stay blank and ep_reg
        // never selects them.
        for (unsigned n = 1; n < 8; ++n)
            for (size_t i = 0; i < std::size(kEpRegs); ++i) a[n][i] = kEpRegs[i].name + std::to_string(n);
        return a;
    }();
    static const std::array<std::string, 8> rq_names = [] {
        std::array<std::string, 8> a;
        for (unsigned n = 1; n < 8; ++n) a[n] = "RQPKTCOUNT" + std::to_string(n);
        return a;
    }();
    if (off >= FIFO0 && off < fifo(8) && off % 4 == 0) return fifo_names[(off - FIFO0) / 4].c_str();
    for (const RegInfo& r : kCommon)
        if (r.off == off) return r.name;
    unsigned ep;
    uint32_t rel;
    if (ep_reg(off, ep, rel))
        for (size_t i = 0; i < std::size(kEpRegs); ++i)
            if (kEpRegs[i].off == rel) return ep_names[ep][i].c_str();
    if (rqpkt_reg(off, ep)) return rq_names[ep].c_str();
    // No register starts at this offset.
    return nullptr;
}

// Width in bytes of the register that starts exactly at `off`, or 0 for a gap, an offset in the
// middle of a register or a FIFO offset.
int UsbController::reg_width(uint32_t off) const {
    for (const RegInfo& r : kCommon)
        if (r.off == off) return r.width;
    unsigned ep;
    uint32_t rel;
    if (ep_reg(off, ep, rel))
        for (const RegInfo& r : kEpRegs)
            if (r.off == rel) return r.width;
    if (rqpkt_reg(off, ep)) return 2;
    return 0;
}

// The registers an access of `size` bytes at `off` covers (8-, 16- and 32-bit
// registers lie side by side), each with its byte lane in the access; how
// many it covers, or -1 when the access cuts into a register (a fault).
template <class F>
int UsbController::each_register(uint32_t off, unsigned size, const char* what, F&& each) {
    // Walks upwards from `off`. Registers ahead of a cut have already been passed to `each` by the
    // time -1 is returned, so status registers among them have been cleared.
    int n = 0;
    for (unsigned i = 0; i < size;) {
        const int w = reg_width(off + i);
        if (w == 0) {
            // Nothing starts here, so look up to 3 bytes back for a register that reaches this
            // far. One byte into a 16-bit register, back is 1 and its width 2 is larger, so the
            // access cuts into it.
            for (unsigned back = 1; back < 4 && back <= off + i; ++back)
                if (reg_width(off + i - back) > static_cast<int>(back)) {
                    fault("%u-bit %s at +0x%03X cuts into %s", size * 8, what, off, reg_name(off + i - back));
                    return -1;
                }
            // A true gap: it is skipped, and its byte lane reads as 0.
            ++i;
            continue;
        }
        // The register begins inside the access but ends beyond it, such as an 8-bit access to a
        // 16-bit register.
        if (i + static_cast<unsigned>(w) > size) {
            fault("%u-bit %s of %s, a %d-bit register", size * 8, what, reg_name(off + i), w * 8);
            return -1;
        }
        // The lane is the byte position within the access. A 32-bit access over two 16-bit
        // registers calls `each` with lanes 0 and 2, which read and write turn into shifts of 0
        // and 16.
        each(off + i, static_cast<unsigned>(w), i);
        ++n;
        i += static_cast<unsigned>(w);
    }
    return n;
}

uint32_t UsbController::read(uint32_t off, unsigned size) {
    // FIFO accesses skip each_register because their size says how many bytes to move, not which
    // registers to cover.
    if (off >= FIFO0 && off < fifo(8)) {
        if (off % 4 != 0) {
            fault("%u-bit read at +0x%03X inside a FIFO register", size * 8, off);
            return 0;
        }
        return fifo_read((off - FIFO0) / 4, size);
    }
    uint32_t v = 0;
    const int n = each_register(off, size, "read",
                                [&](uint32_t reg, unsigned w, unsigned lane) { v |= read_reg(reg, w) << (8 * lane); });
    // each_register has already reported the fault; whatever was gathered before the cut is thrown
    // away.
    if (n < 0) return 0;
    if (n == 0) fault("%u-bit read of +0x%03X, where no register is", size * 8, off);
    return v;
}

void UsbController::write(uint32_t off, uint32_t value, unsigned size) {
    if (off >= FIFO0 && off < fifo(8)) {
        if (off % 4 != 0) {
            fault("%u-bit write at +0x%03X inside a FIFO register", size * 8, off);
            return;
        }
        fifo_write((off - FIFO0) / 4, value, size);
        return;
    }
    const int n = each_register(off, size, "write", [&](uint32_t reg, unsigned w, unsigned lane) {
        // A 4-byte register is handled apart because shifting a 32-bit 1 by 32 is undefined. Two
        // bytes give the mask 0xFFFF.
        const uint32_t mask = w == 4 ? 0xFFFFFFFFu : ((1u << (8 * w)) - 1);
        write_reg(reg, (value >> (8 * lane)) & mask, w);
    });
    if (n == 0) fault("%u-bit write of 0x%X to +0x%03X, where no register is", size * 8, value, off);
}

uint32_t UsbController::read_reg(uint32_t off, unsigned) {
    unsigned ep;
    uint32_t rel;
    if (ep_reg(off, ep, rel)) {
        Ep& e = s_.ep[ep];
        switch (rel) {
            case EP_TXMAXP: return e.txmaxp;
            case EP_TXCSRL: return read_txcsrl(ep);
            case EP_TXCSRH: return e.txcsrh;
            case EP_RXMAXP: return e.rxmaxp;
            case EP_RXCSRL: return read_rxcsrl(ep);
            case EP_RXCSRH: return e.rxcsrh;
            // The full length of the oldest packet, which doesn't shrink while FIFO reads drain
            // it, unlike COUNT0 below: after a 4-byte read of a SETUP packet COUNT0 goes from 8 to
            // 4.
            case EP_RXCOUNT: return e.rx.count ? e.rx.len[e.rx.head] : 0;
            case EP_TXTYPE: return e.txtype;
            case EP_TXINTERVAL: return e.txinterval;
            case EP_RXTYPE: return e.rxtype;
            case EP_RXINTERVAL: return e.rxinterval;
        }
        return 0;
    }
    if (rqpkt_reg(off, ep)) return s_.rqpktcount[ep];
    const bool indexed_ep0 = s_.epidx == 0;
    // Formed before EPIDX is range-checked, so the mask keeps the index within 0-7. An EPIDX of 9
    // would pick entry 1, but the FIFO registers fault before they use it.
    Ep& sel = s_.ep[s_.epidx & 7];
    switch (off) {
        case FADDR: return s_.faddr;
        case POWER: return s_.power | (in_reset_ ? POWER_RESET : 0);
        case TXIS: return take_status(s_.txis);
        case RXIS: return take_status(s_.rxis);
        case TXIE: return s_.txie;
        case RXIE: return s_.rxie;
        case IS: return take_status(s_.is);
        case IE: return s_.ie;
        case FRAME: return s_.frame;
        case EPIDX: return s_.epidx;
        case TEST: return s_.test;
        case DEVCTL: {
            uint8_t v = 0;
            // The VBUS level field is either 0 or full scale; levels in between are not modelled.
            if (vbus_) v |= 3u << DEVCTL_VBUS_SHIFT;
            if (device_role()) v |= DEVCTL_DEV | (vbus_ ? DEVCTL_SESSION : 0);
            return v;
        }
        case TXFIFOSZ:
        case RXFIFOSZ:
        case TXFIFOADD:
        case RXFIFOADD:
            if (s_.epidx >= NUM_ENDPOINTS) {
                fault("%s read with EPIDX = %u, which selects no endpoint", reg_name(off), s_.epidx);
                return 0;
            }
            if (indexed_ep0) return 0;
            if (off == TXFIFOSZ) return sel.tx.size;
            if (off == RXFIFOSZ) return sel.rx.size;
            if (off == TXFIFOADD) return sel.tx.addr;
            return sel.rx.addr;
        case CONTIM: return s_.contim;
        case VPLEN: return s_.vplen;
        case FSEOF: return s_.fseof;
        case LSEOF: return s_.lseof;
        case CSRL0: {
            uint8_t v = 0;
            if (s_.ep0_rxrdy) v |= CSRL0_RXRDY;
            if (s_.ep0_txrdy) v |= CSRL0_TXRDY;
            if (s_.ep0_stalled) v |= CSRL0_STALLED;
            // DATAEND reads back as set from the moment firmware marks the last packet until the
            // status stage is over, though it is held in no flag of its own.
            if ((s_.ep0_txrdy && s_.ep0_last) || s_.phase == Ep0Phase::Status || s_.phase == Ep0Phase::StatusOut)
                v |= CSRL0_DATAEND;
            if (s_.ep0_setend) v |= CSRL0_SETEND;
            if (s_.ep0_stall) v |= CSRL0_STALL;
            return v;
        }
        case CSRH0: return 0;
        // Bytes still unread, and 0 as soon as the packet is released.
        case COUNT0: return s_.ep0_rxrdy ? (s_.ep0_rx_len - s_.ep0_rx_pos) : 0;
        case RXDPKTBUFDIS: return s_.rxdpktbufdis;
        case TXDPKTBUFDIS: return s_.txdpktbufdis;
        case EPC: return s_.epc;
        case EPCIM: return s_.epcim;
        case DRRIS: return s_.drris;
        case DRIM: return s_.drim;
        // The masked view of DRRIS. Reading it clears nothing; bits are cleared by writing 1 to
        // them.
        case DRISC: return s_.drris & s_.drim;
        case GPCS: return s_.gpcs;
        case VDC: return s_.vdc;
        case VDCIM: return s_.vdcim;
        case IDVIM: return s_.idvim;
        case DMASEL: return s_.dmasel;
        case PP: return kPp;
        case EPCRIS:
        case EPCISC:
        case VDCRIS:
        case VDCISC:
        case IDVRIS:
        case IDVISC: return 0;
    }
    return 0;
}

void UsbController::write_reg(uint32_t off, uint32_t v, unsigned) {
    unsigned ep;
    uint32_t rel;
    if (ep_reg(off, ep, rel)) {
        Ep& e = s_.ep[ep];
        switch (rel) {
            case EP_TXMAXP: e.txmaxp = static_cast<uint16_t>(v & MAXP_MASK); break;
            case EP_TXCSRL: write_txcsrl(ep, static_cast<uint8_t>(v)); break;
            case EP_TXCSRH: e.txcsrh = static_cast<uint8_t>(v); break;
            case EP_RXMAXP: e.rxmaxp = static_cast<uint16_t>(v & MAXP_MASK); break;
            case EP_RXCSRL: write_rxcsrl(ep, static_cast<uint8_t>(v)); break;
            case EP_RXCSRH: e.rxcsrh = static_cast<uint8_t>(v); break;
            case EP_RXCOUNT: break;  // read-only
            case EP_TXTYPE: e.txtype = static_cast<uint8_t>(v); break;
            case EP_TXINTERVAL: e.txinterval = static_cast<uint8_t>(v); break;
            case EP_RXTYPE: e.rxtype = static_cast<uint8_t>(v); break;
            case EP_RXINTERVAL: e.rxinterval = static_cast<uint8_t>(v); break;
        }
        return;
    }
    if (rqpkt_reg(off, ep)) {
        s_.rqpktcount[ep] = static_cast<uint16_t>(v);
        return;
    }
    switch (off) {
        // The bus side compares each token's address with this value, so firmware must wait for
        // the status stage of SET_ADDRESS to end. Written earlier, it makes the status IN to the
        // old address time out.
        case FADDR: s_.faddr = static_cast<uint8_t>(v & FADDR_MASK); break;  // takes effect at once
        case POWER: {
            // Checked only when SOFTCONN goes from 0 to 1. The write is dropped as a whole, so
            // POWER keeps its old value.
            if ((v & POWER_SOFTCONN) && !(s_.power & POWER_SOFTCONN) && pll_settling && pll_settling()) {
                m_.stop_core("USB0: POWER.SOFTCONN set before the USB PLL locked (RIS.USBPLLLRIS)");
                return;
            }
            const bool was = pullup();
            // SUSPEND is carried over from the old value whatever firmware writes; the rest is
            // replaced.
            s_.power = static_cast<uint8_t>((s_.power & POWER_SUSPEND) | (v & kPowerWritable));
            if ((v & POWER_RESUME) && suspended()) s_.power &= static_cast<uint8_t>(~POWER_SUSPEND);
            // Listeners are told of changes only, not of each POWER write. The suspend timer runs
            // while the pull-up is on and is cancelled when it goes off.
            if (pullup() != was) {
                if (on_pullup) on_pullup(pullup());
                if (pullup()) arm_suspend();
                else m_.sched().cancel(s_.suspend_event);
            }
            break;
        }
        case TXIS:
        case RXIS:
        case IS:
        case FRAME:
        case COUNT0:
        case DEVCTL: break;  // read-only in device mode
        case TXIE:
            s_.txie = static_cast<uint16_t>(v & kTxEndpoints);
            update_irq();
            break;
        case RXIE:
            s_.rxie = static_cast<uint16_t>(v & kRxEndpoints);
            update_irq();
            break;
        case IE:
            s_.ie = static_cast<uint8_t>(v);
            update_irq();
            break;
        case EPIDX: s_.epidx = static_cast<uint8_t>(v & EPIDX_MASK); break;
        case TEST: s_.test = static_cast<uint8_t>(v); break;
        case TXFIFOSZ:
        case RXFIFOSZ:
        case TXFIFOADD:
        case RXFIFOADD: {
            if (s_.epidx >= NUM_ENDPOINTS) {
                fault("%s written with EPIDX = %u, which selects no endpoint", reg_name(off), s_.epidx);
                return;
            }
            if (s_.epidx == 0) break;  // EP0's FIFO is fixed
            Ep& e = s_.ep[s_.epidx];
            Fifo& f = (off == TXFIFOSZ || off == TXFIFOADD) ? e.tx : e.rx;
            if (off == TXFIFOSZ || off == RXFIFOSZ) f.size = static_cast<uint8_t>(v & (FIFOSZ_SIZE_MASK | FIFOSZ_DPB));
            else f.addr = static_cast<uint16_t>(v & FIFOADD_MASK);
            f.head = f.count = f.fill = 0;  // a moved FIFO holds nothing
            break;
        }
        case CONTIM: s_.contim = static_cast<uint8_t>(v); break;
        case VPLEN: s_.vplen = static_cast<uint8_t>(v); break;
        case FSEOF: s_.fseof = static_cast<uint8_t>(v); break;
        case LSEOF: s_.lseof = static_cast<uint8_t>(v); break;
        case CSRL0: write_csrl0(static_cast<uint8_t>(v)); break;
        case CSRH0:
            // Drops just one thing, in this order: a packet waiting to be sent, else a received
            // one, else the bytes loaded so far for the next IN packet.
            if (v & CSRH0_FLUSH) {
                if (s_.ep0_txrdy) {
                    s_.ep0_txrdy = s_.ep0_last = false;
                    s_.ep0_tx_len = 0;
                } else if (s_.ep0_rxrdy) {
                    s_.ep0_rxrdy = false;
                    s_.ep0_rx_len = s_.ep0_rx_pos = 0;
                } else {
                    s_.ep0_tx_len = 0;
                }
            }
            break;
        case RXDPKTBUFDIS: s_.rxdpktbufdis = static_cast<uint16_t>(v & 0xFE); break;
        case TXDPKTBUFDIS: s_.txdpktbufdis = static_cast<uint16_t>(v & 0xFE); break;
        case EPC: s_.epc = v; break;
        case EPCIM: s_.epcim = v; break;
        case DRIM:
            s_.drim = v & DR_RESUME;
            update_irq();
            break;
        case DRISC:
            // Writing 1 clears a bit and writing 0 leaves it alone.
            s_.drris &= ~v;
            update_irq();
            break;
        case GPCS: {
            const bool was = pullup();
            s_.gpcs = v & (GPCS_DEVMOD | GPCS_DEVMODOTG);
            if (pullup() != was && pullup()) arm_suspend();
            break;
        }
        case VDC: s_.vdc = v & VDC_VBDEN; break;
        case VDCIM: s_.vdcim = v; break;
        case IDVIM: s_.idvim = v; break;
        case DMASEL: s_.dmasel = v; break;
        case DRRIS:
        case EPCRIS:
        case EPCISC:
        case VDCRIS:
        case VDCISC:
        case IDVRIS:
        case IDVISC:
        case PP: break;  // read-only
    }
}

// ---- Endpoint 0 ----------------------------------------------------------------

void UsbController::write_csrl0(uint8_t v) {
    // Applies one write to CSRL0, whose bits act as commands more than as storage. It moves
    // s_.phase on after a SETUP or OUT packet; setup, in and out do the rest. RXRDYC is handled
    // before TXRDY, so one write can release the SETUP and queue the first IN packet.
    if (v & CSRL0_SETENDC) s_.ep0_setend = false;
    // Written as 0 to clear, so a write that should keep STALLED has to carry it as 1.
    if (!(v & CSRL0_STALLED)) s_.ep0_stalled = false;
    // Writing 0 doesn't withdraw the request. It lasts until the stall is sent, a new SETUP
    // arrives or the bus is reset.
    if (v & CSRL0_STALL) s_.ep0_stall = true;
    if (v & CSRL0_RXRDYC) {
        if (s_.ep0_rxrdy) {
            s_.ep0_rxrdy = false;
            s_.ep0_rx_len = s_.ep0_rx_pos = 0;
            // DATAEND together with the release of the SETUP means there is no data stage, so the
            // status packet is next. Without it the data stage opens, and until then IN and OUT
            // tokens to EP0 are NAKed.
            if (s_.phase == Ep0Phase::Setup) s_.phase = (v & CSRL0_DATAEND) ? Ep0Phase::Status : Ep0Phase::Data;
            else if (s_.phase == Ep0Phase::Data && !s_.ep0_in_dir && (v & CSRL0_DATAEND)) s_.phase = Ep0Phase::Status;
        }
    } else if ((v & CSRL0_DATAEND) && !(v & CSRL0_TXRDY) && s_.phase == Ep0Phase::Data && !s_.ep0_in_dir &&
               !s_.ep0_rxrdy) {
        // Firmware released the last OUT packet first and set DATAEND in a later write.
        s_.phase = Ep0Phase::Status;
    }
    // Ignored while a packet already waits, so the mark on that packet can't be changed.
    if ((v & CSRL0_TXRDY) && !s_.ep0_txrdy) {
        s_.ep0_txrdy = true;
        // Tells in() whether the status stage follows this packet or more data does.
        s_.ep0_last = (v & CSRL0_DATAEND) != 0;
    }
}

// ---- FIFOs -----------------------------------------------------------------------

unsigned UsbController::slots(unsigned ep, bool tx) const {
    // Two packets fit only if the FIFO is set up for double buffering and the endpoint's bit in
    // the disable register is clear; otherwise one.
    const Fifo& f = tx ? s_.ep[ep].tx : s_.ep[ep].rx;
    const uint16_t dis = tx ? s_.txdpktbufdis : s_.rxdpktbufdis;
    return ((f.size & FIFOSZ_DPB) && !(dis & (1u << ep))) ? 2 : 1;
}

unsigned UsbController::slot_bytes(const Fifo& f) const { return fifo_bytes(f.size & FIFOSZ_SIZE_MASK); }

uint32_t UsbController::slot_addr(const Fifo& f, unsigned slot) const {
    // The slots lie one after the other: with 64-byte slots and a FIFO at 0x080, slot 1 starts at
    // 0x0C0.
    return f.addr * FIFOADD_UNIT + slot * slot_bytes(f);
}

unsigned UsbController::tail_slot(const Fifo& f, unsigned ep, bool tx) const {
    // The slot the next packet goes into. With 2 slots, head 1 and count 1 give (1 + 1) % 2 = 0.
    // It is free only while count is below slots(), which callers check first.
    return (f.head + f.count) % slots(ep, tx);
}

void UsbController::drop_head(Fifo& f, unsigned ep, bool tx) {
    // Needs count to be at least 1. The bytes stay in RAM; only the queue moves on.
    f.head = (f.head + 1) % slots(ep, tx);
    --f.count;
}

// Checks the FIFO layout when it is used, not when it is written, because firmware sets size,
// address and MAXP one register at a time and passes through layouts that don't fit.
bool UsbController::check_fifo(unsigned ep, bool tx) {
    const Ep& e = s_.ep[ep];
    const Fifo& f = tx ? e.tx : e.rx;
    const unsigned maxp = tx ? e.txmaxp : e.rxmaxp;
    // Comes first because slot_bytes, used by all the checks below, needs a defined size code.
    if ((f.size & FIFOSZ_SIZE_MASK) > FIFOSZ_2048) {
        fault("EP%u %s FIFO has the undefined SIZE code %u", ep, dir_name(tx), f.size & FIFOSZ_SIZE_MASK);
        return false;
    }
    const uint32_t begin = f.addr * FIFOADD_UNIT;
    // One past the last byte, counting both slots of a double-buffered FIFO.
    const uint32_t end = begin + slot_bytes(f) * slots(ep, tx);
    if (maxp > slot_bytes(f)) {
        fault("EP%u %s FIFO of %u bytes is smaller than its MAXP of %u", ep, dir_name(tx), slot_bytes(f), maxp);
        return false;
    }
    if (end > kRamBytes) {
        fault("EP%u %s FIFO (0x%03X-0x%03X) runs past the %u-byte endpoint RAM", ep, dir_name(tx), begin, end - 1,
              kRamBytes);
        return false;
    }
    if (begin < EP0_FIFO_BYTES) {
        fault("EP%u %s FIFO (0x%03X-0x%03X) overlaps the EP0 FIFO (0x000-0x03F)", ep, dir_name(tx), begin, end - 1);
        return false;
    }
    for (unsigned n = 1; n < NUM_ENDPOINTS; ++n)
        for (int d = 0; d < 2; ++d) {
            const bool otx = d == 0;
            // Skip the FIFO being checked, but not the same endpoint's other direction, which has
            // its own area.
            if (n == ep && otx == tx) continue;
            const Fifo& o = otx ? s_.ep[n].tx : s_.ep[n].rx;
            if ((otx ? s_.ep[n].txmaxp : s_.ep[n].rxmaxp) == 0) continue;  // endpoint not in use
            const uint32_t ob = o.addr * FIFOADD_UNIT;
            const uint32_t oe = ob + slot_bytes(o) * slots(n, otx);
            // Ranges exclude their end, so neighbours are fine: 0x040-0x07F beside 0x080-0x0BF
            // compares 0x080 with 0x080 and finds no overlap.
            if (begin < oe && ob < end) {
                fault("EP%u %s FIFO (0x%03X-0x%03X) overlaps the EP%u %s FIFO (0x%03X-0x%03X)", ep, dir_name(tx), begin,
                      end - 1, n, dir_name(otx), ob, oe - 1);
                return false;
            }
        }
    return true;
}

uint32_t UsbController::fifo_read(unsigned ep, unsigned size) {
    uint32_t v = 0;
    if (ep == 0) {
        if (!s_.ep0_rxrdy) {
            fault("FIFO0 read while no packet is received (CSRL0.RXRDY clear)");
            return 0;
        }
        // A read must fit the bytes left and takes none if it doesn't. A 7-byte packet allows one
        // 32-bit read, then a 16-bit and an 8-bit one, but not a second 32-bit read.
        if (s_.ep0_rx_pos + size > s_.ep0_rx_len) {
            fault("%u-bit read of FIFO0 past the end of its %u-byte packet", size * 8, s_.ep0_rx_len);
            return 0;
        }
        for (unsigned i = 0; i < size; ++i) v |= uint32_t(s_.ram[s_.ep0_rx_pos + i]) << (8 * i);
        // Reading the last byte doesn't release the packet; firmware does that with CSRL0.RXRDYC.
        s_.ep0_rx_pos += size;
        return v;
    }
    Ep& e = s_.ep[ep];
    Fifo& f = e.rx;
    if (f.count == 0) {
        fault("FIFO%u read while no packet is received (RXCSRL%u.RXRDY clear)", ep, ep);
        return 0;
    }
    const unsigned len = f.len[f.head];
    if (f.fill + size > len) {
        fault("%u-bit read of FIFO%u past the end of its %u-byte packet", size * 8, ep, len);
        return 0;
    }
    // On the receive side fill counts the bytes already read from the head packet, and on the
    // transmit side the bytes loaded into the tail slot. Both must return to 0 when the packet
    // changes.
    const uint32_t a = slot_addr(f, f.head) + f.fill;
    for (unsigned i = 0; i < size; ++i) v |= uint32_t(s_.ram[a + i]) << (8 * i);
    f.fill += size;
    // Auto-clear releases full-size packets only. With an RXMAXP of 64, a 10-byte packet stays
    // until firmware clears RXRDY itself.
    if ((e.rxcsrh & RXCSRH_AUTOCL) && f.fill == len && len == e.rxmaxp) release_rx(ep);
    return v;
}

void UsbController::fifo_write(unsigned ep, uint32_t v, unsigned size) {
    if (ep == 0) {
        if (s_.ep0_txrdy) {
            fault("FIFO0 written while its packet waits to be sent (CSRL0.TXRDY set)");
            return;
        }
        if (s_.ep0_tx_len + size > EP0_FIFO_BYTES) {
            fault("FIFO0 written past its %u bytes", EP0_FIFO_BYTES);
            return;
        }
        // Loaded from the start of the RAM, the same bytes a received EP0 packet occupies.
        for (unsigned i = 0; i < size; ++i) s_.ram[s_.ep0_tx_len + i] = static_cast<uint8_t>(v >> (8 * i));
        s_.ep0_tx_len += size;
        return;
    }
    Ep& e = s_.ep[ep];
    Fifo& f = e.tx;
    if (f.count >= slots(ep, true)) {
        fault("FIFO%u written while its packet waits to be sent (TXCSRL%u.TXRDY set)", ep, ep);
        return;
    }
    if (!check_fifo(ep, true)) return;
    if (f.fill + size > slot_bytes(f)) {
        fault("FIFO%u written past its %u-byte packet buffer", ep, slot_bytes(f));
        return;
    }
    const uint32_t a = slot_addr(f, tail_slot(f, ep, true)) + f.fill;
    for (unsigned i = 0; i < size; ++i) s_.ram[a + i] = static_cast<uint8_t>(v >> (8 * i));
    f.fill += size;
    // With a TXMAXP of 64, the sixteenth 32-bit write commits the packet. A shorter last packet
    // never gets there and needs TXRDY from firmware.
    if ((e.txcsrh & TXCSRH_AUTOSET) && e.txmaxp && f.fill >= e.txmaxp) commit_tx(ep);
}

uint8_t UsbController::read_txcsrl(unsigned ep) const {
    const Ep& e = s_.ep[ep];
    uint8_t v = e.txcsrl & kTxcsrlKept;
    // Reads as set only when no slot is free, so with double buffering it is still 0 after the
    // first packet, while FIFONE is already 1.
    if (e.tx.count >= slots(ep, true)) v |= TXCSRL_TXRDY;
    if (e.tx.count > 0) v |= TXCSRL_FIFONE;
    return v;
}

uint8_t UsbController::read_rxcsrl(unsigned ep) const {
    const Ep& e = s_.ep[ep];
    uint8_t v = e.rxcsrl & kRxcsrlKept;
    if (e.rx.count > 0) v |= RXCSRL_RXRDY;
    if (e.rx.count >= slots(ep, false)) v |= RXCSRL_FULL;
    return v;
}

// Turns the loaded bytes into a queued packet. The caller must have made sure a slot is free. With
// nothing loaded it queues a zero-length packet.
void UsbController::commit_tx(unsigned ep) {
    Ep& e = s_.ep[ep];
    Fifo& f = e.tx;
    if (!check_fifo(ep, true)) return;
    if (f.fill > e.txmaxp) {
        fault("EP%u IN packet of %u bytes exceeds TXMAXP%u = %u", ep, f.fill, ep, e.txmaxp);
        return;
    }
    // The tail slot depends on count, so the length has to be stored before count goes up.
    f.len[tail_slot(f, ep, true)] = static_cast<uint16_t>(f.fill);
    f.fill = 0;
    ++f.count;
    if (f.count < slots(ep, true)) tx_int(ep);  // room for another packet: TXRDY reads 0 at once
}

void UsbController::write_txcsrl(unsigned ep, uint8_t v) {
    Ep& e = s_.ep[ep];
    if (v & TXCSRL_CLRDT) e.tx_toggle = false;
    uint8_t keep = e.txcsrl;
    // STALLED and UNDRN can only be cleared from here: writing 0 clears them, writing 1 leaves
    // them as they are. STALL simply takes the written value.
    if (!(v & TXCSRL_STALLED)) keep &= static_cast<uint8_t>(~TXCSRL_STALLED);
    if (!(v & TXCSRL_UNDRN)) keep &= static_cast<uint8_t>(~TXCSRL_UNDRN);
    keep = static_cast<uint8_t>((keep & ~TXCSRL_STALL) | (v & TXCSRL_STALL));
    e.txcsrl = keep;
    Fifo& f = e.tx;
    if (v & TXCSRL_FLUSH) {
        // With TXRDY in the same write it aborts the packet being loaded.
        if (f.count > 0 && !(v & TXCSRL_TXRDY)) drop_head(f, ep, true);
        f.fill = 0;
        tx_int(ep);
        return;
    }
    if ((v & TXCSRL_TXRDY) && f.count < slots(ep, true)) commit_tx(ep);
}

// Frees the head packet and rewinds the read position for the next one. With nothing queued it
// does nothing, so a control write to an idle endpoint has no effect on the queue.
void UsbController::release_rx(unsigned ep) {
    Fifo& f = s_.ep[ep].rx;
    if (f.count == 0) return;
    drop_head(f, ep, false);
    f.fill = 0;
    if (f.count > 0) rx_int(ep);  // the next packet is ready
}

void UsbController::write_rxcsrl(unsigned ep, uint8_t v) {
    Ep& e = s_.ep[ep];
    if (v & RXCSRL_CLRDT) e.rx_toggle = false;
    uint8_t keep = e.rxcsrl;
    // Error and STALLED bits clear when written as 0, as in write_txcsrl. The same goes for RXRDY
    // below: a write meant only to change STALL must carry RXRDY as 1, or it also releases the
    // packet firmware may still be reading.
    if (!(v & RXCSRL_STALLED)) keep &= static_cast<uint8_t>(~RXCSRL_STALLED);
    if (!(v & RXCSRL_OVER)) keep &= static_cast<uint8_t>(~RXCSRL_OVER);
    if (!(v & RXCSRL_DATAERR)) keep &= static_cast<uint8_t>(~RXCSRL_DATAERR);
    keep = static_cast<uint8_t>((keep & ~RXCSRL_STALL) | (v & RXCSRL_STALL));
    e.rxcsrl = keep;
    // Writing RXRDY as 0 (or FLUSH) hands the packet back to the controller.
    if ((v & RXCSRL_FLUSH) || !(v & RXCSRL_RXRDY)) release_rx(ep);
}

// ---- Bus side -----------------------------------------------------------------------

bool UsbController::device_role() const {
    // With DEVMODOTG set, the DEVMOD bit decides the role and the ID pin is ignored. Otherwise the
    // pin decides, and with no id_high hook the controller counts as a device.
    if (s_.gpcs & GPCS_DEVMODOTG) return (s_.gpcs & GPCS_DEVMOD) != 0;
    return id_high ? id_high() : true;
}

// Gives the first reason why the device can't appear on the bus, or an empty string if there is
// none. The wiring hook is asked only once VBUS and the POWER bits are in order.
std::string UsbController::connect_blocker() const {
    if (!vbus_) return "no VBUS";
    if (!(s_.power & POWER_SOFTCONN)) return "POWER.SOFTCONN is clear";
    if (s_.power & POWER_PWRDNPHY) return "POWER.PWRDNPHY powers the PHY down";
    if (wiring_fault)
        if (const char* w = wiring_fault()) return w;
    if (!device_role()) return "the controller is not in device role (GPCS, USB0ID)";
    return {};
}

// Empties the queues and restarts the data toggles at DATA0, but keeps MAXP and the FIFO sizes and
// addresses, so firmware needn't lay out the RAM again after a bus reset.
void UsbController::flush_endpoints() {
    for (unsigned n = 1; n < NUM_ENDPOINTS; ++n) {
        Ep& e = s_.ep[n];
        e.tx.head = e.tx.count = e.tx.fill = 0;
        e.rx.head = e.rx.count = e.rx.fill = 0;
        e.txcsrl = e.rxcsrl = 0;
        e.tx_toggle = e.rx_toggle = false;
    }
    s_.phase = Ep0Phase::Idle;
    s_.ep0_rxrdy = s_.ep0_txrdy = s_.ep0_last = s_.ep0_stall = s_.ep0_stalled = s_.ep0_setend = false;
    s_.ep0_rx_len = s_.ep0_rx_pos = s_.ep0_tx_len = 0;
}

void UsbController::set_vbus(bool on) {
    if (vbus_ == on) return;
    const bool was = pullup();
    vbus_ = on;
    if (!on) {
        // Without VBUS there is no bus to be idle, so no suspend interrupt may follow the
        // disconnect.
        m_.sched().cancel(s_.suspend_event);
        in_reset_ = false;
        s_.power &= static_cast<uint8_t>(~POWER_SUSPEND);
        s_.phase = Ep0Phase::Idle;
        if (device_role()) raise(INT_DISCON);  // session ended
    } else if (pullup() && !was) {
        arm_suspend();
    }
}

// Keeps a single timer and starts it over. Activity at 10 ms moves the suspend to 13 ms, so frames
// 1 ms apart hold it off for good.
void UsbController::arm_suspend() {
    m_.sched().cancel(s_.suspend_event);
    s_.suspend_event = m_.sched().after(kSuspendIdle, [this] {
        // The event has fired, so its handle is dropped before anything could try to cancel it.
        s_.suspend_event = 0;
        if (!pullup() || in_reset_ || suspended()) return;
        s_.power |= POWER_SUSPEND;
        raise(INT_SUSPEND);
    });
}

void UsbController::bus_activity() {
    if (suspended()) {
        // Both resume flags are set before raise runs update_irq, so that one call covers IS and
        // DRRIS together.
        s_.power &= static_cast<uint8_t>(~POWER_SUSPEND);
        s_.drris |= DR_RESUME;
        raise(INT_RESUME);
    }
    arm_suspend();
}

// From here until end_reset, tokens time out and frames are ignored. The address goes back to 0,
// where the host will look for the device next.
void UsbController::begin_reset() {
    if (!pullup()) return;
    m_.sched().cancel(s_.suspend_event);
    in_reset_ = true;
    s_.power &= static_cast<uint8_t>(~POWER_SUSPEND);
    s_.faddr = 0;
    flush_endpoints();
    raise(INT_RESET);
}

void UsbController::end_reset() {
    if (!in_reset_) return;
    in_reset_ = false;
    arm_suspend();
}

void UsbController::sof(uint16_t frame) {
    if (!pullup() || in_reset_) return;
    s_.frame = frame & FRAME_MASK;
    // Runs before the frame interrupt, so a frame that wakes a suspended device sets RESUME as
    // well as SOF.
    bus_activity();
    raise(INT_SOF);
}

UsbController::Handshake UsbController::setup(uint8_t addr, const uint8_t (&packet)[8]) {
    // A wrong address looks like silence on the bus, not like a NAK.
    if (!pullup() || in_reset_ || addr != s_.faddr) return Handshake::Timeout;
    bus_activity();
    // A SETUP always wins: whatever transfer was open ends here.
    if (s_.phase != Ep0Phase::Idle || s_.ep0_txrdy) s_.ep0_setend = true;
    // A pending stall is dropped too, since it belonged to the earlier transfer. A received packet
    // still unread is overwritten, so SETUP is never NAKed.
    s_.ep0_txrdy = s_.ep0_last = s_.ep0_stall = false;
    s_.ep0_tx_len = 0;
    for (unsigned i = 0; i < 8; ++i) s_.ram[i] = packet[i];
    s_.ep0_rx_len = 8;
    s_.ep0_rx_pos = 0;
    s_.ep0_rxrdy = true;
    // Bit 7 of the first byte gives the direction of the data stage: 0x80 is device to host, 0x00
    // host to device.
    s_.ep0_in_dir = (packet[0] & 0x80) != 0;
    s_.ep0_toggle = true;  // the data stage starts with DATA1
    s_.phase = Ep0Phase::Setup;
    // EP0 reports both directions through tx_int; rx_int is used for endpoints 1-7 only.
    tx_int(0);
    return Handshake::Ack;
}

bool UsbController::ep0_stall_sent() {
    if (!s_.ep0_stall) return false;
    // Sent once and then cleared, which ends the transfer. halt_sent leaves STALL set instead, so
    // endpoints 1-7 answer every token with a stall until firmware clears the bit.
    s_.ep0_stall = false;
    s_.ep0_stalled = true;
    s_.phase = Ep0Phase::Idle;
    tx_int(0);
    return true;
}

bool UsbController::halt_sent(unsigned ep, bool tx) {
    Ep& e = s_.ep[ep];
    uint8_t& csrl = tx ? e.txcsrl : e.rxcsrl;
    if (!(csrl & (tx ? TXCSRL_STALL : RXCSRL_STALL))) return false;
    csrl |= tx ? TXCSRL_STALLED : RXCSRL_STALLED;
    if (tx) {
        tx_int(ep);
    } else {
        rx_int(ep);
    }
    return true;
}

UsbController::Handshake UsbController::in(uint8_t addr, uint8_t ep, std::vector<uint8_t>& data, bool& data1) {
    data.clear();
    nak_unseen_ = false;
    if (!pullup() || in_reset_ || addr != s_.faddr || ep >= NUM_ENDPOINTS) return Handshake::Timeout;
    // Has to be read before bus_activity, which wakes the device and clears the flag.
    const bool was_suspended = suspended();
    bus_activity();
    if (ep == 0) {
        if (ep0_stall_sent()) return Handshake::Stall;
        if (s_.phase == Ep0Phase::Status) {  // zero-length status packet, DATA1
            data1 = true;
            s_.phase = Ep0Phase::Idle;
            tx_int(0);
            return Handshake::Ack;
        }
        // An IN packet may be queued already, but it goes out only after the SETUP has been
        // released and the phase is Data.
        if (s_.phase != Ep0Phase::Data || !s_.ep0_in_dir || !s_.ep0_txrdy) return Handshake::Nak;
        data.assign(s_.ram.begin(), s_.ram.begin() + s_.ep0_tx_len);
        data1 = s_.ep0_toggle;
        // Flips with each packet sent. setup starts it at true, so the packets go out as DATA1,
        // DATA0, DATA1.
        s_.ep0_toggle = !s_.ep0_toggle;
        s_.ep0_txrdy = false;
        s_.ep0_tx_len = 0;
        if (s_.ep0_last) {
            s_.ep0_last = false;
            s_.phase = Ep0Phase::StatusOut;  // the interrupt follows the status stage
        } else {
            tx_int(0);
        }
        return Handshake::Ack;
    }
    if (halt_sent(ep, true)) return Handshake::Stall;
    Ep& e = s_.ep[ep];
    Fifo& f = e.tx;
    if (f.count == 0) {
        // The first NAK only sets UNDRN. The flag becomes true from the second one on, while UNDRN
        // is still set and the device wasn't suspended when the token came.
        nak_unseen_ = !was_suspended && (e.txcsrl & TXCSRL_UNDRN);
        e.txcsrl |= TXCSRL_UNDRN;
        return Handshake::Nak;
    }
    const uint32_t a = slot_addr(f, f.head);
    // Copied before drop_head, because both the address and the length are looked up through the
    // head slot.
    data.assign(s_.ram.begin() + a, s_.ram.begin() + a + f.len[f.head]);
    drop_head(f, ep, true);
    data1 = e.tx_toggle;
    e.tx_toggle = !e.tx_toggle;
    // A slot has become free, so firmware can load the next packet.
    tx_int(ep);
    return Handshake::Ack;
}

UsbController::Handshake UsbController::out(uint8_t addr, uint8_t ep, const uint8_t* data, size_t n, bool data1) {
    nak_unseen_ = false;
    if (!pullup() || in_reset_ || addr != s_.faddr || ep >= NUM_ENDPOINTS) return Handshake::Timeout;
    const bool was_suspended = suspended();
    bus_activity();
    if (ep == 0) {
        if (n > EP0_FIFO_BYTES) return Handshake::Timeout;  // babble: no handshake
        if (ep0_stall_sent()) return Handshake::Stall;
        if (s_.phase == Ep0Phase::StatusOut) {
            s_.phase = Ep0Phase::Idle;
            tx_int(0);
            return Handshake::Ack;
        }
        if (s_.phase == Ep0Phase::Data && s_.ep0_in_dir) {
            // The host ended the IN data stage before the device set DATAEND.
            s_.ep0_setend = true;
            s_.ep0_txrdy = s_.ep0_last = false;
            s_.ep0_tx_len = 0;
            s_.phase = Ep0Phase::Idle;
            tx_int(0);
            return Handshake::Ack;
        }
        // The previous OUT packet is still unread, or the SETUP hasn't been released yet: the host
        // has to try again.
        if (s_.phase != Ep0Phase::Data || s_.ep0_rxrdy) return Handshake::Nak;
        // The toggle still shows the last packet's value, so the host missed the ACK. It gets
        // another one, and the data isn't delivered twice.
        if (data1 != s_.ep0_toggle) return Handshake::Ack;  // a repeat: dropped
        s_.ep0_toggle = !s_.ep0_toggle;
        for (size_t i = 0; i < n; ++i) s_.ram[i] = data[i];
        s_.ep0_rx_len = static_cast<unsigned>(n);
        s_.ep0_rx_pos = 0;
        s_.ep0_rxrdy = true;
        tx_int(0);
        return Handshake::Ack;
    }
    if (halt_sent(ep, false)) return Handshake::Stall;
    Ep& e = s_.ep[ep];
    Fifo& f = e.rx;
    // An endpoint with an RXMAXP of 0 isn't set up and answers like a full one. Checking for a
    // free slot here is also what makes tail_slot below valid.
    if (e.rxmaxp == 0 || f.count >= slots(ep, false)) {
        nak_unseen_ = !was_suspended;
        return Handshake::Nak;
    }
    if (n > e.rxmaxp) {
        fault("EP%u OUT packet of %zu bytes exceeds RXMAXP%u = %u", ep, n, ep, e.rxmaxp);
        return Handshake::Timeout;
    }
    // Must pass before the copy below, which relies on the slot lying inside the endpoint RAM.
    if (!check_fifo(ep, false)) return Handshake::Timeout;
    if (data1 != e.rx_toggle) return Handshake::Ack;  // a repeat of a packet already taken: dropped
    const unsigned slot = tail_slot(f, ep, false);
    const uint32_t a = slot_addr(f, slot);
    for (size_t i = 0; i < n; ++i) s_.ram[a + i] = data[i];
    f.len[slot] = static_cast<uint16_t>(n);
    ++f.count;
    // Flipped only once the packet is stored. If it flipped on a NAK, the host's retry would be
    // taken for a repeat and lost.
    e.rx_toggle = !e.rx_toggle;
    rx_int(ep);
    return Handshake::Ack;
}

}  // namespace sim
