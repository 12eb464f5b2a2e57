// Placeholder until the UART port driver is written.
#include "UART1.h"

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

void Uart1_Initialize(void) {}
extern "C" void UART1_IRQHandler(void) {}
void Uart1_Tx_Process(void) {}
void Uart1_Rx_Process(void) {}
void Uart1_PutChar(BYTE) {}
void Uart1_PrintString(BYTE*) {}
void UART1_Rx_Terminal_ACK(void) {}
