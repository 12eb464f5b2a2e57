// UART1 port: set-up, transmit and receive rings, interrupt handler.
#pragma once
#include "Type.h"
#include "uart_port.h"

inline constexpr DBYTE UART1_TX_SIZE = 1024;
inline constexpr DBYTE UART1_RX_SIZE = 256;
inline constexpr DBYTE UART1_COMMAND_SIZE = 256;

extern volatile BYTE Uart1TxBuffer[UART1_TX_SIZE];
extern volatile DBYTE Uart1TxInPointer;
extern volatile DBYTE Uart1TxOutPointer;
extern volatile BYTE Uart1RxBuffer[UART1_RX_SIZE];
extern volatile DBYTE Uart1RxInPointer;
extern volatile DBYTE Uart1RxOutPointer;
extern BYTE Uart1CommandBuffer[UART1_COMMAND_SIZE];
extern DBYTE Uart1CommandBufferCounter;
extern volatile BOOL Uart1_Enable;
extern volatile QBYTE Uart1_Baud_rate;
// Receive overrun state and the count of bytes lost on the port.
extern UartRxOverrun Uart1RxOverrun;

void Uart1_Initialize(void);
extern "C" void UART1_IRQHandler(void);
void Uart1_Tx_Process(void);
void Uart1_Rx_Process(void);
void Uart1_PutChar(BYTE CharData);
// Bytes the transmit ring takes now (a text longer than this would be cut).
DBYTE Uart1_Tx_Room(void);
void Uart1_PrintString(BYTE* String);
void UART1_Rx_Terminal_ACK(void);
