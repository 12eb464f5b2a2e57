// The machine (bus, clock gates, stops) and the system-control, GPIO, NVIC and SysTick models,
// driven from the test thread through the driver library and raw registers.
#include <gtest/gtest.h>

#include "driverlib/gpio.h"
#include "driverlib/interrupt.h"
#include "driverlib/rom.h"
#include "driverlib/sysctl.h"
#include "driverlib/systick.h"
#include "hw/memmap.h"
#include "hw/port.h"
#include "hw/regs_core.h"
#include "hw/regs_can.h"
#include "hw/regs_gpio.h"
#include "sim/chip.h"
#include "sim/gpio.h"
#include "sim/sysctl.h"

namespace {

// Tests touch registers straight from the test thread, with no firmware booted. A faulting access
// therefore returns to the test, which finds the fault through m.stopped() and m.stop_reason().
class MachineTest : public ::testing::Test {
protected:
    sim::Machine m;
    sim::Chip chip{m};
    // The divider works on the PLL's 200 MHz output: 200 / 2.5 = 80 MHz.
    void clock_80mhz() { SysCtlClockSet(SYSCTL_SYSDIV_2_5 | SYSCTL_USE_PLL | SYSCTL_OSC_MAIN | SYSCTL_XTAL_16MHZ); }
};

TEST_F(MachineTest, PllSetUpGives80MHz) {
    EXPECT_EQ(SysCtlClockGet(), 16000000u);  // PIOSC out of reset
    clock_80mhz();
    EXPECT_EQ(SysCtlClockGet(), 80000000u);
    EXPECT_EQ(chip.sysctl->sysclk_hz(), 80000000u);
    EXPECT_FALSE(m.stopped());
}

TEST_F(MachineTest, AccessToUnclockedPeripheralStopsTheCoreNamingTheRegister) {
    (void)hw::read<uint32_t>(GPIO_PORTD_BASE + hw::gpio::DIR);
    ASSERT_TRUE(m.stopped());
    // The message must give both the register and the clock gate that was off; port D is bit 3,
    // counting from port A at bit 0.
    EXPECT_NE(m.stop_reason().find("GPIOD.DIR"), std::string::npos) << m.stop_reason();
    EXPECT_NE(m.stop_reason().find("RCGCGPIO bit 3"), std::string::npos) << m.stop_reason();
}

TEST_F(MachineTest, UnmappedAddressIsABusFault) {
    HWREG(0x40080000u) = 1;
    ASSERT_TRUE(m.stopped());
    EXPECT_NE(m.stop_reason().find("unmapped address 0x40080000"), std::string::npos) << m.stop_reason();
}

TEST_F(MachineTest, PeripheralIsUsableOnceEnableReturns) {
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOD);
    EXPECT_TRUE(SysCtlPeripheralReady(SYSCTL_PERIPH_GPIOD));
    HWREG(GPIO_PORTD_BASE + hw::gpio::DIR) = 0x40;
    EXPECT_EQ(HWREG(GPIO_PORTD_BASE + hw::gpio::DIR), 0x40u);
    EXPECT_FALSE(m.stopped()) << m.stop_reason();
}

TEST_F(MachineTest, LockedPinsNeedUnlockAndCommit) {
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOD);
    const uint32_t d = GPIO_PORTD_BASE;
    HWREG(d + hw::gpio::DEN) = 0xFF;
    EXPECT_EQ(HWREG(d + hw::gpio::DEN), 0x7Fu) << "PD7 is committed only after the unlock";
    // The port is still locked, so this write is ignored and bit 7 stays clear.
    HWREG(d + hw::gpio::CR) = 0xFF;
    EXPECT_EQ(HWREG(d + hw::gpio::CR), 0x7Fu) << "CR is writable only while unlocked";
    HWREG(d + hw::gpio::LOCK) = hw::gpio::LOCK_KEY;
    // LOCK reads back as a state, not as the key: 0 is unlocked, 1 is locked.
    EXPECT_EQ(HWREG(d + hw::gpio::LOCK), 0u);
    // The order matters: CR takes bit 7 only while unlocked, and DEN takes bit 7 only once CR has
    // it. Locking again afterwards does not undo the DEN bit.
    HWREG(d + hw::gpio::CR) = 0xFF;
    HWREG(d + hw::gpio::DEN) = 0xFF;
    HWREG(d + hw::gpio::LOCK) = 0;
    EXPECT_EQ(HWREG(d + hw::gpio::LOCK), 1u);
    EXPECT_EQ(HWREG(d + hw::gpio::DEN), 0xFFu);
}

TEST_F(MachineTest, MaskedDataAccessChangesOnlyTheAddressedPins) {
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOB);
    GPIOPinTypeGPIOOutput(GPIO_PORTB_BASE, 0xFF);
    HWREG(GPIO_PORTB_BASE + 0x3FC) = 0x00;
    // Address bits 9:2 select the pins: 0x098 >> 2 = 0x26. Of the data, 0xEB & 0x26 = 0x22 is
    // stored, and the pins outside the mask keep the 0 written through 0x3FC, whose mask is 0xFF.
    HWREG(GPIO_PORTB_BASE + 0x098) = 0xEB;  // mask 0x26
    EXPECT_EQ(HWREG(GPIO_PORTB_BASE + 0x3FC), 0x22u);
    EXPECT_EQ(GPIOPinRead(GPIO_PORTB_BASE, GPIO_PIN_1), GPIO_PIN_1);
    EXPECT_EQ(GPIOPinRead(GPIO_PORTB_BASE, GPIO_PIN_0), 0);
}

TEST_F(MachineTest, InputPinsReadTheirPullOrTheExternalDrive) {
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOC);
    GPIOPinTypeGPIOInput(GPIO_PORTC_BASE, GPIO_PIN_7);
    GPIOPadConfigSet(GPIO_PORTC_BASE, GPIO_PIN_7, GPIO_STRENGTH_2MA, GPIO_PIN_TYPE_STD_WPU);
    EXPECT_EQ(GPIOPinRead(GPIO_PORTC_BASE, GPIO_PIN_7), GPIO_PIN_7);
    // An external level overrides the weak pull-up; once it is released, the pull-up decides the
    // level again.
    chip.port('C').drive(7, false);
    EXPECT_EQ(GPIOPinRead(GPIO_PORTC_BASE, GPIO_PIN_7), 0);
    chip.port('C').release(7);
    EXPECT_EQ(GPIOPinRead(GPIO_PORTC_BASE, GPIO_PIN_7), GPIO_PIN_7);
}

TEST_F(MachineTest, SysTickWrapsEveryMillisecondAt80MHz) {
    clock_80mhz();
    // 80000 cycles at 80 MHz are 1 ms.
    SysTickPeriodSet(80000);
    SysTickEnable();
    const sim::Cycles start = m.now();
    (void)hw::read<uint32_t>(hw::core::STCTRL);  // reading clears COUNT
    // The samples fall 100 cycles before and 10 after each expected wrap, leaving room for the few
    // cycles the register accesses take.
    m.run_until(start + 80000 - 100);
    EXPECT_EQ(HWREG(hw::core::STCTRL) & hw::core::STCTRL_COUNT, 0u);
    m.run_until(start + 80000 + 10);
    EXPECT_NE(HWREG(hw::core::STCTRL) & hw::core::STCTRL_COUNT, 0u);
    m.run_until(start + 2 * 80000 - 100);
    // The read after the first wrap cleared COUNT, so it must stay 0 until the second wrap sets it
    // again.
    EXPECT_EQ(HWREG(hw::core::STCTRL) & hw::core::STCTRL_COUNT, 0u);
    m.run_until(start + 2 * 80000 + 10);
    EXPECT_NE(HWREG(hw::core::STCTRL) & hw::core::STCTRL_COUNT, 0u);
}

void handler_a() {}

TEST_F(MachineTest, RegistrationCopiesTheTableToAlignedRamAndMovesVtor) {
    EXPECT_EQ(HWREG(NVIC_VTABLE), 0u);
    IntRegister(FAULT_SYSTICK, handler_a);
    const uint32_t vtor = HWREG(NVIC_VTABLE);
    EXPECT_NE(vtor, 0u);
    EXPECT_EQ(vtor % 1024, 0u);
    using Vector = void (*)();
    // memory_at() turns a simulated address into a host pointer, so both tables can be compared
    // entry by entry.
    const Vector* table = static_cast<const Vector*>(hw::memory_at(vtor));
    const Vector* flash = static_cast<const Vector*>(hw::memory_at(0));
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table[FAULT_SYSTICK], &handler_a);
    // A vector nobody registered must match the flash table, which shows that the whole table was
    // copied and not just the changed entry.
    EXPECT_EQ(table[INT_USB0], flash[INT_USB0]);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(table) % 1024, 0u);
}

TEST_F(MachineTest, NvicEnableAndPriorityRegisters) {
    IntEnable(INT_UART7);
    EXPECT_TRUE(IntIsEnabled(INT_UART7));
    // The driver takes vector numbers, which include the core's exceptions, while the model counts
    // interrupts from 0; irq_of_vector() converts between them.
    EXPECT_TRUE(m.scs().irq_enabled(irq_of_vector(INT_UART7)));
    IntDisable(INT_UART7);
    EXPECT_FALSE(IntIsEnabled(INT_UART7));
    IntPrioritySet(INT_CAN0, 0xE0);
    EXPECT_EQ(m.scs().irq_priority(irq_of_vector(INT_CAN0)), 0xE0);
    // The priority registers hold one byte per interrupt, so the interrupt number is also the byte
    // offset from NVIC_PRI0.
    EXPECT_EQ(HWREGB(NVIC_PRI0 + irq_of_vector(INT_CAN0)), 0xE0u);
}

}  // namespace

namespace {

TEST(VirtualRom, BootLoaderEntryStopsTheCoreAndSaysSo) {
    sim::Machine m;
    // boot() supplies the code the core runs, and run_for() executes it. Here run_for() returns
    // false because the core stops before the millisecond is over.
    m.boot([] { ROM_UpdateUSB(nullptr); });
    EXPECT_FALSE(m.run_for(sim::ms(1)));
    ASSERT_TRUE(m.stopped());
    EXPECT_NE(m.stop_reason().find("UpdateUSB(0)"), std::string::npos) << m.stop_reason();
}

}  // namespace

// Every model treats the two bus faults alike: a register that does not exist,
// or an access size the register does not take, stops the core and names it.
namespace {

// One faulty access and the text its stop message must contain. The label also becomes the test's
// name, so it must be unique and use only letters, digits and underscores.
struct BusFaultCase {
    const char* label;
    uint32_t periph;  // SYSCTL_PERIPH_* to clock first, 0 for the core's own space
    uint32_t addr;
    unsigned size;  // bytes
    bool write;
    const char* names;  // what the stop message must contain
};

class ModelBusFault : public ::testing::TestWithParam<BusFaultCase> {
protected:
    sim::Machine m;
    sim::Chip chip{m};
};

TEST_P(ModelBusFault, StopsTheCoreNamingTheRegister) {
    const BusFaultCase& c = GetParam();
    // Without its clock the peripheral would stop the core for that reason first, hiding the fault
    // under test.
    if (c.periph) SysCtlPeripheralEnable(c.periph);
    ASSERT_FALSE(m.stopped()) << m.stop_reason();
    switch (c.size) {
        // The reads are cast to void because both arms of the conditional must have the same type,
        // and the write returns nothing.
        case 1: c.write ? hw::write<uint8_t>(c.addr, 0) : (void)hw::read<uint8_t>(c.addr); break;
        case 2: c.write ? hw::write<uint16_t>(c.addr, 0) : (void)hw::read<uint16_t>(c.addr); break;
        default: c.write ? hw::write<uint32_t>(c.addr, 0) : (void)hw::read<uint32_t>(c.addr); break;
    }
    ASSERT_TRUE(m.stopped()) << c.label;
    EXPECT_NE(m.stop_reason().find(c.names), std::string::npos) << m.stop_reason();
}

INSTANTIATE_TEST_SUITE_P(
    EveryModel, ModelBusFault,
    ::testing::Values(
        BusFaultCase{"uart_read", SYSCTL_PERIPH_UART0, UART0_BASE + 0x0F0, 4, false, "UART0+0x0F0"},
        BusFaultCase{"uart_write", SYSCTL_PERIPH_UART0, UART0_BASE + 0x0F0, 4, true, "write of UART0+0x0F0"},
        BusFaultCase{"scs_read", 0, NVIC_BASE + 0xE00, 4, false, "SCS+0xE00"},
        BusFaultCase{"scs_write", 0, NVIC_BASE + 0xE00, 4, true, "write of SCS+0xE00"},
        BusFaultCase{"scs_byte_enable", 0, NVIC_EN0, 1, true, "8-bit write of SCS.EN0"},
        BusFaultCase{"gpio_read", SYSCTL_PERIPH_GPIOA, GPIO_PORTA_BASE + 0x600, 4, false, "GPIOA+0x600"},
        BusFaultCase{"gpio_byte_dir", SYSCTL_PERIPH_GPIOA, GPIO_PORTA_BASE + hw::gpio::DIR, 1, true,
                     "8-bit write of GPIOA.DIR"},
        BusFaultCase{"ssi_halfword", SYSCTL_PERIPH_SSI0, SSI0_BASE, 2, false, "16-bit read of SSI0"},
        BusFaultCase{"can_read", SYSCTL_PERIPH_CAN0, CAN0_BASE + 0x0FC, 4, false, "CAN0+0x0FC"},
        BusFaultCase{"can_byte", SYSCTL_PERIPH_CAN0, CAN0_BASE + hw::can::CTL, 1, false, "8-bit read of CAN0.CANCTL"},
        BusFaultCase{"sysctl_read", 0, SYSCTL_BASE + 0x0FC, 4, false, "SYSCTL+0x0FC"}),
    [](const ::testing::TestParamInfo<BusFaultCase>& i) { return std::string(i.param.label); });

}  // namespace

// A pending interrupt preempts a running handler only when its priority is
// higher (a smaller number); one of the same or a lower priority waits until
// the handler returns, and then they run highest first.
namespace {

// Handlers are plain functions without arguments, so they record their order in a global.
std::string g_order;
// The software trigger register takes an interrupt number, not a vector number.
void pend(uint32_t vector) { HWREG(NVIC_SW_TRIG) = irq_of_vector(vector); }
void handler_same() { g_order += "S"; }
void handler_lower() { g_order += "L"; }
void handler_higher() { g_order += "H"; }
// Pends the lower priority first and the higher last, so the expected order can't come from the
// order of pending. The closing bracket shows which handlers ran before this one finished.
void handler_running() {
    g_order += "(";
    pend(INT_UART6);
    pend(INT_UART5);
    pend(INT_UART7);
    (void)hw::read<uint32_t>(NVIC_EN0);  // an access: where the core takes interrupts
    g_order += ")";
}

TEST(NvicPreemption, OnlyAHigherPriorityPreemptsARunningHandler) {
    sim::Machine m;
    sim::Chip chip{m};
    m.boot([] {
        const struct {
            uint32_t vector;
            void (*handler)();
            uint8_t priority;
        } irqs[] = {
            {INT_UART4, handler_running, 0x40},
            {INT_UART5, handler_same, 0x40},
            {INT_UART6, handler_lower, 0x60},
            {INT_UART7, handler_higher, 0x20},
        };
        for (const auto& i : irqs) {
            IntRegister(i.vector, i.handler);
            IntPrioritySet(i.vector, i.priority);
            IntEnable(i.vector);
        }
        IntMasterEnable();
        pend(INT_UART4);
        // Each read gives the core a point at which to take interrupts. The loop never ends, so
        // run_for() returns when its time is up.
        for (;;) (void)hw::read<uint32_t>(NVIC_EN0);
    });
    m.run_for(sim::ms(1));
    EXPECT_FALSE(m.stopped()) << m.stop_reason();
    // UART7 at 0x20 preempts the running 0x40 handler, giving "(H)". UART5 at the same 0x40 has to
    // wait for the return, then runs before UART6 at 0x60, giving "SL".
    EXPECT_EQ(g_order, "(H)SL");
}

}  // namespace
