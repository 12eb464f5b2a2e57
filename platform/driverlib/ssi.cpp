#include "driverlib/ssi.h"

#include "hw/port.h"

using namespace hw::ssi;

void SSIConfigSetExpClk(uint32_t ui32Base, uint32_t ui32SSIClk, uint32_t ui32Protocol, uint32_t ui32Mode,
                        uint32_t ui32BitRate, uint32_t ui32DataWidth) {
    // Bit clock = SSIClk / (CPSDVSR x (1 + SCR)) with CPSDVSR even: take the
    // smallest divisor that does not exceed the requested rate.
    uint32_t want = ui32BitRate ? ui32SSIClk / ui32BitRate + (ui32SSIClk % ui32BitRate != 0) : UINT32_MAX;
    if (want < CPSDVSR_MIN) want = CPSDVSR_MIN;
    uint32_t cpsdvsr = CPSDVSR_MIN;
    uint32_t scr = 0;
    for (;;) {
        scr = (want - 1) / cpsdvsr;  // ceil(want / cpsdvsr) - 1
        if (scr <= SCR_MAX || cpsdvsr >= CPSDVSR_MAX) break;
        cpsdvsr += 2;
    }
    if (scr > SCR_MAX) scr = SCR_MAX;

    if (ui32DataWidth < 4) ui32DataWidth = 4;
    if (ui32DataWidth > 16) ui32DataWidth = 16;

    // MS may change only while the port is disabled: configure with SSE = 0.
    HWREG(ui32Base + CR1) = (ui32Mode == SSI_MODE_SLAVE) ? CR1_MS : 0u;
    HWREG(ui32Base + CPSR) = cpsdvsr;
    HWREG(ui32Base + CR0) = (scr << CR0_SCR_SHIFT) | (ui32Protocol & (CR0_FRF_MASK | CR0_SPO | CR0_SPH)) |
                            (ui32DataWidth - 1);
}

void SSIEnable(uint32_t ui32Base) { HWREG(ui32Base + CR1) |= CR1_SSE; }

void SSIDisable(uint32_t ui32Base) { HWREG(ui32Base + CR1) &= ~CR1_SSE; }

void SSIDataPut(uint32_t ui32Base, uint32_t ui32Data) {
    while (!(HWREG(ui32Base + SR) & SR_TNF)) {
    }
    HWREG(ui32Base + DR) = ui32Data;
}

int32_t SSIDataPutNonBlocking(uint32_t ui32Base, uint32_t ui32Data) {
    if (!(HWREG(ui32Base + SR) & SR_TNF)) return 0;
    HWREG(ui32Base + DR) = ui32Data;
    return 1;
}

void SSIDataGet(uint32_t ui32Base, uint32_t* pui32Data) {
    while (!(HWREG(ui32Base + SR) & SR_RNE)) {
    }
    *pui32Data = HWREG(ui32Base + DR);
}

int32_t SSIDataGetNonBlocking(uint32_t ui32Base, uint32_t* pui32Data) {
    if (!(HWREG(ui32Base + SR) & SR_RNE)) return 0;
    *pui32Data = HWREG(ui32Base + DR);
    return 1;
}

bool SSIBusy(uint32_t ui32Base) { return (HWREG(ui32Base + SR) & SR_BSY) != 0; }

// The TM4C123 SSI has no advanced, frame-hold or end-of-message features; the
// chip select is driven as a GPIO by the callers, so these change nothing.
void SSIAdvModeSet(uint32_t, uint32_t) {}
void SSIAdvFrameHoldEnable(uint32_t) {}
void SSIAdvFrameHoldDisable(uint32_t) {}
void SSIAdvDataPutFrameEnd(uint32_t ui32Base, uint32_t ui32Data) { SSIDataPut(ui32Base, ui32Data); }

void SSIIntEnable(uint32_t ui32Base, uint32_t ui32IntFlags) { HWREG(ui32Base + IM) |= ui32IntFlags & INT_MASK; }

void SSIIntDisable(uint32_t ui32Base, uint32_t ui32IntFlags) { HWREG(ui32Base + IM) &= ~(ui32IntFlags & INT_MASK); }

uint32_t SSIIntStatus(uint32_t ui32Base, bool bMasked) { return HWREG(ui32Base + (bMasked ? MIS : RIS)); }

void SSIIntClear(uint32_t ui32Base, uint32_t ui32IntFlags) {
    HWREG(ui32Base + ICR) = ui32IntFlags & (INT_ROR | INT_RT);
}
