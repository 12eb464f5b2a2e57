// SPI NOR flash on SSI0 (chip select PA3): blocking device operations.
#pragma once
#include <cstdint>

#include "Type.h"

extern QBYTE SSI0_speed;

void SSI0_Initialize(void);
void SPIFlash_Sent_Byte(int TxData);
void SPIFlash_Write_Enable(void);
uint8_t SPIFlash_Read_ReadStatus(uint32_t ui32Base);
// Waits until the device is ready, running the wait service (if one is set)
// between status polls.
void SPIFlash_Read_Busy(void);
// Work that must go on during the flash's erase and program times (draining
// interrupt-filled rings to the USB link). It must not touch SSI0 or the flash.
void SPIFlash_Set_Wait_Serve(void (*Serve)(void));
void SPIFlash_Read_NByte(uint8_t* pui8Data, uint32_t ReadAddr, uint32_t ui32Count);
void SPIFlash_Program_Page(uint8_t* Prog_data, uint32_t Dst, int nByte);
void SPIFlash_Erase_Sector(uint32_t SectorAddr);
void SPIFlash_Global_Block_Protection_Unlock(void);
