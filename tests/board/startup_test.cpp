// Start-up of the firmware on the virtual board, checked from the register
// accesses it makes: the order of the set-up steps, the waits the silicon
// needs, the boot-loader entry with the strap held low, and GPIOPinToggle.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "System.h"
#include "board_fixture.h"
#include "driverlib/gpio.h"
#include "hw/memmap.h"
#include "hw/port.h"
#include "hw/regs_core.h"
#include "hw/regs_eeprom.h"
#include "hw/regs_gpio.h"
#include "hw/regs_sysctl.h"
#include "hw/regs_usb.h"
#include "sim/board.h"
#include "sim/gpio.h"
#include "sim/usb_host.h"

namespace {

using Access = sim::Machine::BusAccess;
namespace sc = hw::sysctl;
namespace gp = hw::gpio;

constexpr uint32_t sysctl(uint32_t off) { return SYSCTL_BASE + off; }

// One step of a sequence: what it is, and the access that shows it.
struct Step {
    const char* what;
    std::function<bool(const Access&)> is;
};

Step write_to(const char* what, uint32_t addr, const std::function<bool(uint32_t)>& value = {}) {
    return {what, [=](const Access& a) { return a.write && a.addr == addr && (!value || value(a.value)); }};
}
Step read_of(const char* what, uint32_t addr, const std::function<bool(uint32_t)>& value = {}) {
    return {what, [=](const Access& a) { return !a.write && a.addr == addr && (!value || value(a.value)); }};
}
Step write_in(const char* what, uint32_t base) {
    return {what, [=](const Access& a) { return a.write && a.addr >= base && a.addr < base + 0x1000; }};
}
auto has(uint32_t bits) {
    return [=](uint32_t v) { return (v & bits) == bits; };
}
auto lacks(uint32_t bits) {
    return [=](uint32_t v) { return (v & bits) == 0; };
}

class StartupTrace : public ::testing::Test {
protected:
    explicit StartupTrace(bool strap_low = false) : board(options(strap_low)) {
        board.machine.on_access = [this](const Access& a) { trace.push_back(a); };
    }
    static sim::BoardOptions options(bool strap_low) {
        sim::BoardOptions o;
        o.strap_low = strap_low;
        return test::on_test_core(o);
    }
    ~StartupTrace() override { board.machine.on_access = nullptr; }

    // Index of the first access from `from` on that shows the step.
    size_t find(const Step& s, size_t from = 0) const {
        for (size_t i = from; i < trace.size(); ++i)
            if (s.is(trace[i])) return i;
        return trace.size();
    }
    // Each step is found after the one before it; returns the index of each.
    std::vector<size_t> expect_in_order(const std::vector<Step>& steps, size_t from = 0) {
        std::vector<size_t> at;
        const char* before = "the start";
        for (const Step& s : steps) {
            const size_t i = find(s, from);
            EXPECT_LT(i, trace.size()) << s.what << " not seen after " << before;
            if (i == trace.size()) break;
            at.push_back(i);
            from = i + 1;
            before = s.what;
        }
        return at;
    }

    sim::Board board;
    std::vector<Access> trace;
};

TEST_F(StartupTrace, PeripheralsAreSetUpInTheirOrderWithTheWaitsTheSiliconNeeds) {
    board.power_on();
    board.run_for(sim::ms(50));
    ASSERT_FALSE(board.stopped()) << board.stop_reason();

    const uint32_t eeprom_word1 = EEPROM_BASE + hw::eeprom::EERDWRINC;
    const std::vector<Step> steps = {
        // Clock: the crystal runs before it is selected, the PLL locks before the bypass ends.
        write_to("RCC with the crystal started", sysctl(sc::RCC), lacks(sc::RCC_MOSCDIS)),
        read_of("RIS showing the crystal running", sysctl(sc::RIS), has(sc::RIS_MOSCPUPRIS)),
        write_to("RCC2 selecting the crystal, PLL powered", sysctl(sc::RCC2),
                 lacks(sc::RCC2_OSCSRC2_MASK | sc::RCC2_PWRDN2)),
        read_of("PLLSTAT locked", sysctl(sc::PLLSTAT), has(sc::PLLSTAT_LOCK)),
        write_to("RCC2 leaving the bypass", sysctl(sc::RCC2), lacks(sc::RCC2_BYPASS2)),
        // 1. GPIO ports A to F
        write_to("RCGCGPIO port A", sysctl(sc::RCGCGPIO), has(0x01)),
        write_to("RCGCGPIO port F", sysctl(sc::RCGCGPIO), has(0x3F)),
        // 2. port D unlocked
        write_to("GPIOD.LOCK key", GPIO_PORTD_BASE + gp::LOCK, [](uint32_t v) { return v == gp::LOCK_KEY; }),
        write_to("GPIOD.CR all pins", GPIO_PORTD_BASE + gp::CR, [](uint32_t v) { return v == 0xFF; }),
        write_to("GPIOD.DEN all pins", GPIO_PORTD_BASE + gp::DEN, [](uint32_t v) { return v == 0xFF; }),
        write_to("GPIOD.LOCK closed", GPIO_PORTD_BASE + gp::LOCK, [](uint32_t v) { return v == 0; }),
        // 3. EEPROM clocked and initialised (wait, module reset, wait)
        write_to("RCGCEEPROM", sysctl(sc::RCGCEEPROM), has(1)),
        read_of("EEDONE", EEPROM_BASE + hw::eeprom::EEDONE),
        write_to("SREEPROM set", sysctl(sc::SREEPROM), has(1)),
        write_to("SREEPROM released", sysctl(sc::SREEPROM), lacks(1)),
        read_of("EEDONE idle", EEPROM_BASE + hw::eeprom::EEDONE, lacks(hw::eeprom::EEDONE_WORKING)),
        read_of("EESUPP", EEPROM_BASE + hw::eeprom::EESUPP),
        // 5. port F unlocked
        write_to("GPIOF.LOCK key", GPIO_PORTF_BASE + gp::LOCK, [](uint32_t v) { return v == gp::LOCK_KEY; }),
        write_to("GPIOF.LOCK closed", GPIO_PORTF_BASE + gp::LOCK, [](uint32_t v) { return v == 0; }),
        // 6. PB0 an output with 8 mA drive and pull-up
        write_to("GPIOB.DIR PB0", GPIO_PORTB_BASE + gp::DIR, has(0x01)),
        write_to("GPIOB.DR8R PB0", GPIO_PORTB_BASE + gp::DR8R, has(0x01)),
        write_to("GPIOB.PUR PB0", GPIO_PORTB_BASE + gp::PUR, has(0x01)),
        // 7. USB: the USB PLL locked before the device connects
        write_to("RCGCUSB", sysctl(sc::RCGCUSB), has(1)),
        write_to("RCC2 powering the USB PLL", sysctl(sc::RCC2), lacks(sc::RCC2_USBPWRDN)),
        read_of("RIS showing the USB PLL locked", sysctl(sc::RIS), has(sc::RIS_USBPLLLRIS)),
        {"USB0.POWER soft connect",
         [](const Access& a) {
             return a.write && a.addr == USB0_BASE + hw::usb::POWER && (a.value & hw::usb::POWER_SOFTCONN);
         }},
        // 9. settings words 1, 2, 3
        write_to("EEBLOCK 0", EEPROM_BASE + hw::eeprom::EEBLOCK, [](uint32_t v) { return v == 0; }),
        write_to("EEOFFSET word 1", EEPROM_BASE + hw::eeprom::EEOFFSET, [](uint32_t v) { return v == 1; }),
        read_of("word 1", eeprom_word1),
        write_to("EEOFFSET word 2", EEPROM_BASE + hw::eeprom::EEOFFSET, [](uint32_t v) { return v == 2; }),
        read_of("word 2", eeprom_word1),
        write_to("EEOFFSET word 3", EEPROM_BASE + hw::eeprom::EEOFFSET, [](uint32_t v) { return v == 3; }),
        read_of("word 3", eeprom_word1),
        // 10. UART0, then UART1
        write_in("UART0 set up", UART0_BASE),
        // its handler's registration moves the vector table to RAM
        write_to("VTOR to the RAM table", NVIC_VTABLE),
        write_in("UART1 set up", UART1_BASE),
        // 11. SSI0
        write_in("SSI0 set up", SSI0_BASE),
        // 13. PC7 the strap input with its pull-up, PB5 and PD6 outputs
        write_to("GPIOC.PUR PC7", GPIO_PORTC_BASE + gp::PUR, has(0x80)),
        write_to("GPIOB.DIR PB5", GPIO_PORTB_BASE + gp::DIR, has(0x20)),
        write_to("GPIOD.DIR PD6", GPIO_PORTD_BASE + gp::DIR, has(0x40)),
        // 15. the strap read through the PC7 mask
        read_of("GPIOC.DATA PC7", GPIO_PORTC_BASE + (0x80u << 2)),
        // The 1 ms tick: period, counter cleared before the enable.
        write_to("STRELOAD 1 ms", hw::core::STRELOAD, [](uint32_t v) { return v == 80'000 - 1; }),
        write_to("STCURRENT cleared", hw::core::STCURRENT),
        write_to("STCTRL enabled", hw::core::STCTRL, has(hw::core::STCTRL_ENABLE)),
    };
    expect_in_order(steps);

    // Nothing touches UART7 or CAN0 during start-up.
    for (const Access& a : trace) {
        ASSERT_FALSE(a.addr >= UART7_BASE && a.addr < UART7_BASE + 0x1000) << "UART7 at " << a.at;
        ASSERT_FALSE(a.addr >= CAN0_BASE && a.addr < CAN0_BASE + 0x1000) << "CAN0 at " << a.at;
    }
    // Before the strap read, no access enables SysTick (the tick follows the peripheral set-up).
    const size_t strap = find(read_of("", GPIO_PORTC_BASE + (0x80u << 2)));
    for (size_t i = 0; i < strap; ++i)
        ASSERT_FALSE(trace[i].write && trace[i].addr == hw::core::STCTRL) << "STCTRL written before the strap read";
}

class BootLoaderTrace : public StartupTrace {
protected:
    BootLoaderTrace() : StartupTrace(true) {}
};

TEST_F(BootLoaderTrace, StrapLowEntersTheRomBootLoaderAboutThreeQuartersOfASecondLater) {
    board.power_on();
    for (int i = 0; i < 1500 && !board.stopped(); ++i) board.run_for(sim::ms(1));
    ASSERT_TRUE(board.stopped());
    EXPECT_TRUE(board.machine.in_boot_loader()) << board.stop_reason();
    EXPECT_EQ(board.stop_reason(), "ROM boot loader entered: UpdateUSB(0)");

    const size_t strap = find(read_of("strap", GPIO_PORTC_BASE + (0x80u << 2), [](uint32_t v) { return v == 0; }));
    ASSERT_LT(strap, trace.size()) << "the strap was read low";
    const std::vector<Step> steps = {
        write_to("USB0.POWER soft connect cleared", USB0_BASE + hw::usb::POWER, lacks(hw::usb::POWER_SOFTCONN)),
        write_to("RCC2 USB PLL powered down", sysctl(sc::RCC2), has(sc::RCC2_USBPWRDN)),
        write_to("STCTRL interrupt off", hw::core::STCTRL, lacks(hw::core::STCTRL_INTEN)),
        write_to("STCTRL counter off", hw::core::STCTRL, lacks(hw::core::STCTRL_ENABLE)),
        write_to("NVIC DIS0 all", NVIC_DIS0, [](uint32_t v) { return v == 0xFFFFFFFFu; }),
        write_to("NVIC DIS1 all", NVIC_DIS0 + 4, [](uint32_t v) { return v == 0xFFFFFFFFu; }),
        write_to("RCGCUSB", sysctl(sc::RCGCUSB), has(1)),
        write_to("SRUSB set", sysctl(sc::SR_BLOCK + sc::CLASS_USB), has(1)),
        write_to("SRUSB released", sysctl(sc::SR_BLOCK + sc::CLASS_USB), lacks(1)),
        write_to("RCC2 USB PLL powered", sysctl(sc::RCC2), lacks(sc::RCC2_USBPWRDN)),
    };
    const std::vector<size_t> at = expect_in_order(steps, strap + 1);
    ASSERT_EQ(at.size(), steps.size());

    // 20000000 loops of 3 cycles after the USB PLL, then the ROM.
    const double wait_ms = sim::to_ms(board.machine.now() - trace[strap].at);
    EXPECT_NEAR(wait_ms, 750.0, 5.0);
    EXPECT_GE(board.machine.now() - trace[at.back()].at, sim::ms(750));

    // The main loop never ran: no tick, no status toggles; the PC saw the
    // device come and go (too briefly to enumerate it).
    for (const Access& a : trace)
        ASSERT_FALSE(a.write && a.addr == hw::core::STCTRL && (a.value & hw::core::STCTRL_ENABLE));
    EXPECT_TRUE(board.pd6_edges.empty());
    EXPECT_EQ(board.usb_host->connects(), 1) << "the device connected before the jump";
    EXPECT_EQ(board.usb_host->disconnects(), 1) << "and left";
    EXPECT_EQ(board.usb_host->enumerations(), 0);
    EXPECT_EQ(board.usb_host->state(), sim::UsbHost::State::Waiting);
    EXPECT_EQ(board.chip.usb->connect_blocker(), "POWER.SOFTCONN is clear");
}

TEST_F(StartupTrace, GpioPinToggleChangesOnlyTheSelectedPins) {
    board.power_on();
    board.run_for(sim::ms(50));
    ASSERT_FALSE(board.stopped()) << board.stop_reason();
    // Every PD pin but the USB pair an output, in a known pattern.
    HWREG(GPIO_PORTD_BASE + gp::DIR) = 0xCF;
    HWREG(GPIO_PORTD_BASE + (0xCFu << 2)) = 0x85;
    sim::Gpio& d = board.chip.port('D');
    auto levels = [&] {
        uint32_t v = 0;
        for (unsigned p = 0; p < 8; ++p)
            if (p != 4 && p != 5 && d.level(p)) v |= 1u << p;
        return v;
    };
    ASSERT_EQ(levels(), 0x85u);
    const struct {
        uint8_t pins;
        uint32_t after;
    } cases[] = {{GPIO_PIN_6, 0xC5}, {GPIO_PIN_6, 0x85}, {GPIO_PIN_0 | GPIO_PIN_6, 0xC4}, {0xFF, 0x0B}};
    for (const auto& c : cases) {
        trace.clear();
        GPIOPinToggle(GPIO_PORTD_BASE, c.pins);
        EXPECT_EQ(levels(), c.after) << "pins 0x" << std::hex << unsigned(c.pins);
        ASSERT_FALSE(trace.empty());
        EXPECT_EQ(trace.back().addr, GPIO_PORTD_BASE + (uint32_t(c.pins) << 2)) << "one masked write";
    }
}

}  // namespace
