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
BYTE Uart1CommandBuffer[UART1_COMMAND_SIZE];
DBYTE Uart1CommandBufferCounter;
volatile BOOL Uart1_Enable;
volatile QBYTE Uart1_Baud_rate;
UartRxOverrun Uart1RxOverrun;
BYTE Uart1RxAfterLoss;

namespace {

constexpr UartPort kPort = {
    UART1_BASE, SYSCTL_PERIPH_UART1, GPIO_PORTC_BASE, GPIO_PC4_U1RX, GPIO_PC5_U1TX, GPIO_PIN_4 | GPIO_PIN_5,
    UART1_IRQHandler, nullptr,
    Uart1TxBuffer, UART1_TX_SIZE, &Uart1TxInPointer, &Uart1TxOutPointer,
    Uart1RxBuffer, UART1_RX_SIZE, &Uart1RxInPointer, &Uart1RxOutPointer,
    &Uart1CommandBufferCounter, &Uart1_Enable, &Uart1_Baud_rate, &Uart1RxOverrun,
};

constexpr UartLogPort kLog = {
    kPort, Uart1CommandBuffer, UART1_COMMAND_SIZE, &Uart1CommandBufferCounter, &UART1_Rx_Terminal_Msg, 2,
    UART1_Rx_Terminal_ACK, &Uart1RxAfterLoss,
};

}  // namespace

void Uart1_Initialize(void) { uart_port::initialize(kPort); }
extern "C" void UART1_IRQHandler(void) { uart_port::irq_handler(kPort); }
void Uart1_Tx_Process(void) { uart_port::tx_process(kPort); }
void Uart1_Rx_Process(void) { uart_log::rx_process(kLog); }
void Uart1_PutChar(BYTE CharData) { uart_port::put_char(kPort, CharData); }
DBYTE Uart1_Tx_Room(void) { return uart_port::tx_room(kPort); }
void Uart1_PrintString(BYTE* String) { uart_port::print_string(kPort, String); }
void UART1_Rx_Terminal_ACK(void) { uart_log::store_record(UART1_Rx_Terminal_Msg); }
