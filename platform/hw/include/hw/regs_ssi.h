// SSI registers (PL022-derived; offsets from an SSI base) and fields.
#pragma once
#include <cstdint>

namespace hw::ssi {
inline constexpr uint32_t CR0 = 0x000;
inline constexpr uint32_t CR1 = 0x004;
inline constexpr uint32_t DR = 0x008;
inline constexpr uint32_t SR = 0x00C;
inline constexpr uint32_t CPSR = 0x010;
inline constexpr uint32_t IM = 0x014;
inline constexpr uint32_t RIS = 0x018;
inline constexpr uint32_t MIS = 0x01C;
inline constexpr uint32_t ICR = 0x020;
inline constexpr uint32_t DMACTL = 0x024;
inline constexpr uint32_t CC = 0xFC8;

// CR0
inline constexpr uint32_t CR0_DSS_SHIFT = 0, CR0_DSS_MASK = 0xFu << 0;  // frame bits - 1 (3..15)
inline constexpr uint32_t CR0_FRF_SHIFT = 4, CR0_FRF_MASK = 0x3u << 4;
inline constexpr uint32_t CR0_FRF_MOTO = 0u << 4;  // Freescale SPI
inline constexpr uint32_t CR0_FRF_TI = 1u << 4;    // TI synchronous serial
inline constexpr uint32_t CR0_FRF_NMW = 2u << 4;   // MICROWIRE
inline constexpr uint32_t CR0_SPO = 1u << 6;       // clock idles high
inline constexpr uint32_t CR0_SPH = 1u << 7;       // data captured on the second edge
inline constexpr uint32_t CR0_SCR_SHIFT = 8, CR0_SCR_MASK = 0xFFu << 8;
inline constexpr uint32_t CR0_MASK = 0xFFFFu;

// CR1
inline constexpr uint32_t CR1_LBM = 1u << 0;  // loopback
inline constexpr uint32_t CR1_SSE = 1u << 1;  // port enable
inline constexpr uint32_t CR1_MS = 1u << 2;   // 1 = slave
inline constexpr uint32_t CR1_EOT = 1u << 4;  // TXRIS means "transmit finished"
inline constexpr uint32_t CR1_MASK = CR1_LBM | CR1_SSE | CR1_MS | CR1_EOT;

// SR (read only)
inline constexpr uint32_t SR_TFE = 1u << 0;
inline constexpr uint32_t SR_TNF = 1u << 1;
inline constexpr uint32_t SR_RNE = 1u << 2;
inline constexpr uint32_t SR_RFF = 1u << 3;
inline constexpr uint32_t SR_BSY = 1u << 4;

// CPSR: even divisor 2..254; bit 0 reads 0
inline constexpr uint32_t CPSR_CPSDVSR_MASK = 0xFEu;

// IM / RIS / MIS / ICR
inline constexpr uint32_t INT_ROR = 1u << 0;  // receive overrun (ICR W1C)
inline constexpr uint32_t INT_RT = 1u << 1;   // receive time-out (ICR W1C)
inline constexpr uint32_t INT_RX = 1u << 2;   // receive FIFO half full or more
inline constexpr uint32_t INT_TX = 1u << 3;   // transmit FIFO half empty or less
inline constexpr uint32_t INT_MASK = 0xFu;

// DMACTL
inline constexpr uint32_t DMACTL_RXDMAE = 1u << 0;
inline constexpr uint32_t DMACTL_TXDMAE = 1u << 1;

// CC: clock source
inline constexpr uint32_t CC_CS_MASK = 0xFu;
inline constexpr uint32_t CC_CS_SYSCLK = 0x0u;
inline constexpr uint32_t CC_CS_PIOSC = 0x5u;

inline constexpr unsigned FIFO_DEPTH = 8;
inline constexpr uint32_t CPSDVSR_MIN = 2, CPSDVSR_MAX = 254, SCR_MAX = 255;
}  // namespace hw::ssi
