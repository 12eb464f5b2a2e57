/*
 * Models a synchronous serial port as registers, two FIFOs and scheduled events. A write to DR
 * queues an entry, start_frame() moves it into the shift register and schedules end_frame(), which
 * trades it with the peer or loops it back, stores the received word and starts the next entry.
 * One frame is in flight at a time, guarded by s_.shifting. The interrupt line is derived from the
 * state by update_irq(), which has to run after a change to a FIFO, a flag or the mask.
 */
#include "sim/ssi.h"

#include <cstdio>

#include "hw/memmap.h"
#include "hw/regs_ssi.h"

namespace sim {

using namespace hw::ssi;

namespace {
constexpr uint32_t kVector[4] = {INT_SSI0, INT_SSI1, INT_SSI2, INT_SSI3};
constexpr uint32_t kPioscHz = 16'000'000;
constexpr unsigned kTimeoutBitPeriods = 32;
}  // namespace

// The mask keeps the table lookup in range, while the name shows the index as given: 5 would take
// vector 1 and be called SSI5.
Ssi::Ssi(Machine& m, unsigned index) : Peripheral(m), irq_(m, kVector[index & 3]) {
    std::snprintf(name_, sizeof name_, "SSI%u", index);
}

Ssi::~Ssi() {
    m_.sched().cancel(s_.frame_event);
    m_.sched().cancel(s_.timeout_event);
}

// The event ids live in s_, so both events are cancelled before it is replaced; a callback left
// behind would run on the fresh state.
void Ssi::reset() {
    m_.sched().cancel(s_.frame_event);
    m_.sched().cancel(s_.timeout_event);
    s_ = State{};
    update_irq();
}

const char* Ssi::reg_name(uint32_t off) const {
    switch (off) {
        case CR0: return "SSICR0";
        case CR1: return "SSICR1";
        case DR: return "SSIDR";
        case SR: return "SSISR";
        case CPSR: return "SSICPSR";
        case IM: return "SSIIM";
        case RIS: return "SSIRIS";
        case MIS: return "SSIMIS";
        case ICR: return "SSIICR";
        case DMACTL: return "SSIDMACTL";
        case CC: return "SSICC";
        default: return nullptr;
    }
}

bool Ssi::enabled() const { return (s_.cr1 & CR1_SSE) != 0; }

bool Ssi::busy() const { return s_.shifting || !s_.tx.empty(); }

uint32_t Ssi::input_clock_hz() const { return (s_.cc & CC_CS_MASK) == CC_CS_PIOSC ? kPioscHz : m_.sysclk_hz(); }

uint32_t Ssi::bit_rate_hz() const {
    const uint32_t div = s_.cpsr * (1 + ((s_.cr0 & CR0_SCR_MASK) >> CR0_SCR_SHIFT));
    return div ? input_clock_hz() / div : 0;
}

// With DSS 7, SCR 7 and a prescaler of 2 a frame is 8 * 2 * 8 = 128 input clocks, or 8 us at 16
// MHz. The result is at least one cycle, so a frame ends after it starts.
Cycles Ssi::frame_cycles() const {
    const uint64_t bits = (s_.cr0 & CR0_DSS_MASK) + 1;
    const uint64_t div = uint64_t(s_.cpsr) * (1 + ((s_.cr0 & CR0_SCR_MASK) >> CR0_SCR_SHIFT));
    const Cycles c = periods_of(bits * div, input_clock_hz());
    return c ? c : 1;
}

// The receive and transmit causes follow the FIFO levels and go away by themselves; ror and rt are
// latched until ICR or a reset clears them.
uint32_t Ssi::ris() const {
    uint32_t r = 0;
    if (s_.ror) r |= INT_ROR;
    if (s_.rt) r |= INT_RT;
    if (s_.rx.size() >= FIFO_DEPTH / 2) r |= INT_RX;
    // With EOT the transmit cause means "all sent"; otherwise "half empty or less".
    if ((s_.cr1 & CR1_EOT) ? !busy() : s_.tx.size() <= FIFO_DEPTH / 2) r |= INT_TX;
    return r;
}

void Ssi::update_irq() { irq_.set((ris() & s_.im) != 0); }

uint32_t Ssi::read(uint32_t off, unsigned size) {
    if (!size_ok(off, size, kAccess32, false)) return 0;
    switch (off) {
        case CR0: return s_.cr0;
        case CR1: return s_.cr1;
        case DR: {
            if (s_.rx.empty()) return 0;
            const uint16_t v = s_.rx.front();
            s_.rx.pop_front();
            update_irq();
            return v;
        }
        case SR: {
            uint32_t s = 0;
            if (s_.tx.empty()) s |= SR_TFE;
            if (s_.tx.size() < FIFO_DEPTH) s |= SR_TNF;
            if (!s_.rx.empty()) s |= SR_RNE;
            if (s_.rx.size() >= FIFO_DEPTH) s |= SR_RFF;
            if (busy()) s |= SR_BSY;
            return s;
        }
        case CPSR: return s_.cpsr;
        case IM: return s_.im;
        case RIS: return ris();
        case MIS: return ris() & s_.im;
        case ICR: return 0;
        case DMACTL: return s_.dmactl;
        case CC: return s_.cc;
        default: return no_register(off, size, false);
    }
}

void Ssi::write(uint32_t off, uint32_t v, unsigned size) {
    if (!size_ok(off, size, kAccess32, true)) return;
    switch (off) {
        case CR0: s_.cr0 = v & CR0_MASK; return;
        case CR1: {
            uint32_t next = v & CR1_MASK;
            // Master/slave selection holds while the port is enabled.
            if ((s_.cr1 & CR1_SSE) && (next & CR1_SSE)) next = (next & ~CR1_MS) | (s_.cr1 & CR1_MS);
            s_.cr1 = next;
            // Enabling the port sends off what was queued while it was disabled. Clearing SSE does
            // not stop a frame in flight; it keeps the next one from starting.
            if (!s_.shifting) start_frame();
            update_irq();
            return;
        }
        case DR:
            // A write to a full FIFO is dropped. Entries are cut to the frame width in force now:
            // with DSS 7 the mask is 0xFF, so 0x1A5 is queued as 0xA5.
            if (s_.tx.size() < FIFO_DEPTH) {
                s_.tx.push_back(static_cast<uint16_t>(v & ((1u << ((s_.cr0 & CR0_DSS_MASK) + 1)) - 1)));
                if (!s_.shifting) start_frame();
            }
            update_irq();
            return;
        case SR:
        case RIS:
        case MIS: return;  // read only
        case CPSR: s_.cpsr = v & CPSR_CPSDVSR_MASK; return;
        case IM:
            s_.im = v & INT_MASK;
            update_irq();
            return;
        case ICR:
            if (v & INT_ROR) s_.ror = false;
            if (v & INT_RT) s_.rt = false;
            update_irq();
            return;
        case DMACTL: s_.dmactl = v & (DMACTL_RXDMAE | DMACTL_TXDMAE); return;
        case CC: s_.cc = v & CC_CS_MASK; return;
        default: no_register(off, size, true); return;
    }
}

// A master shifts the next transmit entry as soon as the port is enabled; a
// slave waits for a clock that nothing on this board provides.
void Ssi::start_frame() {
    if (s_.shifting || s_.tx.empty() || !(s_.cr1 & CR1_SSE) || (s_.cr1 & CR1_MS)) return;
    // Tested before the entry is taken, so it stays queued when the core is stopped.
    if (s_.cpsr == 0) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "%s: frame started with SSICPSR.CPSDVSR = 0 (no bit clock)", name_);
        m_.stop_core(buf);
        return;
    }
    m_.sched().cancel(s_.timeout_event);
    s_.timeout_event = 0;
    s_.shift = s_.tx.front();
    s_.tx.pop_front();
    s_.shifting = true;
    s_.frame_event = m_.sched().after(frame_cycles(), [this] { end_frame(); });
}

void Ssi::end_frame() {
    s_.frame_event = 0;
    s_.shifting = false;
    ++s_.frames;
    const unsigned bits = (s_.cr0 & CR0_DSS_MASK) + 1;
    const uint16_t mask = static_cast<uint16_t>((1u << bits) - 1);
    uint16_t in = mask;  // an undriven receive line reads ones
    if (s_.cr1 & CR1_LBM) {
        in = s_.shift;
    } else if (peer) {
        // The exchange is full duplex: the peer gets the word sent, and its return value is the
        // word received, cut to the frame width below.
        const SpiFrame f{s_.shift,
                         bits,
                         (s_.cr0 & CR0_FRF_MASK) >> CR0_FRF_SHIFT,
                         (s_.cr0 & CR0_SPO) != 0,
                         (s_.cr0 & CR0_SPH) != 0,
                         bit_rate_hz()};
        in = peer(f);
    }
    in &= mask;
    // A frame completing into a full receive FIFO is lost; the FIFO keeps its contents.
    if (s_.rx.size() < FIFO_DEPTH) {
        s_.rx.push_back(in);
    } else {
        s_.ror = true;
        ++s_.overruns;
    }
    const Cycles bit = frame_cycles() / bits;
    s_.timeout_event = m_.sched().after(kTimeoutBitPeriods * (bit ? bit : 1), [this] {
        s_.timeout_event = 0;
        if (!s_.rx.empty()) s_.rt = true;
        update_irq();
    });
    // This has to follow the scheduling above, because start_frame() cancels the time-out when it
    // sends another entry. The interrupt line comes last, once the transmit FIFO has settled.
    start_frame();
    update_irq();
}

}  // namespace sim
