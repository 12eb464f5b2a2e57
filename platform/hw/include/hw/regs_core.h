// Cortex-M4 core registers: NVIC, SCB, SysTick.
#pragma once
#include <cstdint>

#include "hw/memmap.h"

// Offsets in the system control space (from NVIC_BASE), as its model decodes them.
namespace hw::scs {
inline constexpr uint32_t STCTRL = SYSTICK_BASE - NVIC_BASE;
inline constexpr uint32_t STRELOAD = STCTRL + 0x4;
inline constexpr uint32_t STCURRENT = STCTRL + 0x8;
inline constexpr uint32_t STCALIB = STCTRL + 0xC;
inline constexpr uint32_t EN0 = NVIC_EN0 - NVIC_BASE;  // EN0-EN4, ...: one bit per IRQ
inline constexpr uint32_t DIS0 = NVIC_DIS0 - NVIC_BASE;
inline constexpr uint32_t PEND0 = NVIC_PEND0 - NVIC_BASE;
inline constexpr uint32_t UNPEND0 = NVIC_UNPEND0 - NVIC_BASE;
inline constexpr uint32_t ACTIVE0 = NVIC_ACTIVE0 - NVIC_BASE;
inline constexpr uint32_t IRQ_WORDS = (NUM_IRQS + 31) / 32;
inline constexpr uint32_t PRI0 = NVIC_PRI0 - NVIC_BASE;  // one byte per IRQ
inline constexpr uint32_t CPUID = NVIC_CPUID - NVIC_BASE;
inline constexpr uint32_t INTCTRL = NVIC_INT_CTRL - NVIC_BASE;
inline constexpr uint32_t VTABLE = NVIC_VTABLE - NVIC_BASE;
inline constexpr uint32_t APINT = NVIC_APINT - NVIC_BASE;
inline constexpr uint32_t SYSCTRL = NVIC_SYS_CTRL - NVIC_BASE;
inline constexpr uint32_t CFGCTRL = NVIC_CFG_CTRL - NVIC_BASE;
inline constexpr uint32_t SYSPRI1 = NVIC_SYS_PRI1 - NVIC_BASE;  // SYSPRI1-3: a byte per exception 4-15
inline constexpr uint32_t SYSPRI2 = NVIC_SYS_PRI2 - NVIC_BASE;
inline constexpr uint32_t SYSPRI3 = NVIC_SYS_PRI3 - NVIC_BASE;
inline constexpr uint32_t SYSHNDCTRL = NVIC_SYS_HND_CTRL - NVIC_BASE;
inline constexpr uint32_t CPAC = NVIC_CPAC - NVIC_BASE;
inline constexpr uint32_t SWTRIG = NVIC_SW_TRIG - NVIC_BASE;
static_assert(EN0 == 0x100 && PRI0 == 0x400 && SYSPRI1 == 0xD18 && SWTRIG == 0xF00);
}  // namespace hw::scs

namespace hw::core {
// SysTick (absolute addresses)
inline constexpr uint32_t STCTRL = NVIC_BASE + hw::scs::STCTRL;
inline constexpr uint32_t STRELOAD = NVIC_BASE + hw::scs::STRELOAD;
inline constexpr uint32_t STCURRENT = NVIC_BASE + hw::scs::STCURRENT;
inline constexpr uint32_t STCTRL_ENABLE = 1u << 0;
inline constexpr uint32_t STCTRL_INTEN = 1u << 1;
inline constexpr uint32_t STCTRL_CLK_SRC = 1u << 2;
inline constexpr uint32_t STCTRL_COUNT = 1u << 16;
inline constexpr uint32_t STCTRL_MASK = STCTRL_ENABLE | STCTRL_INTEN | STCTRL_CLK_SRC;
inline constexpr uint32_t STRELOAD_MAX = 0x00FFFFFFu;
// SCB
inline constexpr uint32_t CPUID_CORTEX_M4_R0P1 = 0x410FC241u;
inline constexpr uint32_t ICSR_PENDSTSET = 1u << 26;
inline constexpr uint32_t ICSR_PENDSTCLR = 1u << 25;
inline constexpr uint32_t VTABLE_MASK = 0xFFFFFC00u;  // the table sits on a 1024-byte boundary
inline constexpr uint32_t APINT_VECTKEY = 0x05FA0000u;
inline constexpr uint32_t APINT_VECTKEY_MASK = 0xFFFF0000u;
inline constexpr uint32_t APINT_VECTKEY_READ = 0xFA050000u;
inline constexpr uint32_t APINT_PRIGROUP_MASK = 0x700u;
inline constexpr uint32_t APINT_SYSRESREQ = 1u << 2;
inline constexpr uint32_t CFGCTRL_STKALIGN = 1u << 9;
inline constexpr uint32_t CPAC_CP10_CP11_FULL = 0xFu << 20;
inline constexpr uint32_t SWTRIG_INTID_MASK = 0x1FFu;
// Three implemented priority bits (8 levels, 0 the highest) at the top of each byte.
inline constexpr uint32_t PRI_MASK = 0xE0u;
inline constexpr uint32_t PRI_MASK_WORD = 0xE0E0E0E0u;
inline constexpr unsigned SYSTICK_PRI_SHIFT = 24;  // SysTick's byte in SYSPRI3
}  // namespace hw::core
