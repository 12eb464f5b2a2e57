#include "sim/scs.h"

#include "sim/machine.h"

namespace sim {

namespace {
constexpr uint32_t kStctrl = 0x010, kStreload = 0x014, kStcurrent = 0x018, kStcalib = 0x01C;
constexpr uint32_t kEn = 0x100, kDis = 0x180, kPend = 0x200, kUnpend = 0x280, kActive = 0x300;
constexpr uint32_t kPri = 0x400, kPriEnd = 0x400 + kNumIrqs;
constexpr uint32_t kCpuid = 0xD00, kIcsr = 0xD04, kVtor = 0xD08, kAircr = 0xD0C, kScr = 0xD10,
                   kCcr = 0xD14, kShpr1 = 0xD18, kShcsr = 0xD24, kCpacr = 0xD88, kStir = 0xF00;
}  // namespace

Scs::Scs(Machine& m) : m_(m) {}

void Scs::reset() {
    enable_.fill(false);
    pend_.fill(false);
    line_.fill(false);
    active_.fill(false);
    pri_.fill(0);
    systick_pending_ = systick_active_ = false;
    vtor_ = aircr_ = scr_ = cpacr_ = 0;
    ccr_ = 0x200;
    shpr_[0] = shpr_[1] = shpr_[2] = 0;
    stctrl_ = streload_ = 0;
    count_flag_ = false;
    if (st_event_) m_.sched().cancel(st_event_);
    st_event_ = 0;
    st_frozen_current_ = 0;
}

const char* Scs::reg_name(uint32_t off) const {
    switch (off) {
        case kStctrl: return "STCTRL";
        case kStreload: return "STRELOAD";
        case kStcurrent: return "STCURRENT";
        case kIcsr: return "INTCTRL";
        case kVtor: return "VTABLE";
        case kAircr: return "APINT";
        case kCpacr: return "CPAC";
        default: break;
    }
    if (off >= kEn && off < kEn + 20) return "EN";
    if (off >= kDis && off < kDis + 20) return "DIS";
    if (off >= kPend && off < kPend + 20) return "PEND";
    if (off >= kPri && off < kPriEnd) return "PRI";
    return nullptr;
}

uint64_t Scs::systick_cycles_per_count() const {
    if (stctrl_ & 4u) {
        const uint32_t hz = m_.sysclk_hz();
        return hz ? kCyclesPerSecond / hz : 1;
    }
    return kCyclesPerSecond / 4'000'000;  // PIOSC / 4
}

uint32_t Scs::systick_current() const {
    if (!(stctrl_ & 1u) || st_period_ == 0) return st_frozen_current_;
    const Cycles now = m_.now();
    if (now >= st_zero_at_) return 0;
    const uint64_t cpc = systick_cycles_per_count();
    uint64_t counts = (st_zero_at_ - now + cpc - 1) / cpc;
    if (counts > streload_) counts = streload_;
    return static_cast<uint32_t>(counts);
}

void Scs::systick_reschedule(bool from_zero) {
    if (st_event_) m_.sched().cancel(st_event_);
    st_event_ = 0;
    const uint64_t cpc = systick_cycles_per_count();
    const uint64_t counts = from_zero ? uint64_t(streload_) + 1 : uint64_t(st_frozen_current_);
    if (streload_ == 0 && from_zero) { st_period_ = 0; return; }
    st_period_ = (uint64_t(streload_) + 1) * cpc;
    st_zero_at_ = m_.now() + counts * cpc;
    st_event_ = m_.sched().at(st_zero_at_, [this] { systick_wrap(); });
}

void Scs::systick_wrap() {
    st_event_ = 0;
    count_flag_ = true;
    if (stctrl_ & 2u) systick_pending_ = true;
    if (streload_ == 0) { st_period_ = 0; st_frozen_current_ = 0; return; }
    st_zero_at_ += (uint64_t(streload_) + 1) * systick_cycles_per_count();
    st_event_ = m_.sched().at(st_zero_at_, [this] { systick_wrap(); });
}

uint32_t Scs::read(uint32_t off, unsigned size) {
    if (off >= kPri && off < kPriEnd) {
        uint32_t v = 0;
        for (unsigned i = 0; i < size && off + i < kPriEnd; ++i) v |= uint32_t(pri_[off - kPri + i]) << (8 * i);
        return v;
    }
    auto word_of = [&](const std::array<bool, kNumIrqs>& a, uint32_t base) {
        const unsigned k = (off - base) / 4;
        uint32_t v = 0;
        for (unsigned b = 0; b < 32; ++b) {
            const unsigned irq = k * 32 + b;
            if (irq < kNumIrqs && a[irq]) v |= 1u << b;
        }
        return v;
    };
    if (off >= kEn && off < kEn + 20) return word_of(enable_, kEn);
    if (off >= kDis && off < kDis + 20) return word_of(enable_, kDis);
    if (off >= kPend && off < kPend + 20) {
        const unsigned k = (off - kPend) / 4;
        uint32_t v = 0;
        for (unsigned b = 0; b < 32; ++b) {
            const unsigned irq = k * 32 + b;
            if (irq < kNumIrqs && irq_pending(irq)) v |= 1u << b;
        }
        return v;
    }
    if (off >= kUnpend && off < kUnpend + 20) return read(off - kUnpend + kPend, size);
    if (off >= kActive && off < kActive + 20) return word_of(active_, kActive);
    switch (off) {
        case kStctrl: {
            uint32_t v = stctrl_ | (count_flag_ ? (1u << 16) : 0);
            count_flag_ = false;  // reading clears COUNT
            return v;
        }
        case kStreload: return streload_;
        case kStcurrent: return systick_current();
        case kStcalib: return 0;
        case kCpuid: return 0x410FC241u;  // Cortex-M4 r0p1
        case kIcsr: return systick_pending_ ? (1u << 26) : 0;
        case kVtor: return vtor_;
        case kAircr: return 0xFA050000u | (aircr_ & 0x700);
        case kScr: return scr_;
        case kCcr: return ccr_;
        case kShpr1: case kShpr1 + 4: case kShpr1 + 8: return shpr_[(off - kShpr1) / 4];
        case kShcsr: return 0;
        case kCpacr: return cpacr_;
        default: return 0;
    }
}

void Scs::write(uint32_t off, uint32_t v, unsigned size) {
    if (off >= kPri && off < kPriEnd) {
        for (unsigned i = 0; i < size && off + i < kPriEnd; ++i)
            pri_[off - kPri + i] = static_cast<uint8_t>((v >> (8 * i)) & 0xE0);
        return;
    }
    auto set_bits = [&](std::array<bool, kNumIrqs>& a, uint32_t base, bool to) {
        const unsigned k = (off - base) / 4;
        for (unsigned b = 0; b < 32; ++b) {
            const unsigned irq = k * 32 + b;
            if (irq < kNumIrqs && (v & (1u << b))) a[irq] = to;
        }
    };
    if (off >= kEn && off < kEn + 20) { set_bits(enable_, kEn, true); return; }
    if (off >= kDis && off < kDis + 20) { set_bits(enable_, kDis, false); return; }
    if (off >= kPend && off < kPend + 20) { set_bits(pend_, kPend, true); return; }
    if (off >= kUnpend && off < kUnpend + 20) { set_bits(pend_, kUnpend, false); return; }
    switch (off) {
        case kStctrl: {
            const bool was_on = stctrl_ & 1u;
            if (was_on) st_frozen_current_ = systick_current();
            stctrl_ = v & 0x7u;
            const bool on = stctrl_ & 1u;
            if (on && !was_on) systick_reschedule(st_frozen_current_ == 0);
            else if (!on && was_on) { if (st_event_) m_.sched().cancel(st_event_); st_event_ = 0; }
            return;
        }
        case kStreload: streload_ = v & 0x00FFFFFFu; return;
        case kStcurrent:
            st_frozen_current_ = 0;
            count_flag_ = false;
            if (stctrl_ & 1u) systick_reschedule(true);
            return;
        case kIcsr:
            if (v & (1u << 26)) systick_pending_ = true;
            if (v & (1u << 25)) systick_pending_ = false;
            return;
        case kVtor: vtor_ = v & 0xFFFFFC00u; return;
        case kAircr:
            if ((v >> 16) != 0x05FA) return;
            aircr_ = v & 0x700;
            if (v & 4u) m_.stop("system reset requested through APINT");
            return;
        case kScr: scr_ = v; return;
        case kCcr: ccr_ = v; return;
        case kShpr1: case kShpr1 + 4: case kShpr1 + 8: shpr_[(off - kShpr1) / 4] = v & 0xE0E0E0E0u; return;
        case kCpacr: cpacr_ = v; return;
        case kStir: if ((v & 0x1FF) < kNumIrqs) pend_[v & 0x1FF] = true; return;
        default: return;
    }
}

unsigned Scs::next_vector(bool primask) const {
    if (primask) return 0;
    const int cur = active_priority();
    int best_pri = 256;
    unsigned best = 0;
    if (systick_pending_ && !systick_active_) {
        best_pri = static_cast<int>(shpr_[2] >> 24);
        best = 15;
    }
    for (unsigned irq = 0; irq < kNumIrqs; ++irq) {
        if (!enable_[irq] || active_[irq] || !(pend_[irq] || line_[irq])) continue;
        if (pri_[irq] < best_pri) { best_pri = pri_[irq]; best = 16 + irq; }
    }
    return best_pri < cur ? best : 0;
}

void Scs::enter(unsigned vector) {
    if (vector == 15) { systick_pending_ = false; systick_active_ = true; return; }
    const unsigned irq = vector - 16;
    pend_[irq] = false;
    active_[irq] = true;
}

void Scs::leave(unsigned vector) {
    if (vector == 15) { systick_active_ = false; return; }
    active_[vector - 16] = false;
}

int Scs::active_priority() const {
    int p = 256;
    if (systick_active_) p = static_cast<int>(shpr_[2] >> 24);
    for (unsigned irq = 0; irq < kNumIrqs; ++irq)
        if (active_[irq] && pri_[irq] < p) p = pri_[irq];
    return p;
}

}  // namespace sim
