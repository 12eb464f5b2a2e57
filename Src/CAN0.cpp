// CAN0 port on PF0 (receive) and PF3 (transmit). Message object 1 sends the
// records of the transmit ring one at a time; message object 2 receives every
// frame of the selected identifier format into the receive ring, from which
// the main loop sends one CRC-protected report line per frame.
#include "CAN0.h"

#include <string_view>

#include "System.h"
#include "Terminal.h"
#include "driverlib/gpio.h"
#include "driverlib/interrupt.h"
#include "driverlib/pin_map.h"
#include "driverlib/sysctl.h"
#include "frame_ring.h"
#include "hw/memmap.h"
#include "hw/port.h"
#include "hw/regs_can.h"
#include "hw/regs_gpio.h"
#include "usb_dev_serial.h"

Struct_CAN_Message CAN0_TxCommandBuffer[CAN0_RING_SIZE];
volatile BYTE CAN0_TxCommandInPointer;
volatile BYTE CAN0_TxCommandOutPointer;
Struct_CAN_Message CAN0_RxCommandBuffer[CAN0_RING_SIZE];
volatile BYTE CAN0_RxCommandInPointer;
volatile BYTE CAN0_RxCommandOutPointer;

volatile QBYTE CAN0_Speed;
volatile BYTE CAN0_Mode;
volatile BOOL CAN0_Enable;
volatile BOOL fCAN0_LineError;
volatile QBYTE CAN0_IntStatus;
volatile QBYTE CAN0_Status;
volatile byte _CAN0_Flag;

tCANMsgObject CAN0_MsgObject1;
BYTE CAN0_MsgObject1_MsgData[8];
tCANMsgObject CAN0_MsgObject2;
BYTE CAN0_MsgObject2_MsgData[8];

volatile QBYTE CAN0_TxLost;
volatile QBYTE CAN0_RxLost;
volatile QBYTE CAN0_LineLost;

const BYTE CANBus_Rx_Title[7] = {'C', 'A', 'N', 'B', 'u', 's', '.'};
const BYTE CANBus_Rx_SDID[5] = {'S', 'D', 'I', 'D', '='};
const BYTE CANBus_Rx_EXID[5] = {'E', 'X', 'I', 'D', '='};
const BYTE CANBus_Rx_Data[5] = {'D', 'A', 'T', 'A', '='};

namespace {

using CanRing = FrameRing<Struct_CAN_Message, CAN0_RING_SIZE>;
const CanRing kTxRing = {CAN0_TxCommandBuffer, &CAN0_TxCommandInPointer, &CAN0_TxCommandOutPointer};
const CanRing kRxRing = {CAN0_RxCommandBuffer, &CAN0_RxCommandInPointer, &CAN0_RxCommandOutPointer};

}  // namespace

// ---------------------------------------------------------------------------
// Controller

void CAN0_State_Clean(void) {
    // The handler may be live: it must never see a half-reset index.
    hw::IrqLock hold;
    kTxRing.clear();
    kRxRing.clear();
    _CAN0_Flag.b = 0;
}

// ---------------------------------------------------------------------------
// Transmit queue

void Push_CAN0_TxCommand(Struct_CAN_Message Temp_CAN_Message) {
    if (Temp_CAN_Message.Length > CAN0_DATA_MAX) Temp_CAN_Message.Length = CAN0_DATA_MAX;
    if (kTxRing.push(Temp_CAN_Message)) return;
    CAN0_TxLost = CAN0_TxLost + 1;
    MyPrintf(Destination_USB, "\nCAN0 Tx Buffer Full, Frame Dropped\r");
}

// ---------------------------------------------------------------------------
// Receive reports and error handling

namespace {

constexpr BYTE kStandardDigits = 4;
constexpr BYTE kExtendedDigits = 8;
// Report text: title, label, identifier digits, ".", "DATA=", two digits a byte, ".".
constexpr DBYTE ReportTextLength(BYTE digits, BYTE length) {
    return static_cast<DBYTE>(sizeof CANBus_Rx_Title + sizeof CANBus_Rx_SDID + digits + 1 + sizeof CANBus_Rx_Data +
                              2 * length + 1);
}
constexpr DBYTE kCrcDigits = 4;
// On the link: line feed, text, CRC digits, carriage return.
constexpr DBYTE ReportLineLength(BYTE digits, BYTE length) {
    return static_cast<DBYTE>(1 + ReportTextLength(digits, length) + kCrcDigits + 1);
}
static_assert(ReportTextLength(kStandardDigits, 0) == 23 && ReportTextLength(kExtendedDigits, 8) == 43);
static_assert(ReportTextLength(kExtendedDigits, CAN0_DATA_MAX) <= sizeof(Terminal_Message::Total_Message));

void PutHexByte(BYTE*& p, BYTE b) {
    *p++ = Hex2ASCII(static_cast<BYTE>(b >> 4));
    *p++ = Hex2ASCII(static_cast<BYTE>(b & 0x0F));
}

void Report_Build(const Struct_CAN_Message& m, bool standard) {
    Terminal_Message& r = CAN_Rx_Terminal_Msg;
    BYTE* p = r.Total_Message;
    for (BYTE c : CANBus_Rx_Title) *p++ = c;
    if (standard) {
        for (BYTE c : CANBus_Rx_SDID) *p++ = c;
        PutHexByte(p, m.CommandID.b[1]);
        PutHexByte(p, m.CommandID.b[0]);
    } else {
        for (BYTE c : CANBus_Rx_EXID) *p++ = c;
        for (int i = 3; i >= 0; --i) PutHexByte(p, m.CommandID.b[i]);
    }
    *p++ = '.';
    for (BYTE c : CANBus_Rx_Data) *p++ = c;
    const BYTE n = m.Length > CAN0_DATA_MAX ? CAN0_DATA_MAX : m.Length;
    for (BYTE i = 0; i < n; ++i) PutHexByte(p, m.MessageData[i]);
    *p = '.';
    r.Total_Message_Length = static_cast<BYTE>(p - r.Total_Message);
}

QBYTE RxLostReported;

// Every queued frame as one report line, while the USB ring has room for the
// whole line; the rest wait in the ring for the next pass.
void Rx_Reports() {
    while (!kRxRing.empty()) {
        const bool standard = CAN0_Mode == CAN0_Mode_Standard;
        const Struct_CAN_Message& waiting = kRxRing.front();
        const BYTE n = waiting.Length > CAN0_DATA_MAX ? CAN0_DATA_MAX : waiting.Length;
        // Held off together: the room stays, and no handler line lands inside the report.
        hw::IrqLock whole;
        if (USB_Tx_Room() < ReportLineLength(standard ? kStandardDigits : kExtendedDigits, n)) break;
        Struct_CAN_Message m{};
        kRxRing.take(m);
        Report_Build(m, standard);
        CAN_Rx_Terminal_ACK();
    }
    const QBYTE lost = CAN0_RxLost;
    if (lost != RxLostReported) {
        constexpr DBYTE kLostLine = 40;  // "\nCAN0 Rx Frames Lost = " and up to 10 digits and "\r"
        hw::IrqLock whole;
        if (USB_Tx_Room() < kLostLine) return;
        MyPrintf(Destination_USB, "\nCAN0 Rx Frames Lost = %l\r", lost);
        RxLostReported = lost;
    }
}

}  // namespace

void CAN0_Rx_Process(void) {
    if (fCAN0_LineError != 0) return;
    if ((_CAN0_Flag.b & CAN0_Flag_Error) == 0) Rx_Reports();
}
