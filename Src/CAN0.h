// CAN0 port: controller set-up, message objects, interrupt handler, the
// transmit and receive frame rings, the receive reports and error handling.
#pragma once
#include "Type.h"
#include "board_limits.h"
#include "driverlib/can.h"

// One CAN frame, copied and passed whole.
struct Struct_CAN_Message {
    Qbyte CommandID;      // identifier, right-aligned (11 or 29 bits)
    BYTE Length;          // data bytes 0-8; for a remote frame the length it announces
    BYTE MessageData[8];  // bus order: [0] is the first byte on the wire
};

inline constexpr BYTE CAN0_DATA_MAX = 8;
inline constexpr BYTE CAN0_Mode_Standard = 0x41;  // 'A': 11-bit identifiers; anything else 29-bit

// _CAN0_Flag bits
inline constexpr BYTE CAN0_Flag_Busy = 0x01;   // a record is in message object 1
inline constexpr BYTE CAN0_Flag_Error = 0x80;  // the handler saw an error; the receive process reports it

extern Struct_CAN_Message CAN0_TxCommandBuffer[CAN0_RING_SIZE];
extern volatile BYTE CAN0_TxCommandInPointer;
extern volatile BYTE CAN0_TxCommandOutPointer;
extern Struct_CAN_Message CAN0_RxCommandBuffer[CAN0_RING_SIZE];
extern volatile BYTE CAN0_RxCommandInPointer;
extern volatile BYTE CAN0_RxCommandOutPointer;

extern volatile QBYTE CAN0_Speed;  // bit/s
// The rate the last CAN0_Initialize set up: CAN0_Speed or the nearest within
// 0.5 % that the bit timing makes; 0 when none is that close (the port is off).
extern volatile QBYTE CAN0_Bit_Rate;
extern volatile BYTE CAN0_Mode;
extern volatile BOOL CAN0_Enable;
extern volatile BOOL fCAN0_LineError;  // off after an error until the next CAN0_Initialize
extern volatile QBYTE CAN0_IntStatus;  // cause read at the handler's last entry
extern volatile QBYTE CAN0_Status;     // CANSTS read at the last status interrupt
extern volatile byte _CAN0_Flag;

extern tCANMsgObject CAN0_MsgObject1;
extern BYTE CAN0_MsgObject1_MsgData[8];
extern tCANMsgObject CAN0_MsgObject2;
extern BYTE CAN0_MsgObject2_MsgData[8];

// Losses since start-up, shown by the status command while any is nonzero.
extern volatile QBYTE CAN0_TxLost;    // records refused by a full transmit ring
extern volatile QBYTE CAN0_RxLost;    // frames refused by a full receive ring or overwritten in object 2
extern volatile QBYTE CAN0_LineLost;  // diagnostic lines of the handler that found the USB ring full

void CAN0_Initialize(void);
void CAN0_TurnOff(void);
void CAN0_State_Clean(void);
void CAN0_MessageObject2_Set(void);
void CAN0_MessageObject1_Set(Struct_CAN_Message CAN_Message);
extern "C" void CAN0_IRQHandler(void);

void Push_CAN0_TxCommand(Struct_CAN_Message Temp_CAN_Message);
void CAN0_Tx_Process(void);
void CAN0_Tx_Send(Struct_CAN_Message CAN_Message);
void CAN0_Rx_Process(void);
