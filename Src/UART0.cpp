// Placeholder until the UART port driver is written.
#include "UART0.h"

volatile BYTE Uart0TxBuffer[UART0_TX_SIZE];
volatile DBYTE Uart0TxInPointer;
volatile DBYTE Uart0TxOutPointer;
volatile BYTE Uart0RxBuffer[UART0_RX_SIZE];
volatile DBYTE Uart0RxInPointer;
volatile DBYTE Uart0RxOutPointer;
BYTE Uart0CommandBuffer[UART0_COMMAND_SIZE];
DBYTE Uart0CommandBufferCounter;
volatile BOOL Uart0_Enable;
volatile QBYTE Uart0_Baud_rate;

void Uart0_Initialize(void) {}
extern "C" void UART0_IRQHandler(void) {}
void Uart0_Tx_Process(void) {}
void Uart0_Rx_Process(void) {}
void Uart0_PutChar(BYTE) {}
void Uart0_PrintString(BYTE*) {}
void UART0_Rx_Terminal_ACK(void) {}
