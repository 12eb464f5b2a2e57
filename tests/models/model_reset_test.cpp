// A reset returns a model to exactly the state of a freshly built one: each
// row drives a model's registers away from their reset values (events pending,
// flags latched, its interrupt line high), resets it, and compares its whole
// state with that of the same model built new on a machine of its own.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>

#include "driverlib/sysctl.h"
#include "hw/memmap.h"
#include "hw/port.h"
#include "hw/regs_can.h"
#include "hw/regs_core.h"
#include "hw/regs_eeprom.h"
#include "hw/regs_gpio.h"
#include "hw/regs_ssi.h"
#include "hw/regs_sysctl.h"
#include "hw/regs_uart.h"
#include "hw/regs_usb.h"
#include "sim/can.h"
#include "sim/chip.h"
#include "sim/eeprom.h"
#include "sim/gpio.h"
#include "sim/scs.h"
#include "sim/ssi.h"
#include "sim/sysctl.h"
#include "sim/uart.h"
#include "sim/usb.h"

namespace {

struct ResetCase {
    const char* label;
    // Moves the model away from its reset state.
    std::function<void(sim::Machine&, sim::Chip&)> dirty;
    std::function<sim::Peripheral&(sim::Machine&, sim::Chip&)> model;
    // Compares the model's whole state with a freshly built one's.
    std::function<::testing::AssertionResult(sim::Machine&, sim::Chip&)> matches_fresh;
    uint32_t vector = 0;  // the interrupt the dirtying raises, 0 for none
};

void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.label; }

template <class State>
::testing::AssertionResult same(const State& reset, const State& fresh) {
    if (reset == fresh) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the reset model differs from a fresh one";
}

// The fresh model lives on a machine of its own, at the same virtual time, so
// that building it touches nothing of the model under test (its NVIC line).
template <class Model, class... Args>
::testing::AssertionResult matches_fresh(sim::Machine& m, const Model& model, Args... args) {
    sim::Machine other;
    other.advance_idle(m.now());
    const Model fresh{other, args...};
    return same(model.state(), fresh.state());
}

void wait_eeprom_idle(sim::Machine& m) {
    while (HWREG(EEPROM_BASE + hw::eeprom::EEDONE) & hw::eeprom::EEDONE_WORKING) m.advance_idle(sim::us(10));
}

void dirty_scs(sim::Machine& m, sim::Chip&) {
    using namespace hw::core;
    const unsigned uart0 = irq_of_vector(INT_UART0), can0 = irq_of_vector(INT_CAN0);
    HWREG(NVIC_EN0) = ~0u;
    HWREG(NVIC_EN0 + 4) = 1u << (can0 % 32);
    HWREGB(NVIC_PRI0 + uart0) = 0x60;
    HWREG(NVIC_PRI0 + 4 * 10) = 0xA0C0E020;
    HWREG(NVIC_SW_TRIG) = can0;
    HWREG(NVIC_VTABLE) = 0x20000400;
    HWREG(NVIC_APINT) = APINT_VECTKEY | (5u << 8);
    HWREG(NVIC_SYS_CTRL) = 0x2;
    HWREG(NVIC_CFG_CTRL) = 0;
    HWREG(NVIC_SYS_PRI3) = 0xE0000000;
    HWREGB(NVIC_SYS_PRI1 + 1) = 0x20;
    HWREG(NVIC_SYS_HND_CTRL) = 0x70000;
    HWREG(NVIC_CPAC) = CPAC_CP10_CP11_FULL;
    HWREG(STRELOAD) = 999;
    HWREG(STCTRL) = STCTRL_ENABLE | STCTRL_INTEN;
    m.advance_idle(sim::us(600));  // wraps: COUNT latched, SysTick pending
    m.scs().enter(vector_of_irq(uart0));
    m.scs().enter(FAULT_SYSTICK);
    m.scs().set_line(irq_of_vector(INT_USB0), true);
    m.scs().set_line(irq_of_vector(INT_USB0), false);
    m.scs().set_line(irq_of_vector(INT_SSI0), true);  // still high at the reset
    HWREG(STCTRL) = STCTRL_ENABLE;                    // running, an event pending
}

::testing::AssertionResult scs_matches_fresh(sim::Machine& m, sim::Chip&) {
    sim::Machine other;
    // A line is the output of a model, which a reset of the NVIC does not lower.
    other.scs().set_line(irq_of_vector(INT_SSI0), true);
    return same(m.scs().state(), other.scs().state());
}

void dirty_eeprom(sim::Machine& m, sim::Chip& chip) {
    using namespace hw::eeprom;
    SysCtlPeripheralEnable(SYSCTL_PERIPH_EEPROM0);
    wait_eeprom_idle(m);
    const auto set = [](uint32_t off, uint32_t v) { HWREG(EEPROM_BASE + off) = v; };
    set(EEDBGME, EEDBGME_KEY | EEDBGME_ME);
    wait_eeprom_idle(m);
    set(EEBLOCK, 3);
    set(EEPROT, EEPROT_PROT_RO);
    set(EERDWR, 0);  // refused: NOPERM
    set(EEBLOCK, 4);
    set(EEOFFSET, 7);
    set(EEPASS1, 0x1234);
    set(EEINT, EEINT_INT);
    set(EEHIDE, 1u << 6);
    set(EERDWRINC, 0);
    wait_eeprom_idle(m);
    set(EERDWR, ERASED_WORD);  // bits back to 1: erase and copy
    set(EEOFFSET, 1);          // dropped while busy: WRBUSY
    chip.eeprom->cut_power_during_write(true, true);
}

::testing::AssertionResult eeprom_matches_fresh(sim::Machine& m, sim::Chip& chip) {
    sim::Machine other;
    other.advance_idle(m.now());
    const sim::Eeprom fresh{other};
    sim::Eeprom::State reset = chip.eeprom->state();
    reset.done_event = fresh.state().done_event;  // the scheduler's id of the same start-up scan
    return same(reset, fresh.state());
}

void dirty_gpio(sim::Machine&, sim::Chip& chip) {
    using namespace hw::gpio;
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOB);
    const auto set = [](uint32_t off, uint32_t v) { HWREG(GPIO_PORTB_BASE + off) = v; };
    set(LOCK, LOCK_KEY);
    set(CR, 0x7F);
    set(DIR, 0xF0);
    set(DATA_ALL, 0xA0);
    set(AFSEL, 0x0C);
    set(PCTL, 0x3300);
    set(DEN, 0xFF);
    set(PUR, 0x01);
    set(PDR, 0x02);
    set(ODR, 0x80);
    set(DR8R, 0x10);
    set(SLR, 0x10);
    set(AMSEL, 0x02);
    set(IBE, 0x02);
    set(IEV, 0x01);
    set(IM, 0x01);
    chip.port('B').drive(0, false);
    chip.port('B').drive(0, true);  // rising edge on PB0: RIS, the line high
}

void dirty_uart(sim::Machine& m, sim::Chip&) {
    using namespace hw::uart;
    SysCtlPeripheralEnable(SYSCTL_PERIPH_UART1);
    const auto set = [](uint32_t off, uint32_t v) { HWREG(UART1_BASE + off) = v; };
    set(IBRD, 8);
    set(FBRD, 44);
    set(LCRH, LCRH_WLEN_8 | LCRH_FEN);
    set(IFLS, 0x09);
    set(ILPR, 3);
    set(DMACTL, 1);
    set(IM, INT_RX | INT_RT | INT_OE);
    set(CTL, CTL_UARTEN | CTL_TXE | CTL_RXE | CTL_LBE);
    for (uint8_t b : {'a', 'b', 'c'}) set(DR, b);
    m.advance_idle(sim::ms(1));  // looped back, then the receive timeout: RT
    set(DR, 'd');
    set(DR, 'e');  // 'd' on the wire, 'e' waiting
}

void dirty_ssi(sim::Machine& m, sim::Chip&) {
    using namespace hw::ssi;
    SysCtlPeripheralEnable(SYSCTL_PERIPH_SSI0);
    const auto set = [](uint32_t off, uint32_t v) { HWREG(SSI0_BASE + off) = v; };
    set(CR0, 0x0107);  // 8-bit frames, SCR 1
    set(CPSR, 8);
    set(IM, INT_TX | INT_RX | INT_RT);
    set(DMACTL, DMACTL_TXDMAE);
    set(CR1, CR1_LBM | CR1_SSE);
    for (uint32_t f = 0; f < 6; ++f) set(DR, 0x40 + f);
    m.advance_idle(sim::us(60));  // looped back: TX FIFO empty (TX), RX FIFO half full (RX)
    set(DR, 0x50);
    set(DR, 0x51);  // one in the shift register, one waiting
}

void dirty_can(sim::Machine& m, sim::Chip& chip) {
    using namespace hw::can;
    SysCtlPeripheralEnable(SYSCTL_PERIPH_CAN0);
    const auto set = [](uint32_t off, uint32_t v) { HWREG(CAN0_BASE + off) = v; };
    set(CTL, CTL_INIT | CTL_CCE | CTL_IE | CTL_SIE | CTL_EIE | CTL_TEST);
    set(BIT, 0x1C01);
    set(BRPE, 1);
    set(TST, TST_LBACK);
    set(IF1ARB2, ARB2_MSGVAL | ARB2_DIR | (0x123u << ARB2_STD_SHIFT));
    set(IF1MCTL, MCTL_TXRQST | MCTL_TXIE | MCTL_EOB | 2);
    set(IF1DA1, 0xBEEF);
    set(IF1CMSK, CMSK_ALL);
    set(IF1CRQ, 1);
    set(IF2CMSK, CMSK_WRNRD | CMSK_ARB);
    set(IF2ARB2, 0x55);
    set(IF2CRQ, 9);  // BUSY for a while
    m.advance_idle(sim::us(1));
    set(CTL, CTL_IE | CTL_SIE | CTL_EIE | CTL_TEST);  // joins the bus after 11 bits
    m.advance_idle(sim::ms(2));
    sim::CanController& c = *chip.can[0];
    ASSERT_NE(c.tx_pending(), nullptr);
    c.tx_started();
    c.tx_done(LEC_ACK);  // nobody acknowledged: TEC up, LEC 3, a status interrupt
    c.tx_started();      // the retry on the bus
}

void dirty_usb(sim::Machine&, sim::Chip&) {
    using namespace hw::usb;
    SysCtlPeripheralEnable(SYSCTL_PERIPH_USB0);
    HWREGB(USB0_BASE + FADDR) = 5;
    HWREGH(USB0_BASE + TXIE) = 0x03;
    HWREGH(USB0_BASE + RXIE) = 0x04;
    HWREGB(USB0_BASE + IE) = 0x07;
    HWREGB(USB0_BASE + EPIDX) = 1;
    HWREGB(USB0_BASE + TXFIFOSZ) = 3;
    HWREGH(USB0_BASE + TXFIFOADD) = 8;
    HWREGH(USB0_BASE + txmaxp(1)) = 64;
    HWREGH(USB0_BASE + rxmaxp(2)) = 64;
    HWREGB(USB0_BASE + CONTIM) = 0x11;
    HWREG(USB0_BASE + GPCS) = GPCS_DEVMODOTG | GPCS_DEVMOD;
    HWREG(USB0_BASE + DRIM) = 1;
    HWREG(USB0_BASE + EPC) = 0x10;
    HWREG(USB0_BASE + DMASEL) = 0x21;
}

void dirty_sysctl(sim::Machine& m, sim::Chip&) {
    using namespace hw::sysctl;
    SysCtlClockSet(SYSCTL_SYSDIV_2_5 | SYSCTL_USE_PLL | SYSCTL_OSC_MAIN | SYSCTL_XTAL_16MHZ);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOE);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_UART7);
    HWREG(SYSCTL_BASE + SR_BLOCK + CLASS_GPIO) = 1u << 4;
    HWREG(SYSCTL_BASE + IMC) = RIS_PLLLRIS;
    HWREG(SYSCTL_BASE + MOSCCTL) = 1;
    HWREG(SYSCTL_BASE + GPIOHBCTL) = 0x3F;
    HWREG(SYSCTL_BASE + RCC2) = HWREG(SYSCTL_BASE + RCC2) & ~RCC2_USBPWRDN;  // USB PLL locking
    m.advance_idle(sim::us(50));
}

sim::Peripheral& scs(sim::Machine& m, sim::Chip&) { return m.scs(); }
sim::Peripheral& eeprom(sim::Machine&, sim::Chip& c) { return *c.eeprom; }
sim::Peripheral& gpiob(sim::Machine&, sim::Chip& c) { return c.port('B'); }
sim::Peripheral& uart1(sim::Machine&, sim::Chip& c) { return *c.uart[1]; }
sim::Peripheral& ssi0(sim::Machine&, sim::Chip& c) { return *c.ssi[0]; }
sim::Peripheral& can0(sim::Machine&, sim::Chip& c) { return *c.can[0]; }
sim::Peripheral& usb(sim::Machine&, sim::Chip& c) { return *c.usb; }
sim::Peripheral& sysctl(sim::Machine&, sim::Chip& c) { return *c.sysctl; }

class ModelReset : public ::testing::TestWithParam<ResetCase> {
protected:
    sim::Machine m;
    sim::Chip chip{m};
};

TEST_P(ModelReset, EqualsAFreshModel) {
    const ResetCase& c = GetParam();
    c.dirty(m, chip);
    ASSERT_FALSE(m.stopped()) << m.stop_reason();
    ASSERT_FALSE(c.matches_fresh(m, chip)) << "dirtying left the model as it was";
    const unsigned irq = c.vector ? irq_of_vector(c.vector) : 0;
    if (c.vector) {
        ASSERT_TRUE(m.scs().state().line[irq]) << "the dirtying raises the interrupt";
    }
    c.model(m, chip).reset();
    EXPECT_TRUE(c.matches_fresh(m, chip));
    if (c.vector) {
        EXPECT_FALSE(m.scs().state().line[irq]) << "the reset lowers the interrupt line";
    }
}

INSTANTIATE_TEST_SUITE_P(
    EveryModel, ModelReset,
    ::testing::Values(
        ResetCase{"scs", dirty_scs, scs, scs_matches_fresh},
        ResetCase{"eeprom", dirty_eeprom, eeprom, eeprom_matches_fresh},
        ResetCase{"gpio", dirty_gpio, gpiob,
                  [](sim::Machine& m, sim::Chip& c) { return matches_fresh(m, c.port('B'), 1u); }, INT_GPIOB},
        ResetCase{"uart", dirty_uart, uart1,
                  [](sim::Machine& m, sim::Chip& c) { return matches_fresh(m, *c.uart[1], 1u); }, INT_UART1},
        ResetCase{"ssi", dirty_ssi, ssi0, [](sim::Machine& m, sim::Chip& c) { return matches_fresh(m, *c.ssi[0], 0u); },
                  INT_SSI0},
        ResetCase{"can", dirty_can, can0, [](sim::Machine& m, sim::Chip& c) { return matches_fresh(m, *c.can[0], 0u); },
                  INT_CAN0},
        ResetCase{"usb", dirty_usb, usb, [](sim::Machine& m, sim::Chip& c) { return matches_fresh(m, *c.usb); }},
        ResetCase{"sysctl", dirty_sysctl, sysctl,
                  [](sim::Machine& m, sim::Chip& c) { return matches_fresh(m, *c.sysctl); }}),
    [](const ::testing::TestParamInfo<ResetCase>& i) { return std::string(i.param.label); });

}  // namespace
