// UART operations.
#pragma once
#include <cstdint>

#include "hw/port.h"
#include "hw/regs_uart.h"

// Frame format for UARTConfigSetExpClk: the LCRH fields.
inline constexpr uint32_t UART_CONFIG_WLEN_8 = hw::uart::LCRH_WLEN_8;
inline constexpr uint32_t UART_CONFIG_WLEN_7 = hw::uart::LCRH_WLEN_7;
inline constexpr uint32_t UART_CONFIG_WLEN_6 = hw::uart::LCRH_WLEN_6;
inline constexpr uint32_t UART_CONFIG_WLEN_5 = hw::uart::LCRH_WLEN_5;
inline constexpr uint32_t UART_CONFIG_STOP_ONE = 0;
inline constexpr uint32_t UART_CONFIG_STOP_TWO = hw::uart::LCRH_STP2;
inline constexpr uint32_t UART_CONFIG_PAR_NONE = 0;
inline constexpr uint32_t UART_CONFIG_PAR_EVEN = hw::uart::LCRH_PEN | hw::uart::LCRH_EPS;
inline constexpr uint32_t UART_CONFIG_PAR_ODD = hw::uart::LCRH_PEN;
inline constexpr uint32_t UART_CONFIG_PAR_ONE = hw::uart::LCRH_PEN | hw::uart::LCRH_SPS;
inline constexpr uint32_t UART_CONFIG_PAR_ZERO = hw::uart::LCRH_PEN | hw::uart::LCRH_EPS | hw::uart::LCRH_SPS;
inline constexpr uint32_t UART_CONFIG_MASK = hw::uart::LCRH_WLEN_MASK | hw::uart::LCRH_STP2 | hw::uart::LCRH_PEN |
                                             hw::uart::LCRH_EPS | hw::uart::LCRH_SPS;

// FIFO interrupt levels for UARTFIFOLevelSet (the IFLS fields). The transmit
// interrupt comes when the transmit FIFO drains to the level; the receive
// interrupt when the receive FIFO fills to it.
inline constexpr uint32_t UART_FIFO_TX1_8 = 0u << hw::uart::IFLS_TX_SHIFT;
inline constexpr uint32_t UART_FIFO_TX2_8 = 1u << hw::uart::IFLS_TX_SHIFT;
inline constexpr uint32_t UART_FIFO_TX4_8 = 2u << hw::uart::IFLS_TX_SHIFT;
inline constexpr uint32_t UART_FIFO_TX6_8 = 3u << hw::uart::IFLS_TX_SHIFT;
inline constexpr uint32_t UART_FIFO_TX7_8 = 4u << hw::uart::IFLS_TX_SHIFT;
inline constexpr uint32_t UART_FIFO_RX1_8 = 0u << hw::uart::IFLS_RX_SHIFT;
inline constexpr uint32_t UART_FIFO_RX2_8 = 1u << hw::uart::IFLS_RX_SHIFT;
inline constexpr uint32_t UART_FIFO_RX4_8 = 2u << hw::uart::IFLS_RX_SHIFT;
inline constexpr uint32_t UART_FIFO_RX6_8 = 3u << hw::uart::IFLS_RX_SHIFT;
inline constexpr uint32_t UART_FIFO_RX7_8 = 4u << hw::uart::IFLS_RX_SHIFT;

// Transmit interrupt source for UARTTxIntModeSet.
inline constexpr uint32_t UART_TXINT_MODE_FIFO = 0;
inline constexpr uint32_t UART_TXINT_MODE_EOT = hw::uart::CTL_EOT;

// Interrupt sources (IM / RIS / MIS / ICR bits).
inline constexpr uint32_t UART_INT_9BIT = hw::uart::INT_9BIT;
inline constexpr uint32_t UART_INT_OE = hw::uart::INT_OE;
inline constexpr uint32_t UART_INT_BE = hw::uart::INT_BE;
inline constexpr uint32_t UART_INT_PE = hw::uart::INT_PE;
inline constexpr uint32_t UART_INT_FE = hw::uart::INT_FE;
inline constexpr uint32_t UART_INT_RT = hw::uart::INT_RT;
inline constexpr uint32_t UART_INT_TX = hw::uart::INT_TX;
inline constexpr uint32_t UART_INT_RX = hw::uart::INT_RX;
inline constexpr uint32_t UART_INT_CTS = hw::uart::INT_CTS;

// Stops the port (after the character in progress), sets the divisors for
// ui32Baud from the UART clock ui32UARTClk (x8 sampling when x16 cannot reach
// the rate), then the frame format, and enables the port with its FIFOs, its
// transmitter and its receiver. A rate outside the divisor range is clamped
// to the nearest one the divisors can give.
void UARTConfigSetExpClk(uint32_t ui32Base, uint32_t ui32UARTClk, uint32_t ui32Baud, uint32_t ui32Config);
// Reads back the rate the divisors give and the frame format.
void UARTConfigGetExpClk(uint32_t ui32Base, uint32_t ui32UARTClk, uint32_t* pui32Baud, uint32_t* pui32Config);
void UARTEnable(uint32_t ui32Base);
// Waits for the transmitter to go idle, then turns the FIFOs and the port off.
void UARTDisable(uint32_t ui32Base);
void UARTFIFOEnable(uint32_t ui32Base);
void UARTFIFODisable(uint32_t ui32Base);
void UARTFIFOLevelSet(uint32_t ui32Base, uint32_t ui32TxLevel, uint32_t ui32RxLevel);
void UARTTxIntModeSet(uint32_t ui32Base, uint32_t ui32Mode);
uint32_t UARTTxIntModeGet(uint32_t ui32Base);

void UARTIntEnable(uint32_t ui32Base, uint32_t ui32IntFlags);
void UARTIntDisable(uint32_t ui32Base, uint32_t ui32IntFlags);
// The masked (MIS) or raw (RIS) interrupt status.
uint32_t UARTIntStatus(uint32_t ui32Base, bool bMasked);
void UARTIntClear(uint32_t ui32Base, uint32_t ui32IntFlags);
// Installs the handler in the RAM vector table and enables the port's line in the NVIC.
void UARTIntRegister(uint32_t ui32Base, void (*pfnHandler)(void));
void UARTIntUnregister(uint32_t ui32Base);

inline bool UARTCharsAvail(uint32_t ui32Base) { return (HWREG(ui32Base + hw::uart::FR) & hw::uart::FR_RXFE) == 0; }
inline bool UARTSpaceAvail(uint32_t ui32Base) { return (HWREG(ui32Base + hw::uart::FR) & hw::uart::FR_TXFF) == 0; }
// Queues one byte if the transmit FIFO has room; returns false if it had none.
bool UARTCharPutNonBlocking(uint32_t ui32Base, unsigned char ucData);
// Waits for room in the transmit FIFO, then queues one byte.
void UARTCharPut(uint32_t ui32Base, unsigned char ucData);
// Returns the next received character (with its error bits 8-11), or -1 when none.
int32_t UARTCharGetNonBlocking(uint32_t ui32Base);
// Waits for a received character and returns it.
int32_t UARTCharGet(uint32_t ui32Base);
// True while the transmitter is shifting or the transmit FIFO holds data.
inline bool UARTBusy(uint32_t ui32Base) { return (HWREG(ui32Base + hw::uart::FR) & hw::uart::FR_BUSY) != 0; }
