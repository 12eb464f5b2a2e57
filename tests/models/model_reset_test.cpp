// A reset returns a model to exactly the state of a freshly built one: each
// row drives a model's registers away from their reset values (events pending,
// flags latched), resets it, and compares its whole state with a new model's.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>

#include "driverlib/sysctl.h"
#include "hw/memmap.h"
#include "hw/port.h"
#include "hw/regs_core.h"
#include "hw/regs_eeprom.h"
#include "sim/chip.h"
#include "sim/eeprom.h"
#include "sim/scs.h"

namespace {

struct ResetCase {
    const char* label;
    // Moves the model away from its reset state.
    std::function<void(sim::Machine&, sim::Chip&)> dirty;
    std::function<sim::Peripheral&(sim::Machine&, sim::Chip&)> model;
    // Compares the model's whole state with a freshly built one's.
    std::function<::testing::AssertionResult(sim::Machine&, sim::Chip&)> matches_fresh;
};

void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.label; }

template <class State>
::testing::AssertionResult same(const State& reset, const State& fresh) {
    if (reset == fresh) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the reset model differs from a fresh one";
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
    HWREG(STCTRL) = STCTRL_ENABLE;  // running, an event pending
}

::testing::AssertionResult scs_matches_fresh(sim::Machine& m, sim::Chip&) {
    sim::Scs fresh{m};
    // A line is the output of a model, which a reset of the NVIC does not lower.
    fresh.set_line(irq_of_vector(INT_SSI0), true);
    return same(m.scs().state(), fresh.state());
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
    sim::Eeprom fresh{m};
    sim::Eeprom::State reset = chip.eeprom->state();
    reset.done_event = fresh.state().done_event;  // the scheduler's id of the same start-up scan
    return same(reset, fresh.state());
}

class ModelReset : public ::testing::TestWithParam<ResetCase> {
protected:
    sim::Machine& m = sim::Machine::instance();
    sim::Chip chip{m};
};

TEST_P(ModelReset, EqualsAFreshModel) {
    const ResetCase& c = GetParam();
    c.dirty(m, chip);
    ASSERT_FALSE(m.stopped()) << m.stop_reason();
    ASSERT_FALSE(c.matches_fresh(m, chip)) << "dirtying left the model as it was";
    c.model(m, chip).reset();
    EXPECT_TRUE(c.matches_fresh(m, chip));
}

INSTANTIATE_TEST_SUITE_P(
    EveryModel, ModelReset,
    ::testing::Values(
        ResetCase{"scs", dirty_scs, [](sim::Machine& m, sim::Chip&) -> sim::Peripheral& { return m.scs(); },
                  scs_matches_fresh},
        ResetCase{"eeprom", dirty_eeprom,
                  [](sim::Machine&, sim::Chip& chip) -> sim::Peripheral& { return *chip.eeprom; },
                  eeprom_matches_fresh}),
    [](const ::testing::TestParamInfo<ResetCase>& i) { return std::string(i.param.label); });

}  // namespace
