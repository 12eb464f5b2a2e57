// UART0 port: the device on it is polled once a second and its answers are
// logged to the external flash (port tag 1).
#include "UART0.h"

#include "Terminal.h"
#include "driverlib/gpio.h"
#include "driverlib/pin_map.h"
#include "driverlib/sysctl.h"
#include "hw/memmap.h"
#include "uart_log.h"
#include "uart_port.h"

volatile BYTE Uart0TxBuffer[UART0_TX_SIZE];
volatile DBYTE Uart0TxInPointer;
volatile DBYTE Uart0TxOutPointer;
volatile BYTE Uart0RxBuffer[UART0_RX_SIZE];
volatile DBYTE Uart0RxInPointer;
volatile DBYTE Uart0RxOutPointer;
// An answer may arrive over several passes of Uart0_Rx_Process, so its bytes stay here in between.
// One that is complete when a pass runs out of bytes is stored in that same pass.
BYTE Uart0CommandBuffer[UART0_COMMAND_SIZE];
// Index for the next byte in Uart0CommandBuffer, back to 0 on reaching 256; kPort and kLog must
// point at this same counter.
DBYTE Uart0CommandBufferCounter;
volatile BOOL Uart0_Enable;
volatile QBYTE Uart0_Baud_rate;
UartRxOverrun Uart0RxOverrun;
// 1 from a receive loss until the next answer is finished. While set, that answer is stored only
// if its CRC matches; either way the flag is then cleared.
BYTE Uart0RxAfterLoss;

namespace {

constexpr UartPort kPort = {
    .base = UART0_BASE,
    .peripheral = SYSCTL_PERIPH_UART0,
    .gpio_base = GPIO_PORTA_BASE,
    .rx_pin_config = GPIO_PA0_U0RX,
    .tx_pin_config = GPIO_PA1_U0TX,
    .pins = GPIO_PIN_0 | GPIO_PIN_1,
    .handler = UART0_IRQHandler,
    .extra_setup = nullptr,
    .tx_buffer = Uart0TxBuffer,
    .tx_size = UART0_TX_SIZE,
    .tx_in = &Uart0TxInPointer,
    .tx_out = &Uart0TxOutPointer,
    .rx_buffer = Uart0RxBuffer,
    .rx_size = UART0_RX_SIZE,
    .rx_in = &Uart0RxInPointer,
    .rx_out = &Uart0RxOutPointer,
    .command_counter = &Uart0CommandBufferCounter,
    .enable = &Uart0_Enable,
    .baud_rate = &Uart0_Baud_rate,
    .rx_overrun = &Uart0RxOverrun,
};

// record and store must concern the same message: uart_log fills it through the pointer, then
// calls the function to write it. With L = 4 an answer has 9 bytes, and its record text 3 + 9 + 1
// = 13.
constexpr UartLogPort kLog = {
    .port = kPort,
    .command_buffer = Uart0CommandBuffer,
    .command_size = UART0_COMMAND_SIZE,
    .command_counter = &Uart0CommandBufferCounter,
    .record = &UART0_Rx_Terminal_Msg,
    .tag = 1,
    .store = UART0_Rx_Terminal_ACK,
    .after_loss = &Uart0RxAfterLoss,
};

}  // namespace

void Uart0_Initialize(void) { uart_port::initialize(kPort); }
extern "C" void UART0_IRQHandler(void) { uart_port::irq_handler(kPort); }
void Uart0_Tx_Process(void) { uart_port::tx_process(kPort); }
void Uart0_Rx_Process(void) { uart_log::rx_process(kLog); }
void Uart0_PutChar(BYTE CharData) { uart_port::put_char(kPort, CharData); }
DBYTE Uart0_Tx_Room(void) { return uart_port::tx_room(kPort); }
void Uart0_PrintString(BYTE* String) { uart_port::print_string(kPort, String); }
// Programs the slot of the current Flash_Data_SN, which uart_log advances only after this returns.
void UART0_Rx_Terminal_ACK(void) { uart_log::store_record(UART0_Rx_Terminal_Msg); }
