// Cortex-M4 core registers: NVIC, SCB, SysTick.
#pragma once
#include <cstdint>

namespace hw::core {
// SysTick (absolute addresses)
inline constexpr uint32_t STCTRL = 0xE000E010u;
inline constexpr uint32_t STRELOAD = 0xE000E014u;
inline constexpr uint32_t STCURRENT = 0xE000E018u;
inline constexpr uint32_t STCTRL_ENABLE = 1u << 0;
inline constexpr uint32_t STCTRL_INTEN = 1u << 1;
inline constexpr uint32_t STCTRL_CLK_SRC = 1u << 2;
inline constexpr uint32_t STCTRL_COUNT = 1u << 16;
inline constexpr uint32_t STRELOAD_MAX = 0x00FFFFFFu;
// SCB
inline constexpr uint32_t ICSR_PENDSTSET = 1u << 26;
inline constexpr uint32_t ICSR_PENDSTCLR = 1u << 25;
inline constexpr uint32_t APINT_VECTKEY = 0x05FA0000u;
inline constexpr uint32_t APINT_SYSRESREQ = 1u << 2;
inline constexpr uint32_t CPAC_CP10_CP11_FULL = 0xFu << 20;
}  // namespace hw::core
