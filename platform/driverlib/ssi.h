// Synchronous serial interface (SSI) operations.
#pragma once
#include <cstdint>

#include "hw/regs_ssi.h"

// Frame formats: the CR0 bits of the format and clock phase/polarity.
inline constexpr uint32_t SSI_FRF_MOTO_MODE_0 = 0;                                    // SPO 0, SPH 0
inline constexpr uint32_t SSI_FRF_MOTO_MODE_1 = hw::ssi::CR0_SPH;                     // SPO 0, SPH 1
inline constexpr uint32_t SSI_FRF_MOTO_MODE_2 = hw::ssi::CR0_SPO;                     // SPO 1, SPH 0
inline constexpr uint32_t SSI_FRF_MOTO_MODE_3 = hw::ssi::CR0_SPO | hw::ssi::CR0_SPH;  // SPO 1, SPH 1
inline constexpr uint32_t SSI_FRF_TI = hw::ssi::CR0_FRF_TI;
inline constexpr uint32_t SSI_FRF_NMW = hw::ssi::CR0_FRF_NMW;

inline constexpr uint32_t SSI_MODE_MASTER = 0;
inline constexpr uint32_t SSI_MODE_SLAVE = 1;

// Advanced-mode selectors. The TM4C123 SSI has no advanced modes: the calls
// that take them change nothing on this chip.
inline constexpr uint32_t SSI_ADV_MODE_LEGACY = 0x000;
inline constexpr uint32_t SSI_ADV_MODE_WRITE = 0x0C0;
inline constexpr uint32_t SSI_ADV_MODE_READ_WRITE = 0x1C0;

// Configures format, master/slave, bit rate (at most ui32BitRate) and frame
// width (4..16 bits). Leaves the port disabled.
void SSIConfigSetExpClk(uint32_t ui32Base, uint32_t ui32SSIClk, uint32_t ui32Protocol, uint32_t ui32Mode,
                        uint32_t ui32BitRate, uint32_t ui32DataWidth);
void SSIEnable(uint32_t ui32Base);
void SSIDisable(uint32_t ui32Base);
// Waits for room in the transmit FIFO, then queues one frame.
void SSIDataPut(uint32_t ui32Base, uint32_t ui32Data);
// Queues one frame if there is room; returns 1 if queued, 0 if the FIFO is full.
int32_t SSIDataPutNonBlocking(uint32_t ui32Base, uint32_t ui32Data);
// Waits for one received frame and stores it.
void SSIDataGet(uint32_t ui32Base, uint32_t* pui32Data);
// Stores a received frame and returns 1, or returns 0 when the receive FIFO is empty.
int32_t SSIDataGetNonBlocking(uint32_t ui32Base, uint32_t* pui32Data);
// True while frames remain to be shifted (a frame in progress or the transmit FIFO not empty).
bool SSIBusy(uint32_t ui32Base);

void SSIAdvModeSet(uint32_t ui32Base, uint32_t ui32Mode);
void SSIAdvFrameHoldEnable(uint32_t ui32Base);
void SSIAdvFrameHoldDisable(uint32_t ui32Base);
// Queues one frame as SSIDataPut does (no end-of-message marker on this chip).
void SSIAdvDataPutFrameEnd(uint32_t ui32Base, uint32_t ui32Data);

// Interrupt causes.
inline constexpr uint32_t SSI_RXOR = hw::ssi::INT_ROR;  // receive overrun
inline constexpr uint32_t SSI_RXTO = hw::ssi::INT_RT;   // receive time-out
inline constexpr uint32_t SSI_RXFF = hw::ssi::INT_RX;   // receive FIFO half full or more
inline constexpr uint32_t SSI_TXFF = hw::ssi::INT_TX;   // transmit FIFO half empty or less

void SSIIntEnable(uint32_t ui32Base, uint32_t ui32IntFlags);
void SSIIntDisable(uint32_t ui32Base, uint32_t ui32IntFlags);
uint32_t SSIIntStatus(uint32_t ui32Base, bool bMasked);
void SSIIntClear(uint32_t ui32Base, uint32_t ui32IntFlags);  // SSI_RXOR, SSI_RXTO
