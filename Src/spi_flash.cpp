// Placeholder until the flash driver is written.
#include "spi_flash.h"

void SPIFlashInit(uint32_t, uint32_t, uint32_t) {}
void SPIFlashWriteEnable(uint32_t) {}
