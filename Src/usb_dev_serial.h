// USB CDC serial link: device set-up and callbacks, the two byte rings, the
// transmit pump and command-frame reception.
#pragma once
#include <cstdint>

#include "Type.h"
#include "byte_ring.h"

inline constexpr DBYTE USB_RING_SIZE = 2048;

// Byte rings (shared with the USB interrupt)
extern volatile BYTE UsbTxBuffer[USB_RING_SIZE];
extern volatile DBYTE UsbTxInPointer;
extern volatile DBYTE UsbTxOutPointer;
extern volatile BYTE UsbRxBuffer[USB_RING_SIZE];
extern volatile DBYTE UsbRxInPointer;
extern volatile DBYTE UsbRxOutPointer;

// Command-frame reception
extern BYTE UsbCommandBuffer[128];
extern BYTE UsbCommandBufferCounter;
extern volatile unsigned char UsbGetRxMsg_EN;

// Link state
extern volatile unsigned char g_bUSBConfigured;
extern unsigned char g_bSendingBreak;

// The CDC device instance the USB library serves.
struct tUSBDCDCDevice;
extern tUSBDCDCDevice g_sCDCDevice;

void USB_Serial_Initialize(void);
// Main loop only. Appends `Length` bytes to the transmit ring as one block:
// all of them, or none (false) when the ring lacks the room. While the link is
// not configured the bytes are dropped (true).
bool USB_Tx_Write(const BYTE* Data, DBYTE Length);
// Main loop only. One whole line for the host: waits for room as
// USB_Tx_Wait_Room does (without serving the other ports); a line that still
// finds no room is not made, and counted in UsbTxLinesLost.
void USB_Tx_Line(const BYTE* Data, DBYTE Length);
extern volatile QBYTE UsbTxLinesLost;
void USB_PutChar(BYTE CharData);
void USB_PrintString(BYTE* String);
void USB_Tx_Process(void);
// Bytes the transmit ring takes now; while the link is down (bytes are dropped)
// the whole ring. Exact only with interrupts held off.
[[gnu::always_inline]] inline DBYTE USB_Tx_Room(void) {
    if (!g_bUSBConfigured) return USB_RING_SIZE - 1;  // every byte is dropped anyway
    return byte_ring::room(UsbTxInPointer, UsbTxOutPointer, USB_RING_SIZE);
}
// Main loop only: pumps the transmit ring, running `Serve` (may be nullptr)
// between tries, until `Bytes` more fit in it, for at most 1000 tries of
// 100 us or more; false if the room did not come (host not reading, or link down).
bool USB_Tx_Wait_Room(DBYTE Bytes, void (*Serve)(void));
// One receive step: takes at most the bytes pending when it starts, so a flood
// from the host never holds the main loop. A frame is closed (and its command
// run) only once the command's output fits (Terminal_Ready); until then its
// carriage return waits in the ring for a later pass, and the host is held
// off by the USB library once the rings are full.
void USB_Rx_Process(void);
uint32_t USB_Serial_ControlHandler(void* pvCBData, uint32_t ui32Event, uint32_t ui32MsgValue, void* pvMsgData);
uint32_t USB_Serial_TxHandler(void* pvCBData, uint32_t ui32Event, uint32_t ui32MsgValue, void* pvMsgData);
uint32_t USB_Serial_RxHandler(void* pvCBData, uint32_t ui32Event, uint32_t ui32MsgValue, void* pvMsgData);
