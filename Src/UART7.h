// UART7 port: set-up, transmit and receive rings, interrupt handler.
#pragma once
#include "Type.h"
#include "uart_port.h"

inline constexpr DBYTE UART7_TX_SIZE = 1024;
inline constexpr DBYTE UART7_RX_SIZE = 80;
inline constexpr DBYTE UART7_COMMAND_SIZE = 128;

extern volatile BYTE Uart7TxBuffer[UART7_TX_SIZE];
extern volatile DBYTE Uart7TxInPointer;
extern volatile DBYTE Uart7TxOutPointer;
extern volatile BYTE Uart7RxBuffer[UART7_RX_SIZE];
extern volatile DBYTE Uart7RxInPointer;
extern volatile DBYTE Uart7RxOutPointer;
extern BYTE Uart7CommandBuffer[UART7_COMMAND_SIZE];
extern DBYTE Uart7CommandBufferCounter;
extern volatile BOOL Uart7_Enable;
extern volatile QBYTE Uart7_Baud_rate;
// Receive overrun state and the count of bytes lost on the port.
extern UartRxOverrun Uart7RxOverrun;

void Uart7_Initialize(void);
extern "C" void UART7_IRQHandler(void);
void Uart7_Tx_Process(void);
void Uart7_Rx_Process(void);
void Uart7_PutChar(BYTE CharData);
// Bytes the transmit ring takes now (a text longer than this would be cut).
DBYTE Uart7_Tx_Room(void);
void Uart7_PrintString(BYTE* String);
void UART7_Rx_Terminal_ACK(void);
