// Calls into the on-chip ROM.
#pragma once
#include <cstdint>

#include "hw/port.h"

// Hands the processor to the ROM USB boot loader (DFU); `desc_info` is its
// descriptor block, or 0 for the ROM's defaults. Never returns.
[[noreturn]] inline void ROM_UpdateUSB(uint8_t* desc_info) { hw::rom_update_usb(desc_info); }
