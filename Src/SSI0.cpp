// SPI NOR flash on SSI0: clock PA2, MISO PA4, MOSI PA5, chip select PA3 as a
// plain GPIO (active low). Every operation blocks until its last byte has left
// the SSI and leaves chip select high.
#include "SSI0.h"

#include "System.h"
#include "board_limits.h"
#include "driverlib/gpio.h"
#include "driverlib/pin_map.h"
#include "driverlib/ssi.h"
#include "driverlib/sysctl.h"
#include "hw/memmap.h"
#include "spi_flash.h"

QBYTE SSI0_speed;

namespace {

constexpr QBYTE kSSI0BitRate = 8000000;

// Device commands
constexpr uint32_t kCmdReadStatus = 0x05;
constexpr uint32_t kCmdRead = 0x03;
constexpr uint32_t kCmdPageProgram = 0x02;
constexpr uint32_t kCmdSectorErase = 0x20;
constexpr uint32_t kCmdGlobalUnlock = 0x98;
constexpr uint32_t kDummy = 0x00;

constexpr uint8_t kStatusBusy = 0x80;
constexpr uint32_t kBusyPollDelay = 3000;  // SysCtlDelay loops (3 cycles each)
// Status reads before the poll gives up on a device that never reports
// ready: with the pause between reads about 560 ms at 80 MHz, above the
// slowest 4 KB sector erase of common serial NOR parts (400 ms) and over 20
// times the 25 ms of this board's device.
constexpr uint32_t kBusyPollLimit = 5000;

constexpr uint32_t kSectorSize = SPI_FLASH_SECTOR_SIZE;
constexpr uint32_t kFirstSlotLimit = LOG_SLOT_SIZE;
constexpr uint32_t kFlashSize = SPI_FLASH_SIZE;

inline void Flash_Select(void) { GPIOPinWrite(GPIO_PORTA_BASE, GPIO_PIN_3, 0); }
inline void Flash_Deselect(void) { GPIOPinWrite(GPIO_PORTA_BASE, GPIO_PIN_3, GPIO_PIN_3); }

inline void SSI0_Wait_Idle(void) {
    while (SSIBusy(SSI0_BASE)) {
    }
}

void SSI_Rx_Flush(uint32_t ui32Base) {
    uint32_t discard;
    while (SSIDataGetNonBlocking(ui32Base, &discard) != 0) {
    }
}

// Address bits 23-16, 15-8, 7-0; bits 31-24 are not sent.
void SPIFlash_Sent_Address(uint32_t Address) {
    SPIFlash_Sent_Byte(static_cast<int>((Address >> 16) & 0xFF));
    SPIFlash_Sent_Byte(static_cast<int>((Address >> 8) & 0xFF));
    SPIFlash_Sent_Byte(static_cast<int>(Address & 0xFF));
}

}  // namespace

void SSI0_Initialize(void) {
    SSI0_speed = kSSI0BitRate;
    SysCtlPeripheralEnable(SYSCTL_PERIPH_SSI0);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOA);

    GPIOPinConfigure(GPIO_PA2_SSI0CLK);
    GPIOPinConfigure(GPIO_PA4_SSI0RX);
    GPIOPinConfigure(GPIO_PA5_SSI0TX);
    GPIOPinTypeSSI(GPIO_PORTA_BASE, GPIO_PIN_2 | GPIO_PIN_4 | GPIO_PIN_5);

    SPIFlashInit(SSI0_BASE, SystemControlClock, SSI0_speed);
    SSIEnable(SSI0_BASE);

    GPIOPinTypeGPIOOutput(GPIO_PORTA_BASE, GPIO_PIN_3);
    GPIOPadConfigSet(GPIO_PORTA_BASE, GPIO_PIN_3, GPIO_STRENGTH_2MA, GPIO_PIN_TYPE_STD_WPD);
    Flash_Deselect();
}

// The frame received meanwhile stays in the receive FIFO; the reads flush it.
void SPIFlash_Sent_Byte(int TxData) {
    SSIDataPut(SSI0_BASE, static_cast<uint32_t>(TxData) & 0xFF);
    SSI0_Wait_Idle();
}

void SPIFlash_Write_Enable(void) {
    Flash_Select();
    SPIFlashWriteEnable(SSI0_BASE);
    SSI0_Wait_Idle();
    Flash_Deselect();
}

// The caller holds chip select low; the device repeats its status for as long
// as it stays selected.
uint8_t SPIFlash_Read_ReadStatus(uint32_t ui32Base) {
    SSI_Rx_Flush(ui32Base);
    SPIFlash_Sent_Byte(kCmdReadStatus);
    SSIDataPut(SSI0_BASE, kDummy);
    SSI0_Wait_Idle();
    uint32_t during_command, status;
    SSIDataGet(SSI0_BASE, &during_command);
    SSIDataGet(SSI0_BASE, &status);
    return static_cast<uint8_t>(status);
}

// One chip-select cycle for the whole poll. A device that stays busy past the
// poll limit (or is absent, its data line reading ones) is given up on: the
// call returns as if ready and the following commands go unanswered.
namespace {
void (*Wait_Serve)(void);
}  // namespace

void SPIFlash_Set_Wait_Serve(void (*Serve)(void)) { Wait_Serve = Serve; }

void SPIFlash_Read_Busy(void) {
    Flash_Select();
    for (uint32_t polls = 1; (SPIFlash_Read_ReadStatus(SSI0_BASE) & kStatusBusy) != 0; ++polls) {
        if (polls >= kBusyPollLimit) break;
        SysCtlDelay(kBusyPollDelay);
        if (Wait_Serve != nullptr) Wait_Serve();
    }
    Flash_Deselect();
}

void SPIFlash_Read_NByte(uint8_t* pui8Data, uint32_t ReadAddr, uint32_t ui32Count) {
    if (ui32Count == 0) return;  // nothing to read: no transfer, the buffer untouched

    Flash_Select();
    SSI_Rx_Flush(SSI0_BASE);

    SSIAdvModeSet(SSI0_BASE, SSI_ADV_MODE_WRITE);
    SSIDataPut(SSI0_BASE, kCmdRead);
    SSIDataPut(SSI0_BASE, (ReadAddr >> 16) & 0xFF);
    SSIDataPut(SSI0_BASE, (ReadAddr >> 8) & 0xFF);
    SSIDataPut(SSI0_BASE, ReadAddr & 0xFF);
    SSIAdvModeSet(SSI0_BASE, SSI_ADV_MODE_READ_WRITE);

    uint32_t frame;
    for (int i = 0; i < 4; ++i) SSIDataGet(SSI0_BASE, &frame);  // answered during command and address

    // One dummy stays queued ahead of each read, so the clock never pauses
    // between data bytes and the receive FIFO holds at most two frames.
    if (ui32Count == 1) {
        SSIAdvDataPutFrameEnd(SSI0_BASE, kDummy);
        SSIDataGet(SSI0_BASE, &frame);
        pui8Data[0] = static_cast<uint8_t>(frame);
    } else {
        SSIDataPut(SSI0_BASE, kDummy);
        uint32_t k = 0;
        for (; k < ui32Count - 2; ++k) {
            SSIDataPut(SSI0_BASE, kDummy);
            SSIDataGet(SSI0_BASE, &frame);
            pui8Data[k] = static_cast<uint8_t>(frame);
        }
        SSIAdvDataPutFrameEnd(SSI0_BASE, kDummy);
        SSIDataGet(SSI0_BASE, &frame);
        pui8Data[k++] = static_cast<uint8_t>(frame);
        SSIDataGet(SSI0_BASE, &frame);
        pui8Data[k] = static_cast<uint8_t>(frame);
    }
    Flash_Deselect();
}

// Erase-ahead for the 1 KB record slots (four to a sector): the first slot
// erases sectors 0 and 1, the first slot of any later sector erases the
// sector after it, so every slot is erased before the writer reaches it.
// The test uses the full 32-bit address; the device sees its low 24 bits.
// The last sector of the device has no sector after it: the erase-ahead
// would wrap to sector 0 and is left out.
void SPIFlash_Program_Page(uint8_t* Prog_data, uint32_t Dst, int nByte) {
    const uint16_t count = static_cast<uint16_t>(nByte);

    SPIFlash_Read_Busy();
    if (Dst < kFirstSlotLimit) {
        SPIFlash_Erase_Sector(Dst);
        SPIFlash_Read_Busy();
        SPIFlash_Erase_Sector(Dst + kSectorSize);
        SPIFlash_Read_Busy();
    } else if (Dst >= kSectorSize && Dst % kSectorSize == 0 && Dst % kFlashSize < kFlashSize - kSectorSize) {
        SPIFlash_Erase_Sector(Dst + kSectorSize);
        SPIFlash_Read_Busy();
    }

    SPIFlash_Write_Enable();
    Flash_Select();
    SPIFlash_Sent_Byte(kCmdPageProgram);
    SPIFlash_Sent_Address(Dst);
    for (uint16_t i = 0; i < count; ++i) SPIFlash_Sent_Byte(Prog_data[i]);
    Flash_Deselect();

    SPIFlash_Read_Busy();
}

// Returns without waiting for the erase; callers poll SPIFlash_Read_Busy next.
void SPIFlash_Erase_Sector(uint32_t SectorAddr) {
    SPIFlash_Read_Busy();
    SPIFlash_Write_Enable();
    Flash_Select();
    SPIFlash_Sent_Byte(kCmdSectorErase);
    SPIFlash_Sent_Address(SectorAddr);
    SSI0_Wait_Idle();
    Flash_Deselect();
}

void SPIFlash_Global_Block_Protection_Unlock(void) {
    SPIFlash_Write_Enable();
    Flash_Select();
    SPIFlash_Sent_Byte(kCmdGlobalUnlock);
    SSI0_Wait_Idle();
    Flash_Deselect();
}
