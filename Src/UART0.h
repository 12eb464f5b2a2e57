// UART0 port: set-up, transmit and receive rings, interrupt handler.
#pragma once
#include "Type.h"
#include "uart_port.h"

inline constexpr DBYTE UART0_TX_SIZE = 1024;
inline constexpr DBYTE UART0_RX_SIZE = 256;
inline constexpr DBYTE UART0_COMMAND_SIZE = 256;

extern volatile BYTE Uart0TxBuffer[UART0_TX_SIZE];
extern volatile DBYTE Uart0TxInPointer;
extern volatile DBYTE Uart0TxOutPointer;
extern volatile BYTE Uart0RxBuffer[UART0_RX_SIZE];
extern volatile DBYTE Uart0RxInPointer;
extern volatile DBYTE Uart0RxOutPointer;
extern BYTE Uart0CommandBuffer[UART0_COMMAND_SIZE];
extern DBYTE Uart0CommandBufferCounter;
extern volatile BOOL Uart0_Enable;
extern volatile QBYTE Uart0_Baud_rate;
// Receive overrun state and the count of bytes lost on the port.
extern UartRxOverrun Uart0RxOverrun;

void Uart0_Initialize(void);
extern "C" void UART0_IRQHandler(void);
void Uart0_Tx_Process(void);
void Uart0_Rx_Process(void);
void Uart0_PutChar(BYTE CharData);
// Bytes the transmit ring takes now (a text longer than this would be cut).
DBYTE Uart0_Tx_Room(void);
void Uart0_PrintString(BYTE* String);
void UART0_Rx_Terminal_ACK(void);
