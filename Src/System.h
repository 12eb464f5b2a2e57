// System core: start-up and peripheral set-up, GPIO toggle, text output by
// destination code, formatted print and the number converters.
#pragma once
#include <cstdarg>
#include <cstdint>

#include "Type.h"

// Destination codes: each selects exactly one port (not a mask).
inline constexpr BYTE Destination_USB = 8;
inline constexpr BYTE Destination_UART0 = 1;
inline constexpr BYTE Destination_UART1 = 2;
inline constexpr BYTE Destination_UART7 = 4;

// System clock in Hz as reported after the clock set-up (80 MHz).
extern QBYTE SystemControlClock;
// Number of the next record in the external flash (record address = SN x 1024);
// advanced by the main loop's test records and by the UART0/UART1 logging.
extern volatile DBYTE Flash_Data_SN;

void SystemInitialize(void);
void Peripheral_Initialize(void);
// Hands the processor to the on-chip ROM USB boot loader.
[[noreturn]] void JumpToBootLoader(void);
void GPIOPinToggle(uint32_t ui32Port, uint8_t ui8Pins);

// True when a UART can run at the bit rate from the system clock.
bool UartBitRateUsable(QBYTE ui32BitRate);
// Settings words of the EEPROM: the bit rates of the ports.
inline constexpr uint32_t Settings_Word_CAN0 = 0;
inline constexpr uint32_t Settings_Word_UART0 = 1;
inline constexpr uint32_t Settings_Word_UART1 = 2;
inline constexpr uint32_t Settings_Word_UART7 = 3;

// Applies settings word 1-3 at once (the UART0, UART1, UART7 bit rates; the
// port restarts); a bit rate no port can use is refused with a line, and the
// port keeps its rate. Word 0 restarts CAN0 at its rate and tells a rate the
// bit timing makes only approximately, or not at all (the port is then off
// and its rate 0). Other words have no effect. Also the bit-rate commands'
// way to set a rate.
void Settings_Word_Apply(uint32_t ui32Word, QBYTE ui32Value);

void PutChar(BYTE Destination, BYTE CharData);
void PrintString(BYTE Destination, BYTE* String);

// Formatted print with the board's own directives (%d %i %l %e decimal with an
// optional 1-2 digit width, %x %w %q %z hexadecimal, %s string). A format that
// ends inside a directive prints what was scanned of it and stops at the NUL.
void MyPrintf(BYTE Destination, const unsigned char* String, ...);
void MyPrintf(BYTE Destination, const char* String, ...);
void MyVPrintf(BYTE Destination, const unsigned char* String, va_list Arguments);

void PrintDecimal(BYTE Destination, QWORD Decimal, BYTE Length);
void PrintHex(BYTE Destination, BYTE Hex);
void PrintWordHex(BYTE Destination, DBYTE Hex);
void PrintLongHex(BYTE Destination, QBYTE Hex);
BYTE Hex2ASCII(BYTE Hex);
BYTE ASCII2Hex(BYTE ASCII);
