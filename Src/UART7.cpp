// Placeholder until the UART port driver is written.
#include "UART7.h"

volatile BYTE Uart7TxBuffer[UART7_TX_SIZE];
volatile DBYTE Uart7TxInPointer;
volatile DBYTE Uart7TxOutPointer;
volatile BYTE Uart7RxBuffer[UART7_RX_SIZE];
volatile DBYTE Uart7RxInPointer;
volatile DBYTE Uart7RxOutPointer;
BYTE Uart7CommandBuffer[UART7_COMMAND_SIZE];
DBYTE Uart7CommandBufferCounter;
volatile BOOL Uart7_Enable;
volatile QBYTE Uart7_Baud_rate;

void Uart7_Initialize(void) {}
extern "C" void UART7_IRQHandler(void) {}
void Uart7_Tx_Process(void) {}
void Uart7_Rx_Process(void) {}
void Uart7_PutChar(BYTE) {}
void Uart7_PrintString(BYTE*) {}
void UART7_Rx_Terminal_ACK(void) {}
