// System control: clock set-up, peripheral gates and resets, busy delay.
#pragma once
#include <cstdint>

#include "hw/regs_sysctl.h"

// Peripheral identifiers: (class offset << 8) | instance bit.
constexpr uint32_t sysctl_periph(uint32_t class_offset, uint32_t bit) {
    return 0xF0000000u | (class_offset << 8) | bit;
}
inline constexpr uint32_t SYSCTL_PERIPH_GPIOA = sysctl_periph(hw::sysctl::CLASS_GPIO, 0);
inline constexpr uint32_t SYSCTL_PERIPH_GPIOB = sysctl_periph(hw::sysctl::CLASS_GPIO, 1);
inline constexpr uint32_t SYSCTL_PERIPH_GPIOC = sysctl_periph(hw::sysctl::CLASS_GPIO, 2);
inline constexpr uint32_t SYSCTL_PERIPH_GPIOD = sysctl_periph(hw::sysctl::CLASS_GPIO, 3);
inline constexpr uint32_t SYSCTL_PERIPH_GPIOE = sysctl_periph(hw::sysctl::CLASS_GPIO, 4);
inline constexpr uint32_t SYSCTL_PERIPH_GPIOF = sysctl_periph(hw::sysctl::CLASS_GPIO, 5);
inline constexpr uint32_t SYSCTL_PERIPH_UART0 = sysctl_periph(hw::sysctl::CLASS_UART, 0);
inline constexpr uint32_t SYSCTL_PERIPH_UART1 = sysctl_periph(hw::sysctl::CLASS_UART, 1);
inline constexpr uint32_t SYSCTL_PERIPH_UART7 = sysctl_periph(hw::sysctl::CLASS_UART, 7);
inline constexpr uint32_t SYSCTL_PERIPH_SSI0 = sysctl_periph(hw::sysctl::CLASS_SSI, 0);
inline constexpr uint32_t SYSCTL_PERIPH_USB0 = sysctl_periph(hw::sysctl::CLASS_USB, 0);
inline constexpr uint32_t SYSCTL_PERIPH_CAN0 = sysctl_periph(hw::sysctl::CLASS_CAN, 0);
inline constexpr uint32_t SYSCTL_PERIPH_EEPROM0 = sysctl_periph(hw::sysctl::CLASS_EEPROM, 0);

// SysCtlClockSet configuration: fields laid out as in RCC2 (divider, DIV400),
// RCC (XTAL, oscillator source) and the bypass bit.
inline constexpr uint32_t SYSCTL_SYSDIV_1 = (0u << 23);
inline constexpr uint32_t SYSCTL_SYSDIV_2 = (1u << 23);
inline constexpr uint32_t SYSCTL_SYSDIV_4 = (3u << 23);
inline constexpr uint32_t SYSCTL_SYSDIV_5 = (4u << 23);
inline constexpr uint32_t SYSCTL_SYSDIV_10 = (9u << 23);
inline constexpr uint32_t SYSCTL_SYSDIV_2_5 = hw::sysctl::RCC2_DIV400 | (2u << 23);  // 400 MHz / 5
inline constexpr uint32_t SYSCTL_SYSDIV_3 = hw::sysctl::RCC2_DIV400 | (2u << 23) |
                                            hw::sysctl::RCC2_SYSDIV2LSB;  // 400 MHz / 6
inline constexpr uint32_t SYSCTL_USE_PLL = 0;
inline constexpr uint32_t SYSCTL_USE_OSC = hw::sysctl::RCC_BYPASS;
inline constexpr uint32_t SYSCTL_OSC_MAIN = (0u << 4);
inline constexpr uint32_t SYSCTL_OSC_INT = (1u << 4);
inline constexpr uint32_t SYSCTL_OSC_INT4 = (2u << 4);
inline constexpr uint32_t SYSCTL_XTAL_16MHZ = (hw::sysctl::XTAL_16MHZ_CODE << 6);

// Waits for the main oscillator before selecting it and for the PLL lock
// before leaving the bypass; either wait is bounded, and a failure leaves the
// board on the internal oscillator or the undivided oscillator.
void SysCtlClockSet(uint32_t ui32Config);
uint32_t SysCtlClockGet(void);
void SysCtlPeripheralPowerOn(uint32_t ui32Peripheral);
void SysCtlPeripheralPowerOff(uint32_t ui32Peripheral);
void SysCtlPeripheralEnable(uint32_t ui32Peripheral);  // returns once the peripheral is ready
void SysCtlPeripheralDisable(uint32_t ui32Peripheral);
void SysCtlPeripheralReset(uint32_t ui32Peripheral);
bool SysCtlPeripheralReady(uint32_t ui32Peripheral);
// Powers the USB PLL up and returns once it has locked (true), or false when
// it does not lock within a bounded wait.
bool SysCtlUSBPLLEnable(void);
void SysCtlUSBPLLDisable(void);
void SysCtlDelay(uint32_t ui32Count);  // ui32Count loops of 3 cycles
