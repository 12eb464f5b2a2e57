// GPIO operations.
#pragma once
#include <cstdint>

inline constexpr uint8_t GPIO_PIN_0 = 0x01, GPIO_PIN_1 = 0x02, GPIO_PIN_2 = 0x04, GPIO_PIN_3 = 0x08, GPIO_PIN_4 = 0x10,
                         GPIO_PIN_5 = 0x20, GPIO_PIN_6 = 0x40, GPIO_PIN_7 = 0x80;

// Compared as whole values, not tested as bits, so modes can't be combined.
inline constexpr uint32_t GPIO_DIR_MODE_IN = 0, GPIO_DIR_MODE_OUT = 1, GPIO_DIR_MODE_HW = 2;

inline constexpr uint32_t GPIO_STRENGTH_2MA = 1, GPIO_STRENGTH_4MA = 2, GPIO_STRENGTH_8MA = 4,
                          GPIO_STRENGTH_8MA_SC = 0xC;
inline constexpr uint32_t GPIO_PIN_TYPE_STD = 0x08, GPIO_PIN_TYPE_STD_WPU = 0x0A, GPIO_PIN_TYPE_STD_WPD = 0x0C,
                          GPIO_PIN_TYPE_OD = 0x09, GPIO_PIN_TYPE_ANALOG = 0x00;

// Makes every pin of a port configurable (PD7 and PF0 are locked after reset:
// unlock, commit all eight, lock again) and digital.
void GPIOPortUnlock(uint32_t ui32Port);
void GPIODirModeSet(uint32_t ui32Port, uint8_t ui8Pins, uint32_t ui32PinIO);
void GPIOPadConfigSet(uint32_t ui32Port, uint8_t ui8Pins, uint32_t ui32Strength, uint32_t ui32PadType);
int32_t GPIOPinRead(uint32_t ui32Port, uint8_t ui8Pins);
void GPIOPinWrite(uint32_t ui32Port, uint8_t ui8Pins, uint8_t ui8Val);
void GPIOPinConfigure(uint32_t ui32PinConfig);  // a GPIO_Pxn_FUNC value of pin_map.h
void GPIOPinTypeGPIOInput(uint32_t ui32Port, uint8_t ui8Pins);
void GPIOPinTypeGPIOOutput(uint32_t ui32Port, uint8_t ui8Pins);
void GPIOPinTypeUART(uint32_t ui32Port, uint8_t ui8Pins);
void GPIOPinTypeSSI(uint32_t ui32Port, uint8_t ui8Pins);
void GPIOPinTypeCAN(uint32_t ui32Port, uint8_t ui8Pins);
void GPIOPinTypeUSBAnalog(uint32_t ui32Port, uint8_t ui8Pins);
