// 1 ms system tick.
#include "SystemTickTimer.h"

#include <array>

#include "System.h"
#include "driverlib/systick.h"

volatile byte _SysTickTimerFlag;
volatile DBYTE SysTickCounter;

namespace {

// Bits ORed in by a tick, by the new count: the first matching row applies.
struct TickRow {
    DBYTE period;
    BYTE bits;
};
constexpr TickRow kTickRows[] = {
    {500, 0x3F},  // 500 ms and everything shorter
    {250, 0x17},  // 250 and 750 are not multiples of 100: bit 3 stays clear
    {100, 0x0F}, {50, 0x07}, {10, 0x03},
};
constexpr DBYTE kTicksPerSecond = 1000;
constexpr BYTE kSecondBits = 0x7F;
constexpr BYTE kEveryTickBits = 0x01;

constexpr BYTE TickBits(DBYTE count) {
    if (count >= kTicksPerSecond) return kSecondBits;
    for (const TickRow& r : kTickRows)
        if (count % r.period == 0) return r.bits;
    return kEveryTickBits;
}
static_assert(TickBits(1000) == 0x7F && TickBits(500) == 0x3F && TickBits(250) == 0x17 && TickBits(750) == 0x17 &&
              TickBits(300) == 0x0F && TickBits(150) == 0x07 && TickBits(990) == 0x03 && TickBits(999) == 0x01);

// The bits of every count of the second, looked up by the handler.
constexpr auto kTickBitsTable = [] {
    std::array<BYTE, kTicksPerSecond> t{};
    for (DBYTE c = 0; c < kTicksPerSecond; ++c) t[c] = TickBits(c);
    return t;
}();
static_assert(kTickBitsTable[500] == 0x3F && kTickBitsTable[999] == 0x01);

}  // namespace

void SystemTickTimerInitialize(void) {
    SysTickPeriodSet(SystemControlClock / 1000);
    MyPrintf(Destination_USB, "\nSystem Tick 1ms\r");
    SysTickIntRegister(SysTick_Handler);
    SysTickIntEnable();
    SysTickEnable();
    _SysTickTimerFlag.b = 0;
    SysTickCounter = 0;
}

extern "C" void SysTick_Handler(void) {
    DBYTE count = static_cast<DBYTE>(SysTickCounter + 1);
    BYTE bits = kSecondBits;
    if (count < kTicksPerSecond) bits = kTickBitsTable[count];
    else count = 0;
    SysTickCounter = count;
    _SysTickTimerFlag.b = static_cast<BYTE>(_SysTickTimerFlag.b | bits);
}
