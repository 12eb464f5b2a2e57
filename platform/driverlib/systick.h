// SysTick operations.
#pragma once
#include <cstdint>

void SysTickEnable(void);
void SysTickDisable(void);
void SysTickIntEnable(void);
void SysTickIntDisable(void);
void SysTickIntRegister(void (*pfnHandler)(void));
void SysTickIntUnregister(void);
// A period outside this range is ignored and the old one stays; 80000 is stored as 79999.
void SysTickPeriodSet(uint32_t ui32Period);  // 1 .. 16777216 clocks
uint32_t SysTickPeriodGet(void);
uint32_t SysTickValueGet(void);
