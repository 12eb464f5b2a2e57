// UART1 port: the device on it is polled once a second and its answers are
// logged to the external flash (port tag 2).
#include "UART1.h"

#include "Terminal.h"
#include "driverlib/gpio.h"
#include "driverlib/pin_map.h"
#include "driverlib/sysctl.h"
#include "hw/memmap.h"
#include "uart_log.h"
#include "uart_port.h"

volatile BYTE Uart1TxBuffer[UART1_TX_SIZE];
volatile DBYTE Uart1TxInPointer;
volatile DBYTE Uart1TxOutPointer;
volatile BYTE Uart1RxBuffer[UART1_RX_SIZE];
volatile DBYTE Uart1RxInPointer;
volatile DBYTE Uart1RxOutPointer;
// Old bytes remain after an answer is finished; only the first two are set to 0xFF, so a stale
// address and function cannot make the next answer look complete early.
BYTE Uart1CommandBuffer[UART1_COMMAND_SIZE];
// Bytes gathered so far. It returns to 0 while neither of the first two bytes fits an answer's
// start, which skips noise between answers.
DBYTE Uart1CommandBufferCounter;
volatile BOOL Uart1_Enable;
volatile QBYTE Uart1_Baud_rate;
UartRxOverrun Uart1RxOverrun;
// Set to 1 when received bytes were lost, because a leftover fragment can begin like a real
// answer; the CRC then decides whether the next one is logged.
BYTE Uart1RxAfterLoss;

namespace {

constexpr UartPort kPort = {
    .base = UART1_BASE,
    .peripheral = SYSCTL_PERIPH_UART1,
    .gpio_base = GPIO_PORTC_BASE,
    .rx_pin_config = GPIO_PC4_U1RX,
    .tx_pin_config = GPIO_PC5_U1TX,
    .pins = GPIO_PIN_4 | GPIO_PIN_5,
    .handler = UART1_IRQHandler,
    .extra_setup = nullptr,
    .tx_buffer = Uart1TxBuffer,
    .tx_size = UART1_TX_SIZE,
    .tx_in = &Uart1TxInPointer,
    .tx_out = &Uart1TxOutPointer,
    .rx_buffer = Uart1RxBuffer,
    .rx_size = UART1_RX_SIZE,
    .rx_in = &Uart1RxInPointer,
    .rx_out = &Uart1RxOutPointer,
    .command_counter = &Uart1CommandBufferCounter,
    .enable = &Uart1_Enable,
    .baud_rate = &Uart1_Baud_rate,
    .rx_overrun = &Uart1RxOverrun,
};

// Tag 2 is the third byte of each record: serial number 0x0102 gives 01 02 02, then the answer,
// cut at 124 bytes, and a ".". UART0 draws on the same serial numbers, so the tag tells the ports
// apart.
constexpr UartLogPort kLog = {
    .port = kPort,
    .command_buffer = Uart1CommandBuffer,
    .command_size = UART1_COMMAND_SIZE,
    .command_counter = &Uart1CommandBufferCounter,
    .record = &UART1_Rx_Terminal_Msg,
    .tag = 2,
    .store = UART1_Rx_Terminal_ACK,
    .after_loss = &Uart1RxAfterLoss,
};

}  // namespace

void Uart1_Initialize(void) { uart_port::initialize(kPort); }
extern "C" void UART1_IRQHandler(void) { uart_port::irq_handler(kPort); }
void Uart1_Tx_Process(void) { uart_port::tx_process(kPort); }
void Uart1_Rx_Process(void) { uart_log::rx_process(kLog); }
void Uart1_PutChar(BYTE CharData) { uart_port::put_char(kPort, CharData); }
DBYTE Uart1_Tx_Room(void) { return uart_port::tx_room(kPort); }
void Uart1_PrintString(BYTE* String) { uart_port::print_string(kPort, String); }
// Needs the record already built, since it only writes UART1_Rx_Terminal_Msg to the slot of the
// current serial number.
void UART1_Rx_Terminal_ACK(void) { uart_log::store_record(UART1_Rx_Terminal_Msg); }
