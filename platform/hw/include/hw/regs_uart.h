// UART registers (offsets from a port base) and fields, PL011-derived.
#pragma once
#include <cstdint>

#include "hw/memmap.h"

namespace hw::uart {
inline constexpr uint32_t DR = 0x000;
inline constexpr uint32_t RSR = 0x004;  // read: receive status
inline constexpr uint32_t ECR = 0x004;  // write: any value clears the receive status
inline constexpr uint32_t FR = 0x018;
inline constexpr uint32_t ILPR = 0x020;
inline constexpr uint32_t IBRD = 0x024;
inline constexpr uint32_t FBRD = 0x028;
inline constexpr uint32_t LCRH = 0x02C;
inline constexpr uint32_t CTL = 0x030;
inline constexpr uint32_t IFLS = 0x034;
inline constexpr uint32_t IM = 0x038;
inline constexpr uint32_t RIS = 0x03C;
inline constexpr uint32_t MIS = 0x040;
inline constexpr uint32_t ICR = 0x044;
inline constexpr uint32_t DMACTL = 0x048;
inline constexpr uint32_t PP = 0xFC0;  // peripheral properties (read only)
inline constexpr uint32_t CC = 0xFC8;

// DR (read): the error flags of the received character travel with it.
inline constexpr uint32_t DR_DATA_MASK = 0xFFu;
inline constexpr uint32_t DR_FE = 1u << 8;
inline constexpr uint32_t DR_PE = 1u << 9;
inline constexpr uint32_t DR_BE = 1u << 10;
inline constexpr uint32_t DR_OE = 1u << 11;
// RSR: the same four flags at bits 0-3.
inline constexpr uint32_t RSR_FE = 1u << 0;
inline constexpr uint32_t RSR_PE = 1u << 1;
inline constexpr uint32_t RSR_BE = 1u << 2;
inline constexpr uint32_t RSR_OE = 1u << 3;

// FR
inline constexpr uint32_t FR_CTS = 1u << 0;
inline constexpr uint32_t FR_BUSY = 1u << 3;
inline constexpr uint32_t FR_RXFE = 1u << 4;
inline constexpr uint32_t FR_TXFF = 1u << 5;
inline constexpr uint32_t FR_RXFF = 1u << 6;
inline constexpr uint32_t FR_TXFE = 1u << 7;
inline constexpr uint32_t FR_RESET = FR_RXFE | FR_TXFE;

// IBRD / FBRD
inline constexpr uint32_t IBRD_MASK = 0xFFFFu;
inline constexpr uint32_t FBRD_MASK = 0x3Fu;

// LCRH: writing it loads IBRD, FBRD and LCRH together.
inline constexpr uint32_t LCRH_BRK = 1u << 0;
inline constexpr uint32_t LCRH_PEN = 1u << 1;
inline constexpr uint32_t LCRH_EPS = 1u << 2;
inline constexpr uint32_t LCRH_STP2 = 1u << 3;
inline constexpr uint32_t LCRH_FEN = 1u << 4;
inline constexpr uint32_t LCRH_WLEN_SHIFT = 5;
inline constexpr uint32_t LCRH_WLEN_MASK = 3u << 5;  // 0 = 5 ... 3 = 8 data bits
inline constexpr uint32_t LCRH_WLEN_5 = 0u << 5;
inline constexpr uint32_t LCRH_WLEN_6 = 1u << 5;
inline constexpr uint32_t LCRH_WLEN_7 = 2u << 5;
inline constexpr uint32_t LCRH_WLEN_8 = 3u << 5;
inline constexpr uint32_t LCRH_SPS = 1u << 7;

// CTL
inline constexpr uint32_t CTL_UARTEN = 1u << 0;
inline constexpr uint32_t CTL_SIREN = 1u << 1;
inline constexpr uint32_t CTL_SIRLP = 1u << 2;
inline constexpr uint32_t CTL_SMART = 1u << 3;
inline constexpr uint32_t CTL_EOT = 1u << 4;
inline constexpr uint32_t CTL_HSE = 1u << 5;
inline constexpr uint32_t CTL_LBE = 1u << 7;
inline constexpr uint32_t CTL_TXE = 1u << 8;
inline constexpr uint32_t CTL_RXE = 1u << 9;
inline constexpr uint32_t CTL_RTS = 1u << 11;
inline constexpr uint32_t CTL_RTSEN = 1u << 14;
inline constexpr uint32_t CTL_CTSEN = 1u << 15;
inline constexpr uint32_t CTL_RESET = CTL_TXE | CTL_RXE;

// IFLS: codes 0-4 = 1/8, 1/4, 1/2, 3/4, 7/8 of the 16 entries.
inline constexpr uint32_t IFLS_TX_SHIFT = 0;
inline constexpr uint32_t IFLS_TX_MASK = 7u << 0;
inline constexpr uint32_t IFLS_RX_SHIFT = 3;
inline constexpr uint32_t IFLS_RX_MASK = 7u << 3;
inline constexpr uint32_t IFLS_RESET = 0x12;

// IM / RIS / MIS / ICR
inline constexpr uint32_t INT_CTS = 1u << 1;
inline constexpr uint32_t INT_RX = 1u << 4;
inline constexpr uint32_t INT_TX = 1u << 5;
inline constexpr uint32_t INT_RT = 1u << 6;
inline constexpr uint32_t INT_FE = 1u << 7;
inline constexpr uint32_t INT_PE = 1u << 8;
inline constexpr uint32_t INT_BE = 1u << 9;
inline constexpr uint32_t INT_OE = 1u << 10;
inline constexpr uint32_t INT_9BIT = 1u << 12;
inline constexpr uint32_t INT_ALL = INT_CTS | INT_RX | INT_TX | INT_RT | INT_FE | INT_PE | INT_BE | INT_OE | INT_9BIT;

// PP: smart card and 9-bit mode are supported
inline constexpr uint32_t PP_SC = 1u << 0;
inline constexpr uint32_t PP_NB = 1u << 1;

// CC
inline constexpr uint32_t CC_SYSCLK = 0x0;
inline constexpr uint32_t CC_PIOSC = 0x5;
inline constexpr uint32_t PIOSC_HZ = 16'000'000u;

inline constexpr unsigned FIFO_DEPTH = 16;
// Fill level (entries) of an IFLS code; codes 5-7 are reserved and read as 7/8.
constexpr unsigned fifo_level(uint32_t code) {
    constexpr unsigned kLevel[5] = {2, 4, 8, 12, 14};
    return code < 5 ? kLevel[code] : 14;
}

// Ports UART0-7: base address and vector number.
inline constexpr unsigned PORTS = 8;
inline constexpr uint32_t BASE[PORTS] = {UART0_BASE, UART1_BASE, UART2_BASE, UART3_BASE,
                                         UART4_BASE, UART5_BASE, UART6_BASE, UART7_BASE};
inline constexpr uint32_t VECTOR[PORTS] = {INT_UART0, INT_UART1, INT_UART2, INT_UART3,
                                           INT_UART4, INT_UART5, INT_UART6, INT_UART7};
// Index of the port at `base`, or PORTS when it is no UART.
constexpr unsigned index_of(uint32_t base) {
    for (unsigned i = 0; i < PORTS; ++i)
        if (BASE[i] == base) return i;
    return PORTS;
}
static_assert(index_of(UART7_BASE) == 7 && VECTOR[7] == 79 && fifo_level(4) == 14);
}  // namespace hw::uart
