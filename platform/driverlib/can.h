// CAN controller operations (Bosch C_CAN): message objects through the IF1/IF2
// interface registers, bit timing, interrupts and status.
#pragma once
#include <cstdint>
#include <cstring>

#include "hw/port.h"
#include "hw/regs_can.h"

// Description of one message object for CANMessageSet / CANMessageGet.
struct tCANMsgObject {
    uint32_t ui32MsgID;
    uint32_t ui32MsgIDMask;
    uint32_t ui32Flags;
    uint32_t ui32MsgLen;
    uint8_t* pui8MsgData;
};

// tCANMsgObject.ui32Flags
inline constexpr uint32_t MSG_OBJ_NO_FLAGS = 0x000;
inline constexpr uint32_t MSG_OBJ_TX_INT_ENABLE = 0x001;
inline constexpr uint32_t MSG_OBJ_RX_INT_ENABLE = 0x002;
inline constexpr uint32_t MSG_OBJ_EXTENDED_ID = 0x004;
inline constexpr uint32_t MSG_OBJ_USE_ID_FILTER = 0x008;
inline constexpr uint32_t MSG_OBJ_USE_DIR_FILTER = 0x010 | MSG_OBJ_USE_ID_FILTER;
inline constexpr uint32_t MSG_OBJ_USE_EXT_FILTER = 0x020 | MSG_OBJ_USE_ID_FILTER;
inline constexpr uint32_t MSG_OBJ_REMOTE_FRAME = 0x040;
inline constexpr uint32_t MSG_OBJ_NEW_DATA = 0x080;
inline constexpr uint32_t MSG_OBJ_DATA_LOST = 0x100;
inline constexpr uint32_t MSG_OBJ_FIFO = 0x200;
static_assert((MSG_OBJ_RX_INT_ENABLE | MSG_OBJ_USE_DIR_FILTER) == 0x1A);
static_assert((MSG_OBJ_RX_INT_ENABLE | MSG_OBJ_EXTENDED_ID | MSG_OBJ_USE_EXT_FILTER) == 0x2E);

enum tMsgObjType {
    MSG_OBJ_TYPE_TX,           // sends a data frame now
    MSG_OBJ_TYPE_TX_REMOTE,    // sends a remote frame now; the answer is received into the object
    MSG_OBJ_TYPE_RX,           // receives data frames
    MSG_OBJ_TYPE_RX_REMOTE,    // receives remote frames (a transmit object without automatic answer)
    MSG_OBJ_TYPE_RXTX_REMOTE,  // answers matching remote frames with its data automatically
};

// CANIntEnable / CANIntDisable: the CTL bits IE, SIE and EIE.
inline constexpr uint32_t CAN_INT_MASTER = hw::can::CTL_IE;
inline constexpr uint32_t CAN_INT_STATUS = hw::can::CTL_SIE;
inline constexpr uint32_t CAN_INT_ERROR = hw::can::CTL_EIE;
static_assert((CAN_INT_MASTER | CAN_INT_ERROR | CAN_INT_STATUS) == 0x0E);

enum tCANIntStsReg { CAN_INT_STS_CAUSE, CAN_INT_STS_OBJECT };
enum tCANStsReg { CAN_STS_CONTROL, CAN_STS_TXREQUEST, CAN_STS_NEWDAT, CAN_STS_MSGVAL };

// CANStatusGet(CAN_STS_CONTROL): the CANSTS layout.
inline constexpr uint32_t CAN_STATUS_LEC_MSK = hw::can::STS_LEC_MASK;
inline constexpr uint32_t CAN_STATUS_TXOK = hw::can::STS_TXOK;
inline constexpr uint32_t CAN_STATUS_RXOK = hw::can::STS_RXOK;
inline constexpr uint32_t CAN_STATUS_EPASS = hw::can::STS_EPASS;
inline constexpr uint32_t CAN_STATUS_EWARN = hw::can::STS_EWARN;
inline constexpr uint32_t CAN_STATUS_BUS_OFF = hw::can::STS_BOFF;
inline constexpr uint32_t CAN_INT_INTID_STATUS = hw::can::INT_STATUS;

// Puts the controller into initialisation and makes all 32 message objects invalid.
void CANInit(uint32_t ui32Base);
void CANEnable(uint32_t ui32Base);   // leaves initialisation: the controller joins the bus
void CANDisable(uint32_t ui32Base);  // back into initialisation: off the bus
// Bit timing for ui32BitRate from the CAN clock ui32SourceClock (the system
// clock). An exact timing is chosen where the clock divides (16 time quanta a
// bit first, sample point near 87.5 %), else the nearest rate. Returns the rate
// set, or 0 when no timing reaches it (rate 0, or beyond 1/4 of the clock or
// below clock / (1024 x 25)); the timing is then left as it was.
uint32_t CANBitRateSet(uint32_t ui32Base, uint32_t ui32SourceClock, uint32_t ui32BitRate);
// Rate the loaded timing gives with this clock.
uint32_t CANBitRateGet(uint32_t ui32Base, uint32_t ui32SourceClock);
void CANIntEnable(uint32_t ui32Base, uint32_t ui32IntFlags);
void CANIntDisable(uint32_t ui32Base, uint32_t ui32IntFlags);
// Installs the handler in the RAM vector table and enables the controller's line in the NVIC.
void CANIntRegister(uint32_t ui32Base, void (*pfnHandler)(void));
void CANIntUnregister(uint32_t ui32Base);
// CAUSE: CANINT (0x8000 status, 1-32 the pending object of the lowest number, 0 none).
// OBJECT: the pending-interrupt bits of all 32 objects.
// Inline, as CANStatusGet: the interrupt handler reads both on every entry.
inline uint32_t CANIntStatus(uint32_t ui32Base, tCANIntStsReg eIntStsReg) {
    using namespace hw::can;
    if (eIntStsReg == CAN_INT_STS_CAUSE) return HWREG(ui32Base + INT);
    return (HWREG(ui32Base + MSG1INT) & 0xFFFFu) | ((HWREG(ui32Base + MSG2INT) & 0xFFFFu) << 16);
}
// 0x8000 clears the status interrupt (reads CANSTS); 1-32 that object's INTPND.
void CANIntClear(uint32_t ui32Base, uint32_t ui32IntClr);
// CONTROL returns CANSTS; reading it clears the status interrupt, and the call
// then writes TXOK = 0, RXOK = 0 and LEC = 7 (no event), so that a later code
// proves a new bus event. The others return the 32 object bits of TXRQ, NWDA, MSGVAL.
inline uint32_t CANStatusGet(uint32_t ui32Base, tCANStsReg eStatusReg) {
    using namespace hw::can;
    switch (eStatusReg) {
        case CAN_STS_CONTROL: {
            const uint32_t sts = HWREG(ui32Base + STS);
            HWREG(ui32Base + STS) = LEC_NOEVENT;
            return sts;
        }
        case CAN_STS_TXREQUEST:
            return (HWREG(ui32Base + TXRQ1) & 0xFFFFu) | ((HWREG(ui32Base + TXRQ2) & 0xFFFFu) << 16);
        case CAN_STS_NEWDAT: return (HWREG(ui32Base + NWDA1) & 0xFFFFu) | ((HWREG(ui32Base + NWDA2) & 0xFFFFu) << 16);
        case CAN_STS_MSGVAL:
            return (HWREG(ui32Base + MSG1VAL) & 0xFFFFu) | ((HWREG(ui32Base + MSG2VAL) & 0xFFFFu) << 16);
    }
    return 0;
}
// Transmit and receive error counters; true while the receive counter is error passive.
bool CANErrCntrGet(uint32_t ui32Base, uint32_t* pui32RxCount, uint32_t* pui32TxCount);
// true: automatic retransmission after lost arbitration or an error (CTL.DAR = 0).
void CANRetrySet(uint32_t ui32Base, bool bAutoRetry);
bool CANRetryGet(uint32_t ui32Base);
// Configures message object ui32ObjID (1-32) through IF1. Transmit types start
// the transfer at once. Identifier and mask are cut to the format's width.
void CANMessageSet(uint32_t ui32Base, uint32_t ui32ObjID, tCANMsgObject* psMsgObject, tMsgObjType eMsgType);
// Reads message object ui32ObjID through IF2 and clears its NEWDAT (and INTPND
// when bClrPendingInt); copies min(DLC, 8) data bytes when the object has new
// data; a lost-message flag is reported (MSG_OBJ_DATA_LOST) and cleared. The
// object's arbitration and control fields stay in the IF2 registers.
void CANMessageGet(uint32_t ui32Base, uint32_t ui32ObjID, tCANMsgObject* psMsgObject, bool bClrPendingInt);
// A frame received into a message object (CANMessageReceive).
struct tCANFrame {
    uint32_t ui32MsgID;  // right-aligned: 11 bits, 29 with MSG_OBJ_EXTENDED_ID
    uint32_t ui32Flags;  // MSG_OBJ_EXTENDED_ID; MSG_OBJ_REMOTE_FRAME (the object's DIR bit);
                         // MSG_OBJ_NEW_DATA: the object is valid and held a frame not read before;
                         // MSG_OBJ_DATA_LOST: a frame before it was overwritten
    uint32_t ui32Dlc;    // the length code as received, 0-15 (9-15 carry 8 bytes)
    uint8_t* pui8Data;   // 8 bytes: the frame's min(DLC, 8) data bytes first; the rest are
                         // left as they were, but for the one after an odd length
};
// Takes the frame out of receive object ui32ObjID through IF2, clearing its
// NEWDAT, INTPND and MSGLST, with the registers a frame needs and no more.
// For the one context that uses IF2 at a time, the controller's interrupt
// handler: no lock, no wait before the transfer (every IF2 transfer waits for
// its own end; CANMessageGet and CANIntClear hold interrupts off for theirs).
// Inline: the handler's per-frame step.
inline void CANMessageReceive(uint32_t ui32Base, uint32_t ui32ObjID, tCANFrame* psFrame) {
    using namespace hw::can;
    const uint32_t if2 = ui32Base + IF_BASE[1];
    if (!psFrame) return;
    if (ui32ObjID < 1 || ui32ObjID > MESSAGE_OBJECTS) {
        psFrame->ui32Flags = 0;
        psFrame->ui32Dlc = 0;
        psFrame->ui32MsgID = 0;
        return;
    }
    HWREG(if2 + IF_CMSK) = CMSK_ARB | CMSK_CONTROL | CMSK_DATAA | CMSK_DATAB | CMSK_NEWDAT | CMSK_CLRINTPND;
    HWREG(if2 + IF_CRQ) = ui32ObjID & CRQ_MNUM_MASK;
    while (HWREG(if2 + IF_CRQ) & CRQ_BUSY) {
    }
    const uint32_t arb2 = HWREG(if2 + IF_ARB2);
    const uint32_t mctl = HWREG(if2 + IF_MCTL);
    uint32_t flags = arb2 & ARB2_DIR ? MSG_OBJ_REMOTE_FRAME : 0;
    if (arb2 & ARB2_XTD) {
        flags |= MSG_OBJ_EXTENDED_ID;
        psFrame->ui32MsgID = ((arb2 & ARB2_ID_MASK) << 16) | (HWREG(if2 + IF_ARB1) & 0xFFFF);
    } else {
        psFrame->ui32MsgID = (arb2 & ARB2_ID_MASK) >> ARB2_STD_SHIFT;
    }
    const uint32_t dlc = mctl & MCTL_DLC_MASK;
    psFrame->ui32Dlc = dlc;
    uint8_t* const data = psFrame->pui8Data;
    if ((arb2 & ARB2_MSGVAL) && (mctl & MCTL_NEWDAT)) {
        flags |= MSG_OBJ_NEW_DATA;
        // Two bytes a data register, the first in its low half; a register is
        // read whole, so an odd length stores one byte more.
        if (data) {
            const auto pair = [data, if2](uint32_t i) {
                const uint16_t v = static_cast<uint16_t>(HWREG(if2 + IF_DA1 + 4 * i));
                std::memcpy(data + 2 * i, &v, 2);
            };
            switch (dlc < 8 ? (dlc + 1) / 2 : 4) {
                case 4: pair(3); [[fallthrough]];
                case 3: pair(2); [[fallthrough]];
                case 2: pair(1); [[fallthrough]];
                case 1: pair(0); break;
                default: break;
            }
        }
    }
    if (mctl & MCTL_MSGLST) {
        flags |= MSG_OBJ_DATA_LOST;
        // NEWDAT and INTPND were cleared by the read; MSGLST is cleared here.
        HWREG(if2 + IF_CMSK) = CMSK_WRNRD | CMSK_CONTROL;
        HWREG(if2 + IF_MCTL) = mctl & ~(MCTL_MSGLST | MCTL_NEWDAT | MCTL_INTPND);
        HWREG(if2 + IF_CRQ) = ui32ObjID & CRQ_MNUM_MASK;
        while (HWREG(if2 + IF_CRQ) & CRQ_BUSY) {
        }
    }
    psFrame->ui32Flags = flags;
}
// Makes the object invalid.
void CANMessageClear(uint32_t ui32Base, uint32_t ui32ObjID);
