// 1 ms system tick: SysTick set-up and the due-flag bits it sets.
#pragma once
#include "Type.h"

// Due flags, one bit per period; set by the tick handler, cleared by the main loop.
inline constexpr BYTE SysTick_Flag_1ms = 0x01;
inline constexpr BYTE SysTick_Flag_10ms = 0x02;
inline constexpr BYTE SysTick_Flag_50ms = 0x04;
inline constexpr BYTE SysTick_Flag_100ms = 0x08;
inline constexpr BYTE SysTick_Flag_250ms = 0x10;
inline constexpr BYTE SysTick_Flag_500ms = 0x20;
inline constexpr BYTE SysTick_Flag_1000ms = 0x40;

extern volatile byte _SysTickTimerFlag;
extern volatile DBYTE SysTickCounter;  // milliseconds within the second, 1..1000, then 0

void SystemTickTimerInitialize(void);
extern "C" void SysTick_Handler(void);

// Tests and clears one due flag. The clear is an atomic read-modify-write of the
// flag byte (LDREXB/STREXB on the chip), so a bit the handler sets meanwhile stays set.
inline bool SysTick_Flag_Take(BYTE mask) {
    if ((_SysTickTimerFlag.b & mask) == 0) return false;
    __atomic_fetch_and(&_SysTickTimerFlag.b, static_cast<BYTE>(~mask), __ATOMIC_RELAXED);
    return true;
}
