#include "driverlib/sysctl.h"

#include "hw/memmap.h"
#include "hw/port.h"

using namespace hw::sysctl;

namespace {

constexpr uint32_t class_of(uint32_t periph) { return (periph >> 8) & 0xFF; }
constexpr uint32_t bit_of(uint32_t periph) { return 1u << (periph & 0x1F); }
constexpr uint32_t reg(uint32_t block, uint32_t periph) { return SYSCTL_BASE + block + class_of(periph); }

// Polls that wait on the silicon give up after this many reads rather than hang.
constexpr uint32_t kPollLimit = 100000;

uint32_t oscillator_hz(uint32_t rcc, uint32_t osc) {
    switch (osc) {
        case 0: return xtal_hz((rcc & RCC_XTAL_MASK) >> RCC_XTAL_SHIFT);
        case 1: return 16000000;
        case 2: return 4000000;
        case 3: return 30000;
        default: return 32768;
    }
}

}  // namespace

namespace {

// Waits (bounded) until the RIS bit reads 1; the caller cleared it before
// starting what sets it.
bool wait_ris(uint32_t bit) {
    for (uint32_t i = 0; i < kPollLimit; ++i)
        if (HWREG(SYSCTL_BASE + RIS) & bit) return true;
    return false;
}

// Starts the main oscillator and returns once it runs (RIS.MOSCPUPRIS), or
// false when it does not come up within the wait.
bool main_oscillator_start(uint32_t& rcc) {
    if (!(rcc & RCC_MOSCDIS)) return true;  // already running
    HWREG(SYSCTL_BASE + MISC) = RIS_MOSCPUPRIS;
    rcc &= ~RCC_MOSCDIS;
    HWREG(SYSCTL_BASE + RCC) = rcc;
    return wait_ris(RIS_MOSCPUPRIS);
}

}  // namespace

void SysCtlClockSet(uint32_t cfg) {
    uint32_t osc = cfg & (0x3u << 4);
    const uint32_t xtal = cfg & RCC_XTAL_MASK;
    bool use_pll = (cfg & SYSCTL_USE_OSC) == 0;
    const uint32_t div = cfg & (RCC2_DIV400 | RCC2_SYSDIV2_MASK | RCC2_SYSDIV2LSB);

    // Run from the raw oscillator while the clock tree is changed.
    uint32_t rcc = HWREG(SYSCTL_BASE + RCC);
    uint32_t rcc2 = HWREG(SYSCTL_BASE + RCC2);
    rcc2 |= RCC2_USERCC2 | RCC2_BYPASS2;
    rcc |= RCC_BYPASS;
    rcc &= ~RCC_USESYSDIV;
    HWREG(SYSCTL_BASE + RCC) = rcc;
    HWREG(SYSCTL_BASE + RCC2) = rcc2;

    // The crystal oscillator must run before it is selected; if it never
    // starts, the board stays on the internal oscillator without the PLL.
    rcc = (rcc & ~RCC_XTAL_MASK) | xtal;
    if (osc == SYSCTL_OSC_MAIN && !main_oscillator_start(rcc)) {
        osc = SYSCTL_OSC_INT;
        use_pll = false;
    }

    // Oscillator source; the PLL powered when it is to be used.
    rcc = (rcc & ~RCC_OSCSRC_MASK) | osc;
    rcc2 = (rcc2 & ~RCC2_OSCSRC2_MASK) | (osc >> 4 << RCC2_OSCSRC2_SHIFT);
    if (use_pll) rcc2 &= ~RCC2_PWRDN2;
    else rcc2 |= RCC2_PWRDN2;
    HWREG(SYSCTL_BASE + RCC) = rcc;
    HWREG(SYSCTL_BASE + RCC2) = rcc2;

    // Divider (DIV400 with the LSB for the 400 MHz path).
    rcc2 = (rcc2 & ~(RCC2_DIV400 | RCC2_SYSDIV2_MASK | RCC2_SYSDIV2LSB)) | div;
    rcc |= RCC_USESYSDIV;
    HWREG(SYSCTL_BASE + RCC) = rcc;
    HWREG(SYSCTL_BASE + RCC2) = rcc2;

    // Leave the bypass only for a locked PLL: an unlocked one gives no clock
    // to run from, so a PLL that does not lock in time leaves the board on
    // the undivided oscillator (SysCtlClockGet reports it).
    if (use_pll) {
        bool locked = false;
        for (uint32_t i = 0; i < kPollLimit && !locked; ++i)
            locked = (HWREG(SYSCTL_BASE + PLLSTAT) & PLLSTAT_LOCK) != 0;
        if (locked) {
            rcc2 &= ~RCC2_BYPASS2;
            HWREG(SYSCTL_BASE + RCC2) = rcc2;
        } else {
            rcc &= ~RCC_USESYSDIV;
            HWREG(SYSCTL_BASE + RCC) = rcc;
        }
    }
}

uint32_t SysCtlClockGet(void) {
    const uint32_t rcc = HWREG(SYSCTL_BASE + RCC);
    const uint32_t rcc2 = HWREG(SYSCTL_BASE + RCC2);
    const bool use2 = rcc2 & RCC2_USERCC2;
    const uint32_t osc = use2 ? (rcc2 & RCC2_OSCSRC2_MASK) >> RCC2_OSCSRC2_SHIFT
                              : (rcc & RCC_OSCSRC_MASK) >> RCC_OSCSRC_SHIFT;
    const bool bypass = use2 ? (rcc2 & RCC2_BYPASS2) : (rcc & RCC_BYPASS);
    const bool pwrdn = use2 ? (rcc2 & RCC2_PWRDN2) : (rcc & RCC_PWRDN);
    const uint32_t sysdiv = use2 ? (rcc2 & RCC2_SYSDIV2_MASK) >> RCC2_SYSDIV2_SHIFT
                                 : (rcc & RCC_SYSDIV_MASK) >> RCC_SYSDIV_SHIFT;
    if (bypass || pwrdn) {
        const uint32_t hz = oscillator_hz(rcc, osc);
        return (rcc & RCC_USESYSDIV) ? hz / (sysdiv + 1) : hz;
    }
    if (use2 && (rcc2 & RCC2_DIV400)) return 400000000u / (((sysdiv << 1) | ((rcc2 & RCC2_SYSDIV2LSB) ? 1u : 0u)) + 1);
    return 200000000u / (sysdiv + 1);
}

// The TM4C123 has no peripheral power-control registers: every present
// peripheral is powered, and only its clock gate matters.
void SysCtlPeripheralPowerOn(uint32_t) {}
void SysCtlPeripheralPowerOff(uint32_t) {}

void SysCtlPeripheralEnable(uint32_t periph) {
    HWREG(reg(RCGC_BLOCK, periph)) |= bit_of(periph);
    for (uint32_t i = 0; i < kPollLimit && !SysCtlPeripheralReady(periph); ++i) {
    }
}

void SysCtlPeripheralDisable(uint32_t periph) { HWREG(reg(RCGC_BLOCK, periph)) &= ~bit_of(periph); }

void SysCtlPeripheralReset(uint32_t periph) {
    HWREG(reg(SR_BLOCK, periph)) |= bit_of(periph);
    SysCtlDelay(16);
    HWREG(reg(SR_BLOCK, periph)) &= ~bit_of(periph);
    for (uint32_t i = 0; i < kPollLimit && !SysCtlPeripheralReady(periph); ++i) {
    }
}

bool SysCtlPeripheralReady(uint32_t periph) { return (HWREG(reg(PR_BLOCK, periph)) & bit_of(periph)) != 0; }

bool SysCtlUSBPLLEnable(void) {
    const uint32_t rcc2 = HWREG(SYSCTL_BASE + RCC2);
    if (!(rcc2 & RCC2_USBPWRDN)) return true;  // already running
    HWREG(SYSCTL_BASE + MISC) = RIS_USBPLLLRIS;
    HWREG(SYSCTL_BASE + RCC2) = rcc2 & ~RCC2_USBPWRDN;
    return wait_ris(RIS_USBPLLLRIS);
}
void SysCtlUSBPLLDisable(void) { HWREG(SYSCTL_BASE + RCC2) |= RCC2_USBPWRDN; }

void SysCtlDelay(uint32_t count) { hw::delay_loops(count); }
