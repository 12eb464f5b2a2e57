// SSI set-up and write-enable primitives for the serial flash.
#include "spi_flash.h"

#include "driverlib/ssi.h"

namespace {
constexpr uint32_t kCmdWriteEnable = 0x06;
constexpr uint32_t kFrameBits = 8;
}  // namespace

void SPIFlashInit(uint32_t ui32Base, uint32_t ui32Clock, uint32_t ui32BitRate) {
    SSIConfigSetExpClk(ui32Base, ui32Clock, SSI_FRF_MOTO_MODE_0, SSI_MODE_MASTER, ui32BitRate, kFrameBits);
    SSIAdvModeSet(ui32Base, SSI_ADV_MODE_READ_WRITE);
    // Chip select stays low between bytes, so a command with its address and data is one frame
    // until a FrameEnd write closes it.
    SSIAdvFrameHoldEnable(ui32Base);
    SSIEnable(ui32Base);
}

void SPIFlashWriteEnable(uint32_t ui32Base) {
    SSIAdvModeSet(ui32Base, SSI_ADV_MODE_WRITE);
    // Ends the frame after this single byte, as the flash accepts write enable only when chip
    // select rises.
    SSIAdvDataPutFrameEnd(ui32Base, kCmdWriteEnable);
}
