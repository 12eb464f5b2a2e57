// SSI set-up and write-enable primitives for the serial flash.
#pragma once
#include <cstdint>

void SPIFlashInit(uint32_t ui32Base, uint32_t ui32Clock, uint32_t ui32BitRate);
void SPIFlashWriteEnable(uint32_t ui32Base);
