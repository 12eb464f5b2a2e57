// System control registers (offsets from SYSCTL_BASE) and fields.
#pragma once
#include <cstdint>

namespace hw::sysctl {
inline constexpr uint32_t DID0 = 0x000;
inline constexpr uint32_t DID1 = 0x004;
// Device identification the model reports for the TM4C123GH6PM
inline constexpr uint32_t DID0_VALUE = 0x18050102u;
inline constexpr uint32_t DID1_VALUE = 0x10A1606Eu;
inline constexpr uint32_t RIS = 0x050;
inline constexpr uint32_t IMC = 0x054;
// Reads the masked interrupt status; writing 1 to a bit clears that interrupt.
inline constexpr uint32_t MISC = 0x058;
inline constexpr uint32_t RESC = 0x05C;
inline constexpr uint32_t RCC = 0x060;
inline constexpr uint32_t GPIOHBCTL = 0x06C;
inline constexpr uint32_t RCC2 = 0x070;
inline constexpr uint32_t MOSCCTL = 0x07C;
inline constexpr uint32_t RCGC0 = 0x100;
inline constexpr uint32_t RCGC1 = 0x104;
inline constexpr uint32_t RCGC2 = 0x108;
inline constexpr uint32_t PLLSTAT = 0x168;
// Per-peripheral register blocks: block + class offset
inline constexpr uint32_t PP_BLOCK = 0x300;
inline constexpr uint32_t SR_BLOCK = 0x500;
// Run-mode clock gates, one bit per instance. Accessing a peripheral whose clock is off causes a
// bus fault.
inline constexpr uint32_t RCGC_BLOCK = 0x600;
inline constexpr uint32_t SCGC_BLOCK = 0x700;
inline constexpr uint32_t DCGC_BLOCK = 0x800;
// Ready flags at the same bit positions as the gates. For UART5 set bit 5 at 0x618, then wait for
// bit 5 at 0xA18 before touching its registers.
inline constexpr uint32_t PR_BLOCK = 0xA00;
// Class offsets within a block
inline constexpr uint32_t CLASS_WD = 0x00;
inline constexpr uint32_t CLASS_TIMER = 0x04;
inline constexpr uint32_t CLASS_GPIO = 0x08;
inline constexpr uint32_t CLASS_DMA = 0x0C;
inline constexpr uint32_t CLASS_HIB = 0x14;
inline constexpr uint32_t CLASS_UART = 0x18;
inline constexpr uint32_t CLASS_SSI = 0x1C;
inline constexpr uint32_t CLASS_I2C = 0x20;
inline constexpr uint32_t CLASS_USB = 0x28;
inline constexpr uint32_t CLASS_CAN = 0x34;
inline constexpr uint32_t CLASS_ADC = 0x38;
inline constexpr uint32_t CLASS_ACMP = 0x3C;
inline constexpr uint32_t CLASS_PWM = 0x40;
inline constexpr uint32_t CLASS_QEI = 0x44;
inline constexpr uint32_t CLASS_EEPROM = 0x58;
inline constexpr uint32_t CLASS_WTIMER = 0x5C;
inline constexpr uint32_t RCGCGPIO = RCGC_BLOCK + CLASS_GPIO;
inline constexpr uint32_t RCGCUART = RCGC_BLOCK + CLASS_UART;
inline constexpr uint32_t RCGCSSI = RCGC_BLOCK + CLASS_SSI;
inline constexpr uint32_t RCGCUSB = RCGC_BLOCK + CLASS_USB;
inline constexpr uint32_t RCGCCAN = RCGC_BLOCK + CLASS_CAN;
inline constexpr uint32_t RCGCEEPROM = RCGC_BLOCK + CLASS_EEPROM;
inline constexpr uint32_t PRGPIO = PR_BLOCK + CLASS_GPIO;
inline constexpr uint32_t SREEPROM = SR_BLOCK + CLASS_EEPROM;
inline constexpr uint32_t PREEPROM = PR_BLOCK + CLASS_EEPROM;

// RCC fields
inline constexpr uint32_t RCC_MOSCDIS = 1u << 0;
inline constexpr uint32_t RCC_OSCSRC_SHIFT = 4, RCC_OSCSRC_MASK = 0x3u << 4;
inline constexpr uint32_t RCC_XTAL_SHIFT = 6, RCC_XTAL_MASK = 0x1Fu << 6;
inline constexpr uint32_t RCC_BYPASS = 1u << 11;
inline constexpr uint32_t RCC_PWRDN = 1u << 13;
inline constexpr uint32_t RCC_USESYSDIV = 1u << 22;
inline constexpr uint32_t RCC_SYSDIV_SHIFT = 23, RCC_SYSDIV_MASK = 0xFu << 23;
inline constexpr uint32_t RCC_RESET = 0x078E3AD1u;
// RCC2 fields
inline constexpr uint32_t RCC2_OSCSRC2_SHIFT = 4, RCC2_OSCSRC2_MASK = 0x7u << 4;
inline constexpr uint32_t RCC2_BYPASS2 = 1u << 11;
inline constexpr uint32_t RCC2_PWRDN2 = 1u << 13;
inline constexpr uint32_t RCC2_USBPWRDN = 1u << 14;
inline constexpr uint32_t RCC2_SYSDIV2LSB = 1u << 22;
inline constexpr uint32_t RCC2_SYSDIV2_SHIFT = 23, RCC2_SYSDIV2_MASK = 0x3Fu << 23;
inline constexpr uint32_t RCC2_DIV400 = 1u << 30;
inline constexpr uint32_t RCC2_USERCC2 = 1u << 31;
inline constexpr uint32_t RCC2_RESET = 0x07C06810u;
// RIS / PLLSTAT
inline constexpr uint32_t RIS_PLLLRIS = 1u << 6;
inline constexpr uint32_t RIS_USBPLLLRIS = 1u << 7;
inline constexpr uint32_t RIS_MOSCPUPRIS = 1u << 8;
inline constexpr uint32_t PLLSTAT_LOCK = 1u << 0;
// Crystal code for 16 MHz
inline constexpr uint32_t XTAL_16MHZ_CODE = 0x15;
// Frequency of the crystal an RCC.XTAL code names (0x06 .. 0x1A), 0 for other codes.
constexpr uint32_t xtal_hz(uint32_t code) {
    constexpr uint32_t table[] = {4000000,  4096000,  4915200,  5000000,  5120000,  6000000,  6144000,
                                  7372800,  8000000,  8192000,  10000000, 12000000, 12288000, 13560000,
                                  14318180, 16000000, 16384000, 18000000, 20000000, 24000000, 25000000};
    return (code >= 0x06 && code <= 0x1A) ? table[code - 0x06] : 0;
}
static_assert(xtal_hz(XTAL_16MHZ_CODE) == 16000000);
}  // namespace hw::sysctl
