#include "driverlib/systick.h"

#include "driverlib/interrupt.h"
#include "hw/port.h"
#include "hw/regs_core.h"

using namespace hw::core;

// The counter starts from its current value, unknown after reset: writing
// STCURRENT clears it (and COUNT) so the first period is a whole one.
void SysTickEnable(void) {
    HWREG(STCURRENT) = 0;
    HWREG(STCTRL) |= STCTRL_CLK_SRC | STCTRL_ENABLE;
}
void SysTickDisable(void) { HWREG(STCTRL) &= ~STCTRL_ENABLE; }
void SysTickIntEnable(void) { HWREG(STCTRL) |= STCTRL_INTEN; }
void SysTickIntDisable(void) { HWREG(STCTRL) &= ~STCTRL_INTEN; }

void SysTickIntRegister(void (*handler)(void)) {
    IntRegister(FAULT_SYSTICK, handler);
    SysTickIntEnable();
}

void SysTickIntUnregister(void) {
    SysTickIntDisable();
    IntUnregister(FAULT_SYSTICK);
}

void SysTickPeriodSet(uint32_t period) {
    if (period == 0 || period > STRELOAD_MAX + 1) return;
    HWREG(STRELOAD) = period - 1;
}

uint32_t SysTickPeriodGet(void) { return HWREG(STRELOAD) + 1; }
uint32_t SysTickValueGet(void) { return HWREG(STCURRENT); }
