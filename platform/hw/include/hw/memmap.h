// TM4C123GH6PM memory map and interrupt numbers.
#pragma once
#include <cstdint>

// Memories
inline constexpr uint32_t FLASH_BASE = 0x00000000u;
inline constexpr uint32_t FLASH_SIZE = 0x00040000u;
inline constexpr uint32_t ROM_BASE = 0x01000000u;
// ROM API table: entry k points to a table of one peripheral's ROM functions;
// entry ROM_API_USB is the USB table, whose entry ROM_USB_UPDATE is UpdateUSB
// (the USB boot loader).
inline constexpr uint32_t ROM_APITABLE = 0x01000010u;
inline constexpr uint32_t ROM_API_USB = 16u;
inline constexpr uint32_t ROM_USB_UPDATE = 0u;
inline constexpr uint32_t SRAM_BASE = 0x20000000u;
// 32 KiB: the first address past SRAM is 0x20008000.
inline constexpr uint32_t SRAM_SIZE = 0x00008000u;

// Peripherals (APB apertures), each block 4 KiB
inline constexpr uint32_t PERIPH_BASE = 0x40000000u;
// 1 MiB, giving an exclusive end of 0x40100000; the highest block listed here, SYSCTL at
// 0x400FE000, still fits.
inline constexpr uint32_t PERIPH_SIZE = 0x00100000u;
inline constexpr uint32_t PERIPH_BLOCK_SIZE = 0x1000u;
inline constexpr uint32_t WATCHDOG0_BASE = 0x40000000u;
inline constexpr uint32_t GPIO_PORTA_BASE = 0x40004000u;
inline constexpr uint32_t GPIO_PORTB_BASE = 0x40005000u;
inline constexpr uint32_t GPIO_PORTC_BASE = 0x40006000u;
inline constexpr uint32_t GPIO_PORTD_BASE = 0x40007000u;
inline constexpr uint32_t SSI0_BASE = 0x40008000u;
inline constexpr uint32_t SSI1_BASE = 0x40009000u;
inline constexpr uint32_t SSI2_BASE = 0x4000A000u;
inline constexpr uint32_t SSI3_BASE = 0x4000B000u;
inline constexpr uint32_t UART0_BASE = 0x4000C000u;
inline constexpr uint32_t UART1_BASE = 0x4000D000u;
inline constexpr uint32_t UART2_BASE = 0x4000E000u;
inline constexpr uint32_t UART3_BASE = 0x4000F000u;
inline constexpr uint32_t UART4_BASE = 0x40010000u;
inline constexpr uint32_t UART5_BASE = 0x40011000u;
inline constexpr uint32_t UART6_BASE = 0x40012000u;
inline constexpr uint32_t UART7_BASE = 0x40013000u;
// Ports E and F do not continue the run of A to D: stepping one block past port D gives
// 0x40008000, which is SSI0. A port index therefore needs a table, not a stride.
inline constexpr uint32_t GPIO_PORTE_BASE = 0x40024000u;
inline constexpr uint32_t GPIO_PORTF_BASE = 0x40025000u;
inline constexpr uint32_t CAN0_BASE = 0x40040000u;
inline constexpr uint32_t CAN1_BASE = 0x40041000u;
inline constexpr uint32_t USB0_BASE = 0x40050000u;
inline constexpr uint32_t EEPROM_BASE = 0x400AF000u;
inline constexpr uint32_t FLASH_CTRL_BASE = 0x400FD000u;
inline constexpr uint32_t SYSCTL_BASE = 0x400FE000u;

// Core peripherals
inline constexpr uint32_t NVIC_BASE = 0xE000E000u;  // system control space
inline constexpr uint32_t NVIC_SIZE = 0x1000u;
inline constexpr uint32_t SYSTICK_BASE = 0xE000E010u;  // STCTRL, STRELOAD, STCURRENT, STCALIB
// The bit position comes from the IRQ number, not the vector index. USB0 has vector 60, so IRQ 44:
// word 44 / 32 = 1 (address 0xE000E104), bit 44 % 32 = 12. Writing 0 to a bit changes nothing, so
// one line is enabled with a plain write.
inline constexpr uint32_t NVIC_EN0 = 0xE000E100u;
// Reads back the enabled lines and disables each line written as 1. A read-modify-write with |=
// would thus disable every enabled line in the word; write the single bit instead.
inline constexpr uint32_t NVIC_DIS0 = 0xE000E180u;
inline constexpr uint32_t NVIC_PEND0 = 0xE000E200u;
inline constexpr uint32_t NVIC_UNPEND0 = 0xE000E280u;
inline constexpr uint32_t NVIC_ACTIVE0 = 0xE000E300u;
// One byte per IRQ, four to a word: UART0 is IRQ 5, so its priority is the byte at 0xE000E405,
// bits 15:8 of the second word.
inline constexpr uint32_t NVIC_PRI0 = 0xE000E400u;
inline constexpr uint32_t NVIC_CPUID = 0xE000ED00u;
inline constexpr uint32_t NVIC_INT_CTRL = 0xE000ED04u;
inline constexpr uint32_t NVIC_VTABLE = 0xE000ED08u;
// Writes take effect only with the 0x05FA key in the upper half; the key reads back as a different
// value, so a plain read-modify-write is ignored.
inline constexpr uint32_t NVIC_APINT = 0xE000ED0Cu;
inline constexpr uint32_t NVIC_SYS_CTRL = 0xE000ED10u;
inline constexpr uint32_t NVIC_CFG_CTRL = 0xE000ED14u;
inline constexpr uint32_t NVIC_SYS_PRI1 = 0xE000ED18u;
inline constexpr uint32_t NVIC_SYS_PRI2 = 0xE000ED1Cu;
inline constexpr uint32_t NVIC_SYS_PRI3 = 0xE000ED20u;
inline constexpr uint32_t NVIC_SYS_HND_CTRL = 0xE000ED24u;
inline constexpr uint32_t NVIC_CPAC = 0xE000ED88u;
inline constexpr uint32_t NVIC_SW_TRIG = 0xE000EF00u;

// Exception numbers (vector index)
inline constexpr uint32_t FAULT_NMI = 2;
inline constexpr uint32_t FAULT_HARD = 3;
inline constexpr uint32_t FAULT_SYSTICK = 15;

// Vector index of each interrupt = IRQ + 16
inline constexpr uint32_t INT_GPIOA = 16;
inline constexpr uint32_t INT_GPIOB = 17;
inline constexpr uint32_t INT_GPIOC = 18;
inline constexpr uint32_t INT_GPIOD = 19;
inline constexpr uint32_t INT_GPIOE = 20;
inline constexpr uint32_t INT_UART0 = 21;
inline constexpr uint32_t INT_UART1 = 22;
inline constexpr uint32_t INT_SSI0 = 23;
inline constexpr uint32_t INT_SYSCTL = 44;
inline constexpr uint32_t INT_FLASH = 45;
inline constexpr uint32_t INT_GPIOF = 46;
inline constexpr uint32_t INT_UART2 = 49;
inline constexpr uint32_t INT_SSI1 = 50;
inline constexpr uint32_t INT_CAN0 = 55;
inline constexpr uint32_t INT_CAN1 = 56;
inline constexpr uint32_t INT_USB0 = 60;
inline constexpr uint32_t INT_SSI2 = 73;
inline constexpr uint32_t INT_SSI3 = 74;
inline constexpr uint32_t INT_UART3 = 75;
inline constexpr uint32_t INT_UART4 = 76;
inline constexpr uint32_t INT_UART5 = 77;
inline constexpr uint32_t INT_UART6 = 78;
inline constexpr uint32_t INT_UART7 = 79;
inline constexpr uint32_t NUM_INTERRUPTS = 155;            // vector table entries
// 139 lines, which take five 32-bit words in the enable, disable and pending register groups.
inline constexpr uint32_t NUM_IRQS = NUM_INTERRUPTS - 16;  // IRQ 0..138

// NVIC interrupt number of a vector index
constexpr uint32_t irq_of_vector(uint32_t vector) { return vector - 16; }
// Inverse of irq_of_vector for vectors from 16 up. System exceptions have no IRQ number: passing
// FAULT_SYSTICK (15) to irq_of_vector wraps to 0xFFFFFFFF.
constexpr uint32_t vector_of_irq(uint32_t irq) { return irq + 16; }
