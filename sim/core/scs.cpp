/*
 * Models the firmware's interrupt controller, its SysTick counter and a few system control
 * registers, all on one State. refresh folds an interrupt's enable, pend, active and line flags
 * into the ready words; next_vector scans those words and the SysTick flags, so code that changes
 * one of an interrupt's flags must call refresh afterwards. Machine::take_interrupts asks
 * next_vector for a vector, calls enter, runs the handler and calls leave with the same vector.
 * SysTick is not stepped: the cycle of its next zero is stored, an event is scheduled there, and
 * the count is worked out when read.
 */
#include "sim/scs.h"

#include <iterator>

#include "hw/regs_core.h"
#include "sim/machine.h"

namespace sim {

using namespace hw::scs;
using namespace hw::core;
// SysTick offsets, not the absolute addresses of the same names in hw::core.
using hw::scs::STCTRL;
using hw::scs::STCURRENT;
using hw::scs::STRELOAD;

namespace {
constexpr uint32_t kIrqWordsBytes = 4 * IRQ_WORDS;
constexpr uint32_t kPriEnd = PRI0 + kNumIrqs;
constexpr uint32_t kSysPriEnd = SYSPRI3 + 4;

// Does not look at alignment: an offset in the middle of a word passes as well, so callers test
// off % 4 themselves.
bool in_words(uint32_t off, uint32_t first) { return off >= first && off < first + kIrqWordsBytes; }

// Registers of the NVIC and SysTick take word accesses; the priority bytes
// also take byte and halfword accesses.
unsigned sizes_of(uint32_t off) {
    if ((off >= PRI0 && off < kPriEnd) || (off >= SYSPRI1 && off < kSysPriEnd)) return kAccessAny;
    return kAccess32;
}
}  // namespace

Scs::Scs(Machine& m) : Peripheral(m) { reset(); }

// The masked value must equal the whole mask; with just some of these bits set the unit counts as
// off.
bool Scs::fpu_enabled() const { return (s_.cpacr & CPAC_CP10_CP11_FULL) == CPAC_CP10_CP11_FULL; }
bool Scs::systick_enabled() const { return (s_.stctrl & STCTRL_ENABLE) != 0; }

void Scs::reset() {
    // The event must go before the state is overwritten: its id is lost with the old state, and
    // systick_wrap would still run on the fresh one.
    if (s_.st_event) m_.sched().cancel(s_.st_event);
    // The interrupt lines are the models' outputs: they keep their levels.
    const auto lines = s_.line;
    s_ = State{};
    s_.line = lines;
}

const char* Scs::reg_name(uint32_t off) const {
    static constexpr const char* kWords[][5] = {
        {"EN0", "EN1", "EN2", "EN3", "EN4"},
        {"DIS0", "DIS1", "DIS2", "DIS3", "DIS4"},
        {"PEND0", "PEND1", "PEND2", "PEND3", "PEND4"},
        {"UNPEND0", "UNPEND1", "UNPEND2", "UNPEND3", "UNPEND4"},
        {"ACTIVE0", "ACTIVE1", "ACTIVE2", "ACTIVE3", "ACTIVE4"},
    };
    static_assert(IRQ_WORDS == 5);
    switch (off) {
        case STCTRL: return "STCTRL";
        case STRELOAD: return "STRELOAD";
        case STCURRENT: return "STCURRENT";
        case STCALIB: return "STCALIB";
        case CPUID: return "CPUID";
        case INTCTRL: return "INTCTRL";
        case VTABLE: return "VTABLE";
        case APINT: return "APINT";
        case SYSCTRL: return "SYSCTRL";
        case CFGCTRL: return "CFGCTRL";
        case SYSPRI1: return "SYSPRI1";
        case SYSPRI2: return "SYSPRI2";
        case SYSPRI3: return "SYSPRI3";
        case SYSHNDCTRL: return "SYSHNDCTRL";
        case CPAC: return "CPAC";
        case SWTRIG: return "SWTRIG";
        default: break;
    }
    const uint32_t firsts[] = {EN0, DIS0, PEND0, UNPEND0, ACTIVE0};
    for (unsigned i = 0; i < 5; ++i)
        if (in_words(off, firsts[i]) && off % 4 == 0) return kWords[i][(off - firsts[i]) / 4];
    // Every byte of a priority word gets the word's name: offset PRI0 + 6 gives PRI1.
    if (off >= PRI0 && off < kPriEnd) {
        static const char* const kPri[] = {
            "PRI0",  "PRI1",  "PRI2",  "PRI3",  "PRI4",  "PRI5",  "PRI6",  "PRI7",  "PRI8",  "PRI9",  "PRI10", "PRI11",
            "PRI12", "PRI13", "PRI14", "PRI15", "PRI16", "PRI17", "PRI18", "PRI19", "PRI20", "PRI21", "PRI22", "PRI23",
            "PRI24", "PRI25", "PRI26", "PRI27", "PRI28", "PRI29", "PRI30", "PRI31", "PRI32", "PRI33", "PRI34"};
        static_assert(std::size(kPri) * 4 >= kNumIrqs);
        return kPri[(off - PRI0) / 4];
    }
    return nullptr;
}

uint64_t Scs::systick_cycles_per_count() const {
    if (s_.stctrl & STCTRL_CLK_SRC) {
        const uint32_t hz = m_.sysclk_hz();
        // A clock of 0 Hz gives one cycle per count, which avoids dividing by zero here and in
        // systick_current.
        return hz ? kCyclesPerSecond / hz : 1;
    }
    return kCyclesPerSecond / 4'000'000;  // PIOSC / 4
}

// Derives the count from the cycles left until zero, rounded up, so that 0 is not read before
// st_zero_at. With 30 cycles per count, 31 cycles left read as 2 and 30 as 1. Just after a wrap
// with a reload of 9, 300 cycles are left; that makes 10, which is cut to 9, the highest value the
// counter can hold. A stopped counter, or one with no period, returns the frozen value.
uint32_t Scs::systick_current() const {
    if (!(s_.stctrl & STCTRL_ENABLE) || s_.st_period == 0) return s_.st_frozen_current;
    const Cycles now = m_.now();
    if (now >= s_.st_zero_at) return 0;
    const uint64_t cpc = systick_cycles_per_count();
    uint64_t counts = (s_.st_zero_at - now + cpc - 1) / cpc;
    if (counts > s_.streload) counts = s_.streload;
    return static_cast<uint32_t>(counts);
}

// Starts the counter, from zero or from the frozen count, and replaces a scheduled wrap. From
// zero, one more count passes before the reload value runs down: a reload of 99 wraps after 100
// counts, while a counter resumed at 40 wraps after 40. A reload of 0 from zero schedules nothing,
// and the period of 0 makes systick_current return the frozen value.
void Scs::systick_reschedule(bool from_zero) {
    if (s_.st_event) m_.sched().cancel(s_.st_event);
    s_.st_event = 0;
    const uint64_t cpc = systick_cycles_per_count();
    const uint64_t counts = from_zero ? uint64_t(s_.streload) + 1 : uint64_t(s_.st_frozen_current);
    if (s_.streload == 0 && from_zero) {
        s_.st_period = 0;
        return;
    }
    s_.st_period = (uint64_t(s_.streload) + 1) * cpc;
    s_.st_zero_at = m_.now() + counts * cpc;
    s_.st_event = m_.sched().at(s_.st_zero_at, [this] { systick_wrap(); });
}

void Scs::systick_wrap() {
    // The scheduler has already taken this event off its queue, so the id is stale.
    s_.st_event = 0;
    s_.count_flag = true;
    if (s_.stctrl & STCTRL_INTEN) s_.systick_pending = true;
    if (s_.streload == 0) {
        s_.st_period = 0;
        s_.st_frozen_current = 0;
        return;
    }
    // Adds to the previous zero and not to the current time, so an event that runs late does not
    // shift later wraps. The reload value is read here, which is how a write to STRELOAD takes
    // effect at the next wrap without disturbing the current one.
    s_.st_zero_at += (uint64_t(s_.streload) + 1) * systick_cycles_per_count();
    s_.st_event = m_.sched().at(s_.st_zero_at, [this] { systick_wrap(); });
}

uint32_t Scs::read(uint32_t off, unsigned size) {
    if (!size_ok(off, size, sizes_of(off), false)) return 0;
    if (off >= PRI0 && off < kPriEnd) {
        uint32_t v = 0;
        // The lowest address gives the lowest byte; bytes past the last interrupt read as 0.
        for (unsigned i = 0; i < size && off + i < kPriEnd; ++i) v |= uint32_t(s_.pri[off - PRI0 + i]) << (8 * i);
        return v;
    }
    if (off >= SYSPRI1 && off < kSysPriEnd) {
        const uint32_t word = s_.shpr[(off - SYSPRI1) / 4] >> (8 * (off % 4));
        // A word is returned as it is, because the mask for size 4 would need a shift by 32, which
        // is undefined.
        return size == 4 ? word : word & ((1u << (8 * size)) - 1u);
    }
    auto word_of = [&](uint32_t first, auto bit) {
        const unsigned k = (off - first) / 4;
        uint32_t v = 0;
        for (unsigned b = 0; b < 32; ++b) {
            const unsigned irq = k * 32 + b;
            // The last word may have more bits than there are interrupts left; the bound keeps the
            // index inside the arrays and those bits at 0.
            if (irq < kNumIrqs && bit(irq)) v |= 1u << b;
        }
        return v;
    };
    auto enabled = [this](unsigned irq) { return s_.enable[irq]; };
    auto pending = [this](unsigned irq) { return irq_pending(irq); };
    auto active = [this](unsigned irq) { return s_.active[irq]; };
    if (off % 4 == 0) {
        if (in_words(off, EN0)) return word_of(EN0, enabled);
        if (in_words(off, DIS0)) return word_of(DIS0, enabled);
        if (in_words(off, PEND0)) return word_of(PEND0, pending);
        if (in_words(off, UNPEND0)) return word_of(UNPEND0, pending);
        if (in_words(off, ACTIVE0)) return word_of(ACTIVE0, active);
    }
    switch (off) {
        case STCTRL: {
            uint32_t v = s_.stctrl | (s_.count_flag ? STCTRL_COUNT : 0);
            s_.count_flag = false;  // reading clears COUNT
            return v;
        }
        case STRELOAD: return s_.streload;
        case STCURRENT: return systick_current();
        case STCALIB: return 0;
        case CPUID: return CPUID_CORTEX_M4_R0P1;
        case INTCTRL: return s_.systick_pending ? ICSR_PENDSTSET : 0;
        case VTABLE: return s_.vtor;
        case APINT: return APINT_VECTKEY_READ | (s_.aircr & APINT_PRIGROUP_MASK);
        case SYSCTRL: return s_.scr;
        case CFGCTRL: return s_.ccr;
        case SYSHNDCTRL: return s_.shcsr;
        case CPAC: return s_.cpacr;
        case SWTRIG: return 0;  // write only
        default: return no_register(off, size, false);
    }
}

void Scs::write(uint32_t off, uint32_t v, unsigned size) {
    if (!size_ok(off, size, sizes_of(off), true)) return;
    if (off >= PRI0 && off < kPriEnd) {
        // No refresh is needed: the ready words do not depend on priority, which next_vector reads
        // anew at each call.
        for (unsigned i = 0; i < size && off + i < kPriEnd; ++i)
            s_.pri[off - PRI0 + i] = static_cast<uint8_t>((v >> (8 * i)) & PRI_MASK);
        return;
    }
    if (off >= SYSPRI1 && off < kSysPriEnd) {
        uint32_t& word = s_.shpr[(off - SYSPRI1) / 4];
        const uint32_t shift = 8 * (off % 4);
        // Limits the change to the bytes addressed: a byte write at SYSPRI3 + 3 has shift 24 and
        // mask 0xFF000000, and the other three bytes keep their values.
        const uint32_t mask = (size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1u) << shift;
        word = (word & ~mask) | ((v << shift) & mask & PRI_MASK_WORD);
        return;
    }
    // Ones in v select the interrupts to change and zeros leave theirs alone, so setting and
    // clearing have separate registers and the firmware needs no read-modify-write.
    auto set_bits = [&](std::array<bool, kNumIrqs>& a, uint32_t first, bool to) {
        const unsigned k = (off - first) / 4;
        for (unsigned b = 0; b < 32; ++b) {
            const unsigned irq = k * 32 + b;
            if (irq < kNumIrqs && (v & (1u << b))) {
                a[irq] = to;
                refresh(irq);
            }
        }
    };
    if (off % 4 == 0) {
        if (in_words(off, EN0)) {
            set_bits(s_.enable, EN0, true);
            return;
        }
        if (in_words(off, DIS0)) {
            set_bits(s_.enable, DIS0, false);
            return;
        }
        if (in_words(off, PEND0)) {
            set_bits(s_.pend, PEND0, true);
            return;
        }
        if (in_words(off, UNPEND0)) {
            // This clears the latched request only; while the line is high, refresh keeps an
            // enabled, inactive interrupt ready.
            set_bits(s_.pend, UNPEND0, false);
            return;
        }
        if (in_words(off, ACTIVE0)) return;  // read only
    }
    switch (off) {
        case STCTRL: {
            const bool was_on = s_.stctrl & STCTRL_ENABLE;
            // The count must be taken before stctrl changes, since systick_current depends on its
            // enable and clock source bits.
            if (was_on) s_.st_frozen_current = systick_current();
            s_.stctrl = v & STCTRL_MASK;
            const bool on = s_.stctrl & STCTRL_ENABLE;
            if (on && !was_on) systick_reschedule(s_.st_frozen_current == 0);
            else if (!on && was_on) {
                if (s_.st_event) m_.sched().cancel(s_.st_event);
                s_.st_event = 0;
            }
            return;
        }
        case STRELOAD: s_.streload = v & STRELOAD_MAX; return;
        case STCURRENT:
            // The value written is ignored: any write clears the count and the COUNT flag, and a
            // running counter starts over from zero.
            s_.st_frozen_current = 0;
            s_.count_flag = false;
            if (s_.stctrl & STCTRL_ENABLE) systick_reschedule(true);
            return;
        case STCALIB:
        case CPUID: return;  // read only
        case INTCTRL:
            if (v & ICSR_PENDSTSET) s_.systick_pending = true;
            // Comes second, so clearing wins when both bits are written.
            if (v & ICSR_PENDSTCLR) s_.systick_pending = false;
            return;
        case VTABLE: s_.vtor = v & VTABLE_MASK; return;
        case APINT:
            // Without the key the whole write is dropped, the priority grouping and the reset
            // request included.
            if ((v & APINT_VECTKEY_MASK) != APINT_VECTKEY) return;
            s_.aircr = v & APINT_PRIGROUP_MASK;
            if (v & APINT_SYSRESREQ) m_.stop_core("system reset requested through APINT");
            return;
        case SYSCTRL: s_.scr = v; return;
        case CFGCTRL: s_.ccr = v; return;
        case SYSHNDCTRL: s_.shcsr = v; return;
        case CPAC: s_.cpacr = v; return;
        case SWTRIG:
            if ((v & SWTRIG_INTID_MASK) < kNumIrqs) pend_irq(v & SWTRIG_INTID_MASK);
            return;
        default: no_register(off, size, true); return;
    }
}

// Recomputes the ready and active bits of one interrupt from its flags. An active interrupt is not
// ready, even with its line high, so it cannot nest in itself.
void Scs::refresh(unsigned irq) {
    const uint32_t bit = 1u << (irq % 32);
    uint32_t& ready = s_.ready[irq / 32];
    if (s_.enable[irq] && !s_.active[irq] && (s_.pend[irq] || s_.line[irq])) ready |= bit;
    else ready &= ~bit;
    if (s_.active[irq]) s_.active_bits[irq / 32] |= bit;
    else s_.active_bits[irq / 32] &= ~bit;
}

// Picks the request with the lowest priority number. 256 lies above any byte value, so the first
// candidate is accepted. The comparison is strict and the scan goes upwards: among equals SysTick
// wins, then the lowest interrupt number, so of 3 and 40 at the same priority 3 is taken. A result
// of 0 means there is nothing to take.
unsigned Scs::next_vector(bool primask, int skip_irq) const {
    if (primask) return 0;
    int best_pri = 256;
    unsigned best = 0;
    if (s_.systick_pending && !s_.systick_active) {
        best_pri = static_cast<int>(s_.shpr[2] >> SYSTICK_PRI_SHIFT);
        best = FAULT_SYSTICK;
    }
    for (unsigned w = 0; w < kWords; ++w) {
        for (uint32_t bits = s_.ready[w]; bits != 0; bits &= bits - 1) {
            const unsigned irq = w * 32 + static_cast<unsigned>(__builtin_ctz(bits));
            if (static_cast<int>(irq) == skip_irq) continue;
            if (s_.pri[irq] < best_pri) {
                best_pri = s_.pri[irq];
                best = vector_of_irq(irq);
            }
        }
    }
    if (best == 0) return 0;
    // Equal priority does not preempt: with a handler active at 0x40, a request at 0x40 waits and
    // one at 0x20 is taken. With nothing active the limit is 256.
    return best_pri < active_priority() ? best : 0;
}

void Scs::enter(unsigned vector) {
    if (vector == FAULT_SYSTICK) {
        s_.systick_pending = false;
        s_.systick_active = true;
        return;
    }
    const unsigned irq = irq_of_vector(vector);
    // Cleared before the handler runs, so a request pended during the handler is kept for another
    // round after leave.
    s_.pend[irq] = false;
    s_.active[irq] = true;
    refresh(irq);
}

void Scs::leave(unsigned vector) {
    if (vector == FAULT_SYSTICK) {
        s_.systick_active = false;
        return;
    }
    const unsigned irq = irq_of_vector(vector);
    // With active cleared, refresh makes the interrupt ready again if its line is still high or it
    // was pended meanwhile, so a handler that does not quiet its source is called again.
    s_.active[irq] = false;
    refresh(irq);
}

// The lowest priority number among the active handlers, since nested ones may differ, or 256 when
// none is active.
int Scs::active_priority() const {
    int p = 256;
    if (s_.systick_active) p = static_cast<int>(s_.shpr[2] >> SYSTICK_PRI_SHIFT);
    for (unsigned w = 0; w < kWords; ++w)
        for (uint32_t bits = s_.active_bits[w]; bits != 0; bits &= bits - 1) {
            const unsigned irq = w * 32 + static_cast<unsigned>(__builtin_ctz(bits));
            if (s_.pri[irq] < p) p = s_.pri[irq];
        }
    return p;
}

}  // namespace sim
