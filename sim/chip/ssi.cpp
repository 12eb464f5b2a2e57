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

Ssi::Ssi(Machine& m, unsigned index) : Peripheral(m), index_(index), irq_(m, kVector[index & 3]) {
    std::snprintf(name_, sizeof name_, "SSI%u", index);
}

Ssi::~Ssi() {
    m_.sched().cancel(frame_event_);
    m_.sched().cancel(timeout_event_);
}

void Ssi::reset() {
    m_.sched().cancel(frame_event_);
    m_.sched().cancel(timeout_event_);
    frame_event_ = timeout_event_ = 0;
    cr0_ = cr1_ = cpsr_ = im_ = dmactl_ = cc_ = 0;
    ror_ = rt_ = false;
    tx_.clear();
    rx_.clear();
    shifting_ = false;
    shift_ = 0;
    frames_ = overruns_ = 0;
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

bool Ssi::enabled() const { return (cr1_ & CR1_SSE) != 0; }

bool Ssi::busy() const { return shifting_ || !tx_.empty(); }

uint32_t Ssi::input_clock_hz() const {
    return (cc_ & CC_CS_MASK) == CC_CS_PIOSC ? kPioscHz : m_.sysclk_hz();
}

uint32_t Ssi::bit_rate_hz() const {
    const uint32_t div = cpsr_ * (1 + ((cr0_ & CR0_SCR_MASK) >> CR0_SCR_SHIFT));
    return div ? input_clock_hz() / div : 0;
}

Cycles Ssi::frame_cycles() const {
    const uint64_t bits = (cr0_ & CR0_DSS_MASK) + 1;
    const uint64_t div = uint64_t(cpsr_) * (1 + ((cr0_ & CR0_SCR_MASK) >> CR0_SCR_SHIFT));
    const Cycles c = periods_of(bits * div, input_clock_hz());
    return c ? c : 1;
}

uint32_t Ssi::ris() const {
    uint32_t r = 0;
    if (ror_) r |= INT_ROR;
    if (rt_) r |= INT_RT;
    if (rx_.size() >= FIFO_DEPTH / 2) r |= INT_RX;
    // With EOT the transmit cause means "all sent"; otherwise "half empty or less".
    if ((cr1_ & CR1_EOT) ? !busy() : tx_.size() <= FIFO_DEPTH / 2) r |= INT_TX;
    return r;
}

void Ssi::update_irq() { irq_.set((ris() & im_) != 0); }

uint32_t Ssi::read(uint32_t off, unsigned size) {
    if (!size_ok(off, size, kAccess32, false)) return 0;
    switch (off) {
        case CR0: return cr0_;
        case CR1: return cr1_;
        case DR: {
            if (rx_.empty()) return 0;
            const uint16_t v = rx_.front();
            rx_.pop_front();
            update_irq();
            return v;
        }
        case SR: {
            uint32_t s = 0;
            if (tx_.empty()) s |= SR_TFE;
            if (tx_.size() < FIFO_DEPTH) s |= SR_TNF;
            if (!rx_.empty()) s |= SR_RNE;
            if (rx_.size() >= FIFO_DEPTH) s |= SR_RFF;
            if (busy()) s |= SR_BSY;
            return s;
        }
        case CPSR: return cpsr_;
        case IM: return im_;
        case RIS: return ris();
        case MIS: return ris() & im_;
        case ICR: return 0;
        case DMACTL: return dmactl_;
        case CC: return cc_;
        default: return no_register(off, size, false);
    }
}

void Ssi::write(uint32_t off, uint32_t v, unsigned size) {
    if (!size_ok(off, size, kAccess32, true)) return;
    switch (off) {
        case CR0: cr0_ = v & CR0_MASK; return;
        case CR1: {
            uint32_t next = v & CR1_MASK;
            // Master/slave selection holds while the port is enabled.
            if ((cr1_ & CR1_SSE) && (next & CR1_SSE)) next = (next & ~CR1_MS) | (cr1_ & CR1_MS);
            cr1_ = next;
            if (!shifting_) start_frame();
            update_irq();
            return;
        }
        case DR:
            if (tx_.size() < FIFO_DEPTH) {
                tx_.push_back(static_cast<uint16_t>(v & ((1u << ((cr0_ & CR0_DSS_MASK) + 1)) - 1)));
                if (!shifting_) start_frame();
            }
            update_irq();
            return;
        case SR: case RIS: case MIS: return;   // read only
        case CPSR: cpsr_ = v & CPSR_CPSDVSR_MASK; return;
        case IM: im_ = v & INT_MASK; update_irq(); return;
        case ICR:
            if (v & INT_ROR) ror_ = false;
            if (v & INT_RT) rt_ = false;
            update_irq();
            return;
        case DMACTL: dmactl_ = v & (DMACTL_RXDMAE | DMACTL_TXDMAE); return;
        case CC: cc_ = v & CC_CS_MASK; return;
        default: no_register(off, size, true); return;
    }
}

// A master shifts the next transmit entry as soon as the port is enabled; a
// slave waits for a clock that nothing on this board provides.
void Ssi::start_frame() {
    if (shifting_ || tx_.empty() || !(cr1_ & CR1_SSE) || (cr1_ & CR1_MS)) return;
    if (cpsr_ == 0) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "%s: frame started with SSICPSR.CPSDVSR = 0 (no bit clock)", name_);
        m_.stop_core(buf);
        return;
    }
    m_.sched().cancel(timeout_event_);
    timeout_event_ = 0;
    shift_ = tx_.front();
    tx_.pop_front();
    shifting_ = true;
    frame_event_ = m_.sched().after(frame_cycles(), [this] { end_frame(); });
}

void Ssi::end_frame() {
    frame_event_ = 0;
    shifting_ = false;
    ++frames_;
    const unsigned bits = (cr0_ & CR0_DSS_MASK) + 1;
    const uint16_t mask = static_cast<uint16_t>((1u << bits) - 1);
    uint16_t in = mask;   // an undriven receive line reads ones
    if (cr1_ & CR1_LBM) {
        in = shift_;
    } else if (peer) {
        const SpiFrame f{shift_, bits, (cr0_ & CR0_FRF_MASK) >> CR0_FRF_SHIFT, (cr0_ & CR0_SPO) != 0,
                         (cr0_ & CR0_SPH) != 0, bit_rate_hz()};
        in = peer(f);
    }
    in &= mask;
    // A frame completing into a full receive FIFO is lost; the FIFO keeps its contents.
    if (rx_.size() < FIFO_DEPTH) {
        rx_.push_back(in);
    } else {
        ror_ = true;
        ++overruns_;
    }
    const Cycles bit = frame_cycles() / bits;
    timeout_event_ = m_.sched().after(kTimeoutBitPeriods * (bit ? bit : 1), [this] {
        timeout_event_ = 0;
        if (!rx_.empty()) rt_ = true;
        update_irq();
    });
    start_frame();
    update_irq();
}

}  // namespace sim
