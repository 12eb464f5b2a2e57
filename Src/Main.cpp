// Main loop: the due tick flags, then every port's transmit and receive turn.
#include "Main.h"

#include "CAN0.h"
#include "SSI0.h"
#include "System.h"
#include "SystemTickTimer.h"
#include "Terminal.h"
#include "UART0.h"
#include "UART1.h"
#include "UART7.h"
#include "driverlib/gpio.h"
#include "uart_log.h"
#include "hw/memmap.h"
#include "usb_dev_serial.h"

namespace {

// Modbus RTU read of 36 holding registers from slave 0xAA, with its CRC.
constexpr BYTE kPollRequest[8] = {0xAA, 0x03, 0x00, 0x00, 0x00, 0x24, 0x5C, 0x0A};
static_assert(sizeof kPollRequest == 8 && kPollRequest[5] == MODBUS_POLL_REGISTERS);

// The address line of the last test record waits here while the USB link has
// no room for it whole (a flash listing may hold the ring full).
constexpr DBYTE kTestLineMax = sizeof "\n Write Data Address 4294967295\r" - 1;
bool Test_Line_Pending;
QBYTE Test_Line_Address;

void Test_Line_Process() {
    if (!Test_Line_Pending || USB_Tx_Room() < kTestLineMax) return;
    Test_Line_Pending = false;
    MyPrintf(Destination_USB, "\n Write Data Address %l\r", Test_Line_Address);
}

void Flash_Test_Record_Write() {
    const DBYTE sn = Flash_Data_SN;
    BYTE record[8] = {static_cast<BYTE>(sn >> 8), static_cast<BYTE>(sn), 2, 3, 4, 5, 6, 7};
    const QBYTE address = uart_log::slot_address(sn);
    SPIFlash_Program_Page(record, address, sizeof record);
    Test_Line_Address = address;
    Test_Line_Pending = true;
    Test_Line_Process();
    Flash_Data_SN = uart_log::next_serial(sn);
}

void Once_A_Second() {
    if (EEPROM_Test != 0) Flash_Test_Record_Write();
    if (Uart1_Enable != 0)
        for (BYTE b : kPollRequest) Uart1_PutChar(b);
    if (Uart0_Enable != 0)
        for (BYTE b : kPollRequest) Uart0_PutChar(b);
}

void Tick_Process() {
    SysTick_Flag_Take(SysTick_Flag_10ms);
    if (SysTick_Flag_Take(SysTick_Flag_500ms)) GPIOPinToggle(GPIO_PORTD_BASE, GPIO_PIN_6);
    if (SysTick_Flag_Take(SysTick_Flag_1000ms)) Once_A_Second();
    Test_Line_Process();
}

void Ports_Process() {
    if (CAN0_Enable != 0) {
        CAN0_Tx_Process();
        CAN0_Rx_Process();
    }
    if (Uart7_Enable != 0) {
        Uart7_Tx_Process();
        Uart7_Rx_Process();
    }
    if (Uart0_Enable != 0) {
        Uart0_Tx_Process();
        Uart0_Rx_Process();
    }
    if (Uart1_Enable != 0) {
        Uart1_Tx_Process();
        Uart1_Rx_Process();
    }
}

// During a flash erase or program: frames the CAN interrupt keeps storing go on
// to the USB link, so the receive ring does not overflow behind the wait.
void Flash_Wait_Serve() {
    if (CAN0_Enable == 0) return;
    CAN0_Rx_Process();
    USB_Tx_Process();
}

}  // namespace

void Main_Loop_Serve(void) {
    Tick_Process();
    USB_Tx_Process();
    Ports_Process();
}

int main(void) {
    SystemInitialize();
    SPIFlash_Global_Block_Protection_Unlock();
    SPIFlash_Read_Busy();
    SPIFlash_Read_Busy();
    SPIFlash_Set_Wait_Serve(Flash_Wait_Serve);
    EEPROM_Test = 0;

    for (;;) {
        Tick_Process();
        USB_Tx_Process();
        USB_Rx_Process();
        Ports_Process();
    }
}
