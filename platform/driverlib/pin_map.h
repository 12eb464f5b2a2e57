// Pin-mux values for GPIOPinConfigure: (port index << 16) | (pin × 4 << 8) | PCTL code.
#pragma once
#include <cstdint>

// The middle byte is the pin's bit offset in PCTL, which has four bits per pin. Port 2, pin 4,
// code 2 gives 0x20000 | 0x1000 | 2 = 0x21002. Arguments are not range-checked, so an oversized
// code would spill into the shift byte.
constexpr uint32_t gpio_pin_config(uint32_t port, uint32_t pin, uint32_t code) {
    return (port << 16) | ((pin * 4) << 8) | code;
}
inline constexpr uint32_t GPIO_PA0_U0RX = gpio_pin_config(0, 0, 1);
inline constexpr uint32_t GPIO_PA1_U0TX = gpio_pin_config(0, 1, 1);
inline constexpr uint32_t GPIO_PA2_SSI0CLK = gpio_pin_config(0, 2, 2);
inline constexpr uint32_t GPIO_PA3_SSI0FSS = gpio_pin_config(0, 3, 2);
inline constexpr uint32_t GPIO_PA4_SSI0RX = gpio_pin_config(0, 4, 2);
inline constexpr uint32_t GPIO_PA5_SSI0TX = gpio_pin_config(0, 5, 2);
inline constexpr uint32_t GPIO_PC4_U1RX = gpio_pin_config(2, 4, 2);
inline constexpr uint32_t GPIO_PC5_U1TX = gpio_pin_config(2, 5, 2);
inline constexpr uint32_t GPIO_PE0_U7RX = gpio_pin_config(4, 0, 1);
inline constexpr uint32_t GPIO_PE1_U7TX = gpio_pin_config(4, 1, 1);
inline constexpr uint32_t GPIO_PF0_CAN0RX = gpio_pin_config(5, 0, 3);
inline constexpr uint32_t GPIO_PF3_CAN0TX = gpio_pin_config(5, 3, 3);
// Pins 2, 4 and 5 become shifts 8, 16 and 20, or 0x08, 0x10 and 0x14.
static_assert(GPIO_PA2_SSI0CLK == 0x802 && GPIO_PA4_SSI0RX == 0x1002 && GPIO_PA5_SSI0TX == 0x1402);
