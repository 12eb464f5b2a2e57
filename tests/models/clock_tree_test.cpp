// The clock tree of the system-control model holds the firmware to the waits
// the silicon needs: the crystal oscillator runs only after its start-up time,
// the PLLs lock only a while after they are powered, and a switch to either
// before it is ready stops the core. The driver's clock set-up waits for both.
#include <gtest/gtest.h>

#include <string>

#include "driverlib/sysctl.h"
#include "hw/memmap.h"
#include "hw/port.h"
#include "hw/regs_sysctl.h"
#include "hw/regs_usb.h"
#include "sim/chip.h"
#include "sim/sysctl.h"
#include "sim/usb.h"

namespace {

using namespace hw::sysctl;

constexpr uint32_t kClock80MHz = SYSCTL_SYSDIV_2_5 | SYSCTL_USE_PLL | SYSCTL_OSC_MAIN | SYSCTL_XTAL_16MHZ;

class ClockTree : public ::testing::Test {
protected:
    uint32_t reg(uint32_t off) { return HWREG(SYSCTL_BASE + off); }
    void set(uint32_t off, uint32_t v) { HWREG(SYSCTL_BASE + off) = v; }
    bool stopped_with(const char* what) { return m.stopped() && m.stop_reason().find(what) != std::string::npos; }

    sim::Machine m;
    sim::Chip chip{m};
};

TEST_F(ClockTree, ClockSetWaitsForTheCrystalAndThePllLock) {
    const sim::Cycles t0 = m.now();
    SysCtlClockSet(kClock80MHz);
    ASSERT_FALSE(m.stopped()) << m.stop_reason();
    EXPECT_EQ(SysCtlClockGet(), 80'000'000u);
    EXPECT_EQ(chip.sysctl->sysclk_hz(), 80'000'000u);
    EXPECT_EQ(reg(RIS) & (RIS_MOSCPUPRIS | RIS_PLLLRIS), RIS_MOSCPUPRIS | RIS_PLLLRIS);
    EXPECT_TRUE(reg(PLLSTAT) & PLLSTAT_LOCK);
    // Crystal start-up (1 ms) and then the lock (200 us) from the running crystal.
    EXPECT_GE(m.now() - t0, sim::ms(1) + sim::us(200));
    EXPECT_LT(m.now() - t0, sim::ms(2));
}

TEST_F(ClockTree, PllThatNeverLocksLeavesTheBoardOnTheCrystal) {
    chip.sysctl->pll_fails_to_lock = true;
    SysCtlClockSet(kClock80MHz);
    ASSERT_FALSE(m.stopped()) << m.stop_reason();
    EXPECT_TRUE(reg(RCC2) & RCC2_BYPASS2) << "still bypassed";
    EXPECT_EQ(chip.sysctl->sysclk_hz(), 16'000'000u);
    EXPECT_EQ(SysCtlClockGet(), 16'000'000u) << "the clock the board really runs at";
}

TEST_F(ClockTree, CrystalSelectedInTheWriteThatStartsItStopsTheCore) {
    set(RCC, (RCC_RESET & ~(RCC_MOSCDIS | RCC_OSCSRC_MASK | RCC_XTAL_MASK)) | (XTAL_16MHZ_CODE << RCC_XTAL_SHIFT));
    EXPECT_TRUE(stopped_with("RIS.MOSCPUPRIS")) << m.stop_reason();
}

TEST_F(ClockTree, BypassLeftBeforeTheLockStopsTheCore) {
    set(RCC, RCC_RESET | RCC_BYPASS);
    set(RCC2, RCC2_USERCC2 | RCC2_BYPASS2 | (1u << RCC2_OSCSRC2_SHIFT));  // PIOSC, PLL powered
    m.advance_idle(sim::us(150));
    EXPECT_FALSE(m.stopped());
    set(RCC2, RCC2_USERCC2 | (1u << RCC2_OSCSRC2_SHIFT));
    EXPECT_TRUE(stopped_with("PLLSTAT.LOCK")) << m.stop_reason();
}

TEST_F(ClockTree, BypassLeftAfterTheLockRunsThePll) {
    set(RCC, RCC_RESET | RCC_BYPASS);
    set(RCC2, RCC2_USERCC2 | RCC2_BYPASS2 | (1u << RCC2_OSCSRC2_SHIFT) | RCC2_DIV400 | (2u << RCC2_SYSDIV2_SHIFT));
    m.advance_idle(sim::us(210));
    EXPECT_TRUE(reg(PLLSTAT) & PLLSTAT_LOCK);
    set(RCC2, RCC2_USERCC2 | (1u << RCC2_OSCSRC2_SHIFT) | RCC2_DIV400 | (2u << RCC2_SYSDIV2_SHIFT));
    EXPECT_FALSE(m.stopped()) << m.stop_reason();
    EXPECT_EQ(chip.sysctl->sysclk_hz(), 80'000'000u);
}

TEST_F(ClockTree, UsbPllEnableReturnsLockedAndConnectBeforeTheLockStops) {
    SysCtlClockSet(kClock80MHz);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_USB0);
    const sim::Cycles t0 = m.now();
    EXPECT_TRUE(SysCtlUSBPLLEnable());
    EXPECT_GE(m.now() - t0, sim::us(200));
    EXPECT_TRUE(chip.sysctl->usb_pll_locked());
    EXPECT_TRUE(SysCtlUSBPLLEnable()) << "already running";

    // Powered down and up again, without the wait: a connect now has no clock.
    SysCtlUSBPLLDisable();
    set(RCC2, reg(RCC2) & ~RCC2_USBPWRDN);
    EXPECT_FALSE(m.stopped());
    HWREGB(USB0_BASE + hw::usb::POWER) = hw::usb::POWER_SOFTCONN;
    EXPECT_TRUE(stopped_with("USB PLL")) << m.stop_reason();
}

}  // namespace
