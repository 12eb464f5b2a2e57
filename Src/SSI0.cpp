// Placeholder until the flash driver is written.
#include "SSI0.h"

QBYTE SSI0_speed;

void SSI0_Initialize(void) {}
void SPIFlash_Sent_Byte(int) {}
void SPIFlash_Write_Enable(void) {}
uint8_t SPIFlash_Read_ReadStatus(uint32_t) { return 0; }
void SPIFlash_Read_Busy(void) {}
void SPIFlash_Read_NByte(uint8_t*, uint32_t, uint32_t) {}
void SPIFlash_Program_Page(uint8_t*, uint32_t, int) {}
void SPIFlash_Erase_Sector(uint32_t) {}
void SPIFlash_Global_Block_Protection_Unlock(void) {}
