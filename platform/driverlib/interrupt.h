// NVIC operations and run-time handler registration into the RAM vector table.
#pragma once
#include <cstdint>

#include "hw/memmap.h"

bool IntMasterEnable(void);  // returns the previous mask state (true = was masked)
bool IntMasterDisable(void);
void IntEnable(uint32_t ui32Interrupt);  // vector index (INT_UART0, FAULT_SYSTICK, ...)
void IntDisable(uint32_t ui32Interrupt);
bool IntIsEnabled(uint32_t ui32Interrupt);
void IntPrioritySet(uint32_t ui32Interrupt, uint8_t ui8Priority);
// First use copies the active vector table into a 1024-byte-aligned RAM table
// and points VTOR at it; then writes the handler into the copy.
void IntRegister(uint32_t ui32Interrupt, void (*pfnHandler)(void));
void IntUnregister(uint32_t ui32Interrupt);
