/*
 * Models the clock tree and the gating of the peripherals. Writes to the gate and reset blocks
 * update s_.rcgc, s_.sr and s_.ready_at, and clocked() combines the three to tell whether an
 * instance can be used. Writes to RCC and RCC2 end in clock_tree_changed(), which starts or stops
 * the main oscillator and the two PLLs through scheduled events and stops the core if it selects a
 * source that is not ready. sysclk_hz() works out the frequency from the registers alone and does
 * not look at the lock state.
 */
#include "sim/sysctl.h"

#include <array>
#include <cstdio>

#include "hw/regs_sysctl.h"

namespace sim {

using namespace hw::sysctl;

namespace {
constexpr Cycles kReadyDelay = 16;           // clocks from gate on to PRx ready
constexpr Cycles kPllLockTime = us(200);     // main PLL, from a running reference
constexpr Cycles kUsbPllLockTime = us(200);  // USB PLL, from the running crystal
constexpr Cycles kMoscStartTime = ms(1);     // 16 MHz crystal start-up
constexpr uint32_t kPiosc = 16'000'000, kLfiosc = 30'000;

// Present peripherals of the TM4C123GH6PM by class (PPx).
constexpr uint32_t present(unsigned cls) {
    // NOLINTBEGIN(bugprone-branch-clone): a table, one row per class
    switch (cls * 4) {
        // The CLASS_ constants are byte offsets within a block, hence the factor of 4 above. A
        // value holds one bit per instance: 0x3F stands for instances 0 to 5.
        case CLASS_WD: return 0x03;
        case CLASS_TIMER: return 0x3F;
        case CLASS_GPIO: return 0x3F;
        case CLASS_DMA: return 0x01;
        case CLASS_HIB: return 0x01;
        case CLASS_UART: return 0xFF;
        case CLASS_SSI: return 0x0F;
        case CLASS_I2C: return 0x0F;
        case CLASS_USB: return 0x01;
        case CLASS_CAN: return 0x03;
        case CLASS_ADC: return 0x03;
        case CLASS_ACMP: return 0x01;
        case CLASS_PWM: return 0x03;
        case CLASS_QEI: return 0x03;
        case CLASS_EEPROM: return 0x01;
        case CLASS_WTIMER: return 0x3F;
        default: return 0;
    }
    // NOLINTEND(bugprone-branch-clone)
}

// Legacy gating words: (register, bit) -> (class, instance)
struct LegacyBit {
    uint32_t reg;
    unsigned bit;
    // Byte offset of the class, as in present(); divided by 4 it indexes s_.rcgc.
    uint32_t cls;
    unsigned inst;
};
// The entry {RCGC1, 16, CLASS_TIMER, 0} ties bit 16 of RCGC1 to the gate of timer 0. The legacy
// words have no storage of their own: reads and writes go through this table to s_.rcgc, so both
// views agree.
constexpr LegacyBit kLegacy[] = {
    {RCGC0, 3, CLASS_WD, 0},     {RCGC0, 28, CLASS_WD, 1},    {RCGC0, 16, CLASS_ADC, 0},   {RCGC0, 17, CLASS_ADC, 1},
    {RCGC0, 24, CLASS_CAN, 0},   {RCGC0, 25, CLASS_CAN, 1},   {RCGC0, 6, CLASS_HIB, 0},    {RCGC1, 0, CLASS_UART, 0},
    {RCGC1, 1, CLASS_UART, 1},   {RCGC1, 2, CLASS_UART, 2},   {RCGC1, 4, CLASS_SSI, 0},    {RCGC1, 5, CLASS_SSI, 1},
    {RCGC1, 16, CLASS_TIMER, 0}, {RCGC1, 17, CLASS_TIMER, 1}, {RCGC1, 18, CLASS_TIMER, 2}, {RCGC1, 19, CLASS_TIMER, 3},
    {RCGC2, 0, CLASS_GPIO, 0},   {RCGC2, 1, CLASS_GPIO, 1},   {RCGC2, 2, CLASS_GPIO, 2},   {RCGC2, 3, CLASS_GPIO, 3},
    {RCGC2, 4, CLASS_GPIO, 4},   {RCGC2, 5, CLASS_GPIO, 5},   {RCGC2, 13, CLASS_DMA, 0},   {RCGC2, 16, CLASS_USB, 0},
};
}  // namespace

SysCtl::SysCtl(Machine& m) : Peripheral(m) {}
SysCtl::~SysCtl() { cancel_clock_events(); }

// The callbacks capture this and write into s_, so they must not outlive the object or the state
// they were scheduled for.
void SysCtl::cancel_clock_events() {
    for (Scheduler::Id* id : {&s_.mosc_event, &s_.pll.lock_event, &s_.usb_pll.lock_event}) {
        if (*id) m_.sched().cancel(*id);
        *id = 0;
    }
}

void SysCtl::reset() {
    cancel_clock_events();
    s_ = State{};
}

bool SysCtl::usb_pll_locked() const { return s_.usb_pll.locked; }
// This also holds while the PLL waits for the crystal and has no lock event scheduled yet.
bool SysCtl::usb_pll_settling() const { return s_.usb_pll.powered && !s_.usb_pll.locked; }

const char* SysCtl::reg_name(uint32_t off) const {
    switch (off) {
        case DID0: return "DID0";
        case DID1: return "DID1";
        case RIS: return "RIS";
        case IMC: return "IMC";
        case MISC: return "MISC";
        case RESC: return "RESC";
        case RCC: return "RCC";
        case GPIOHBCTL: return "GPIOHBCTL";
        case RCC2: return "RCC2";
        case MOSCCTL: return "MOSCCTL";
        case RCGC0: return "RCGC0";
        case RCGC1: return "RCGC1";
        case RCGC2: return "RCGC2";
        case PLLSTAT: return "PLLSTAT";
        default: break;
    }
    // Indexed by class offset / 4; a null entry is a gap in the numbering, and its offset gets no
    // name.
    static const char* const kClassNames[kClasses] = {
        "WD",    "TIMER", "GPIO", "DMA",  nullptr, "HIB", "UART",  "SSI",   "I2C",   nullptr, "USB",    nullptr,
        nullptr, "CAN",   "ADC",  "ACMP", "PWM",   "QEI", nullptr, nullptr, nullptr, nullptr, "EEPROM", "WTIMER"};
    // The buffer is shared by later calls, so a returned block name is valid until the next one is
    // built. Callers have to use or copy it before that.
    static char buf[24];
    const uint32_t blocks[] = {PP_BLOCK, SR_BLOCK, RCGC_BLOCK, SCGC_BLOCK, DCGC_BLOCK, PR_BLOCK};
    const char* prefixes[] = {"PP", "SR", "RCGC", "SCGC", "DCGC", "PR"};
    for (unsigned i = 0; i < 6; ++i) {
        if (off >= blocks[i] && off < blocks[i] + 4 * kClasses && kClassNames[(off - blocks[i]) / 4]) {
            std::snprintf(buf, sizeof buf, "%s%s", prefixes[i], kClassNames[(off - blocks[i]) / 4]);
            return buf;
        }
    }
    return nullptr;
}

// An instance is usable when its gate is on, its reset is released and the ready delay has passed.
// A gate turned on at cycle 100 gives ready_at 116, so cycle 115 is still refused. The range test
// comes first because it guards both the array index and the shift.
bool SysCtl::clocked(uint32_t class_offset, unsigned bit) const {
    const unsigned c = class_offset / 4;
    if (c >= kClasses || bit >= 32) return false;
    return (s_.rcgc[c] >> bit & 1u) && !(s_.sr[c] >> bit & 1u) && m_.now() >= s_.ready_at[c][bit];
}

// USERCC2 moves the source, bypass, power-down and divisor fields to RCC2, but XTAL, MOSCDIS and
// USESYSDIV are taken from RCC in both cases. The result can be 0, when a disabled main oscillator
// is selected without the PLL, so callers that divide by it need a test.
uint32_t SysCtl::sysclk_hz() const {
    const uint32_t rcc = s_.rcc, rcc2 = s_.rcc2;
    const bool use2 = rcc2 & RCC2_USERCC2;
    const uint32_t osc = use2 ? (rcc2 & RCC2_OSCSRC2_MASK) >> RCC2_OSCSRC2_SHIFT
                              : (rcc & RCC_OSCSRC_MASK) >> RCC_OSCSRC_SHIFT;
    const bool bypass = use2 ? (rcc2 & RCC2_BYPASS2) : (rcc & RCC_BYPASS);
    const bool pwrdn = use2 ? (rcc2 & RCC2_PWRDN2) : (rcc & RCC_PWRDN);
    uint32_t src;
    switch (osc) {
        case 0: src = (rcc & RCC_MOSCDIS) ? 0 : xtal_hz((rcc & RCC_XTAL_MASK) >> RCC_XTAL_SHIFT); break;
        case 1: src = kPiosc; break;
        case 2: src = kPiosc / 4; break;
        case 3: src = kLfiosc; break;
        default: src = 32768; break;
    }
    const bool usesysdiv = rcc & RCC_USESYSDIV;
    // Without the PLL the oscillator is used directly or through the divider: PIOSC with a SYSDIV2
    // field of 3 gives 16 MHz / 4 = 4 MHz.
    if (bypass || pwrdn) {
        if (!usesysdiv) return src;
        const uint32_t div = use2 ? ((rcc2 & RCC2_SYSDIV2_MASK) >> RCC2_SYSDIV2_SHIFT) + 1
                                  : ((rcc & RCC_SYSDIV_MASK) >> RCC_SYSDIV_SHIFT) + 1;
        return src / div;
    }
    // PLL: 400 MHz from a supported crystal (the 16 MHz crystal or PIOSC).
    uint32_t hz;
    if (use2 && (rcc2 & RCC2_DIV400)) {
        // SYSDIV2LSB extends the field at the bottom: SYSDIV2 2 with LSB 0 gives (2 << 1 | 0) + 1
        // = 5, so 80 MHz; with LSB 1 it gives 6, so about 66.7 MHz.
        const uint32_t div =
            (((rcc2 & RCC2_SYSDIV2_MASK) >> RCC2_SYSDIV2_SHIFT) << 1 | ((rcc2 & RCC2_SYSDIV2LSB) ? 1 : 0)) + 1;
        hz = 400'000'000u / div;
    } else if (use2) {
        hz = 200'000'000u / (((rcc2 & RCC2_SYSDIV2_MASK) >> RCC2_SYSDIV2_SHIFT) + 1);
    } else {
        hz = 200'000'000u / (((rcc & RCC_SYSDIV_MASK) >> RCC_SYSDIV_SHIFT) + 1);
    }
    // Smaller divisors are capped: 400 MHz / 3 would be 133 MHz and is reported as 80 MHz.
    return hz > 80'000'000u ? 80'000'000u : hz;
}

uint32_t SysCtl::read(uint32_t off, unsigned size) {
    if (!size_ok(off, size, kAccess32, false)) return 0;
    // The low byte picks the class word, which relies on the blocks starting at multiples of
    // 0x100. The value has a meaning only after one of the range tests below has matched.
    const unsigned c = (off & 0xFF) / 4;
    if (off >= PP_BLOCK && off < PP_BLOCK + 4 * kClasses) return present(c);
    if (off >= SR_BLOCK && off < SR_BLOCK + 4 * kClasses) return s_.sr[c];
    if (off >= RCGC_BLOCK && off < RCGC_BLOCK + 4 * kClasses) return s_.rcgc[c];
    if (off >= SCGC_BLOCK && off < SCGC_BLOCK + 4 * kClasses) return s_.scgc[c];
    if (off >= DCGC_BLOCK && off < DCGC_BLOCK + 4 * kClasses) return s_.dcgc[c];
    if (off >= PR_BLOCK && off < PR_BLOCK + 4 * kClasses) {
        uint32_t v = 0;
        // Readiness is worked out at the time of the read, so no event is needed when the delay
        // runs out.
        for (unsigned b = 0; b < 32; ++b)
            if (clocked(c * 4, b)) v |= 1u << b;
        return v;
    }
    switch (off) {
        case DID0: return DID0_VALUE;
        case DID1: return DID1_VALUE;
        case RIS: return s_.ris;
        case IMC: return s_.imc;
        case MISC: return s_.ris & s_.imc;
        case RESC: return s_.resc;
        case RCC: return s_.rcc;
        case GPIOHBCTL: return s_.gpiohbctl;
        case RCC2: return s_.rcc2;
        case MOSCCTL: return s_.moscctl;
        case PLLSTAT: return s_.pll.locked ? PLLSTAT_LOCK : 0;
        case RCGC0:
        case RCGC1:
        case RCGC2: {
            uint32_t v = 0;
            for (const auto& l : kLegacy)
                if (l.reg == off && (s_.rcgc[l.cls / 4] >> l.inst & 1u)) v |= 1u << l.bit;
            return v;
        }
        default: return no_register(off, size, false);
    }
}

void SysCtl::write(uint32_t off, uint32_t v, unsigned size) {
    if (!size_ok(off, size, kAccess32, true)) return;
    const unsigned c = (off & 0xFF) / 4;
    auto set_gates = [&](uint32_t value) {
        // Only gates going from off to on get a new delay; writing 0x03 over 0x01 restarts
        // instance 1 and leaves instance 0 ready. This has to be computed before s_.rcgc is
        // overwritten.
        const uint32_t rising = value & ~s_.rcgc[c];
        for (unsigned b = 0; b < 32; ++b)
            if (rising >> b & 1u) s_.ready_at[c][b] = m_.now() + kReadyDelay;
        s_.rcgc[c] = value & present(c);
    };
    if (off >= RCGC_BLOCK && off < RCGC_BLOCK + 4 * kClasses) {
        set_gates(v);
        return;
    }
    if (off >= SCGC_BLOCK && off < SCGC_BLOCK + 4 * kClasses) {
        s_.scgc[c] = v & present(c);
        return;
    }
    if (off >= DCGC_BLOCK && off < DCGC_BLOCK + 4 * kClasses) {
        s_.dcgc[c] = v & present(c);
        return;
    }
    if (off >= SR_BLOCK && off < SR_BLOCK + 4 * kClasses) {
        // Both edges are taken against the old value, before it is replaced. Writing 0x02 over
        // 0x01 releases instance 0, which starts its ready delay, and puts instance 1 into reset,
        // which calls the hook once.
        const uint32_t released = s_.sr[c] & ~v;
        const uint32_t asserted = v & ~s_.sr[c];
        s_.sr[c] = v & present(c);
        for (unsigned b = 0; b < 32; ++b) {
            if ((asserted >> b & 1u) && on_peripheral_reset) on_peripheral_reset(c * 4, b);
            if (released >> b & 1u) s_.ready_at[c][b] = m_.now() + kReadyDelay;
        }
        return;
    }
    switch (off) {
        // RCC and RCC2 leave the switch with break to reach clock_tree_changed(); the other
        // registers return.
        case RCC: s_.rcc = v; break;
        case RCC2: s_.rcc2 = v; break;
        case IMC: s_.imc = v; return;
        // Writing a one clears the latched status bit; zeros leave it alone.
        case MISC: s_.ris &= ~(v & (RIS_PLLLRIS | RIS_USBPLLLRIS | RIS_MOSCPUPRIS)); return;
        case RESC: s_.resc = v; return;
        case GPIOHBCTL: s_.gpiohbctl = v; return;
        case MOSCCTL: s_.moscctl = v; return;
        case RCGC0:
        case RCGC1:
        case RCGC2:
            // Just the gates listed for this word change. Instances of the same class without a
            // legacy bit, such as UART 3, keep theirs.
            for (const auto& l : kLegacy) {
                if (l.reg != off) continue;
                const unsigned lc = l.cls / 4;
                const bool on = v >> l.bit & 1u;
                if (on && !(s_.rcgc[lc] >> l.inst & 1u)) s_.ready_at[lc][l.inst] = m_.now() + kReadyDelay;
                s_.rcgc[lc] = on ? (s_.rcgc[lc] | 1u << l.inst) : (s_.rcgc[lc] & ~(1u << l.inst));
            }
            return;
        default: no_register(off, size, true); return;
    }
    clock_tree_changed();
}

// Begins a lock from scratch. The caller sets powered first and, for the main PLL, pll_ref too,
// whose low byte tells here whether the crystal is the reference. Cancelling the earlier event
// keeps a lock begun on an old reference from completing.
void SysCtl::start_lock(bool usb) {
    Pll& p = pll(usb);
    p.locked = false;
    m_.sched().cancel(p.lock_event);
    p.lock_event = 0;
    // The USB PLL always runs from the crystal; the main PLL from the selected oscillator.
    const bool from_crystal = usb || (s_.pll_ref & 0xFF) == 0;
    if (from_crystal && !s_.mosc_running) return;  // locks once the crystal runs
    // With this switch set the main PLL stays powered but unlocked, so software polling PLLSTAT
    // sees no lock.
    if (!usb && pll_fails_to_lock) return;
    p.lock_event = m_.sched().after(usb ? kUsbPllLockTime : kPllLockTime, [this, usb] {
        pll(usb).lock_event = 0;
        pll(usb).locked = true;
        s_.ris |= usb ? RIS_USBPLLLRIS : RIS_PLLLRIS;
    });
}

// Clearing powered as well makes the next power-up start a full new lock, even on the same
// reference.
void SysCtl::power_down(Pll& p) {
    m_.sched().cancel(p.lock_event);
    p = Pll{};
}

// Compares what the registers ask for with the state recorded so far, so writing the same values
// again restarts nothing. The sources are brought up to date first and the check on the core's
// clock comes last.
void SysCtl::clock_tree_changed() {
    const uint32_t rcc = s_.rcc, rcc2 = s_.rcc2;
    const bool use2 = rcc2 & RCC2_USERCC2;
    const uint32_t osc = use2 ? (rcc2 & RCC2_OSCSRC2_MASK) >> RCC2_OSCSRC2_SHIFT
                              : (rcc & RCC_OSCSRC_MASK) >> RCC_OSCSRC_SHIFT;
    const bool bypass = use2 ? (rcc2 & RCC2_BYPASS2) : (rcc & RCC_BYPASS);
    const bool pll_on = !(use2 ? (rcc2 & RCC2_PWRDN2) : (rcc & RCC_PWRDN));

    // Main oscillator
    const bool mosc_on = !(rcc & RCC_MOSCDIS);
    if (mosc_on && !s_.mosc_powered) {
        s_.mosc_powered = true;
        s_.mosc_event = m_.sched().after(kMoscStartTime, [this] {
            s_.mosc_event = 0;
            s_.mosc_running = true;
            s_.ris |= RIS_MOSCPUPRIS;
            // PLLs waiting for their reference start to lock now.
            if (s_.pll.powered && !s_.pll.locked && !s_.pll.lock_event) start_lock(false);
            // The lock_event tests leave alone a lock that is already under way.
            if (s_.usb_pll.powered && !s_.usb_pll.locked && !s_.usb_pll.lock_event) start_lock(true);
        });
    } else if (!mosc_on && s_.mosc_powered) {
        s_.mosc_powered = s_.mosc_running = false;
        if (s_.mosc_event) m_.sched().cancel(s_.mosc_event);
        s_.mosc_event = 0;
    }

    // Main PLL: powering it or changing its reference starts a new lock.
    const uint32_t ref = osc | ((rcc & RCC_XTAL_MASK) << 8);
    // The reference packs the oscillator number into the low byte and the crystal field above it,
    // so a change to either one starts a new lock.
    if (pll_on && (!s_.pll.powered || ref != s_.pll_ref)) {
        s_.pll.powered = true;
        s_.pll_ref = ref;
        start_lock(false);
    } else if (!pll_on && s_.pll.powered) {
        power_down(s_.pll);
    }

    // USB PLL
    const bool usb_on = !(rcc2 & RCC2_USBPWRDN);
    if (usb_on && !s_.usb_pll.powered) {
        s_.usb_pll.powered = true;
        start_lock(true);
    } else if (!usb_on && s_.usb_pll.powered) {
        power_down(s_.usb_pll);
    }

    // The core runs from what is selected now: a crystal that has not started
    // or a PLL that has not locked gives it no clock.
    if (!bypass && pll_on) {
        // A reference change in this same write has already cleared locked, so altering the
        // crystal or source while running from the PLL stops the core too.
        if (!s_.pll.locked)
            m_.stop_core("SYSCTL: the system clock was switched to the PLL (BYPASS cleared) before PLLSTAT.LOCK");
    } else if (osc == 0 && !s_.mosc_running) {
        m_.stop_core("SYSCTL: the system clock was switched to the main oscillator (OSCSRC) before RIS.MOSCPUPRIS");
    }
}

}  // namespace sim
