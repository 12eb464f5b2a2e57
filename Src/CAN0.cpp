// CAN0 port on PF0 (receive) and PF3 (transmit). Message object 1 sends the
// records of the transmit ring one at a time; message object 2 receives every
// frame of the selected identifier format into the receive ring, from which
// the main loop sends one CRC-protected report line per frame.
#include "CAN0.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>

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
#include "usb_dev_serial.h"

Struct_CAN_Message CAN0_TxCommandBuffer[CAN0_RING_SIZE];
volatile BYTE CAN0_TxCommandInPointer;
volatile BYTE CAN0_TxCommandOutPointer;
Struct_CAN_Message CAN0_RxCommandBuffer[CAN0_RING_SIZE];
volatile BYTE CAN0_RxCommandInPointer;
volatile BYTE CAN0_RxCommandOutPointer;

volatile QBYTE CAN0_Speed;
volatile QBYTE CAN0_Bit_Rate;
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

[[maybe_unused]] const BYTE CANBus_Rx_Title[7] = {'C', 'A', 'N', 'B', 'u', 's', '.'};
[[maybe_unused]] const BYTE CANBus_Rx_SDID[5] = {'S', 'D', 'I', 'D', '='};
[[maybe_unused]] const BYTE CANBus_Rx_EXID[5] = {'E', 'X', 'I', 'D', '='};
[[maybe_unused]] const BYTE CANBus_Rx_Data[5] = {'D', 'A', 'T', 'A', '='};

namespace {

using CanRing = FrameRing<Struct_CAN_Message, CAN0_RING_SIZE>;
const CanRing kTxRing = {CAN0_TxCommandBuffer, &CAN0_TxCommandInPointer, &CAN0_TxCommandOutPointer};
const CanRing kRxRing = {CAN0_RxCommandBuffer, &CAN0_RxCommandInPointer, &CAN0_RxCommandOutPointer};

constexpr uint32_t kInterrupts = CAN_INT_MASTER | CAN_INT_ERROR | CAN_INT_STATUS;
constexpr uint32_t kErrorStates = CAN_STATUS_EPASS | CAN_STATUS_EWARN | CAN_STATUS_BUS_OFF;

// A fixed text and its length, without the terminating NUL.
struct Text {
    const char* chars;
    DBYTE length;
    template <std::size_t N>
    consteval Text(const char (&s)[N]) : chars(s), length(static_cast<DBYTE>(N - 1)) {}
    constexpr Text() : chars(""), length(0) {}
};

// The bit timing may miss the asked rate by 0.5 % at most. The driver's timing
// (16 quanta, resynchronisation jump width 1) lets each node's clock be off by
// 1 / (20 x 16) = 0.3125 %, two nodes by 0.625 %: the board's miss leaves the
// rest to the other nodes' oscillators. (CAN's best case, 1.58 %, needs a jump
// width of 4 quanta in a 10-quantum bit.)
constexpr uint64_t kRateMissDivisor = 200;  // 1 / 200 = 0.5 %

constexpr bool RateClose(QBYTE achieved, QBYTE wanted) {
    const QBYTE miss = achieved > wanted ? achieved - wanted : wanted - achieved;
    return miss * kRateMissDivisor <= wanted;
}
static_assert(RateClose(208333, 209379) && !RateClose(208333, 209380));
static_assert(RateClose(987654, 990000) && !RateClose(987654, 970032));

void FlagSet(BYTE bits) { _CAN0_Flag.b = static_cast<BYTE>(_CAN0_Flag.b | bits); }
void FlagClear(BYTE bits) { _CAN0_Flag.b = static_cast<BYTE>(_CAN0_Flag.b & ~bits); }

// ---------------------------------------------------------------------------
// Lines of the handler: whole or not at all, since the main loop's lines share
// the USB ring; a line that finds no room is counted instead.

constexpr Text kLecHandlerText[8] = {
    "", " ,Stuff Error(0x1)", " ,Format Error(0x2)", " ,ACK Error(0x3)",
    " ,Bit 1 Error(0x4)", " ,Bit 0 Error(0x5)", " ,CRC Error(0x6)", "",
};
constexpr Text kLecHead = "\nCAN0 Last Error Code =";
constexpr Text kLecEnd = "\r";
constexpr Text kNoEvent = "\nCAN0 Last Error Code = No Event(0x7)\r";
constexpr Text kTransmitted = "\nCAN 0 Transmitted a Message Successfully\r";

// The handler does not write its lines into the USB ring itself: it would land
// them inside a line the main loop is writing (a reply, a report). They wait
// here, whole, until the main loop's CAN turn moves them on between its lines.
// A ring with one producer (the handler) and one consumer (the main loop):
// each side writes only its own index, so neither holds the other off.
constexpr DBYTE kHandlerLinesSize = 512;
BYTE HandlerLines[kHandlerLinesSize];
volatile DBYTE HandlerLinesIn;
volatile DBYTE HandlerLinesOut;

constexpr DBYTE HandlerLinesPending(DBYTE in, DBYTE out) {
    return static_cast<DBYTE>((in + kHandlerLinesSize - out) % kHandlerLinesSize);
}

void HandlerAppend(DBYTE& in, Text t) {
    for (DBYTE i = 0; i < t.length; ++i) {
        HandlerLines[in] = static_cast<BYTE>(t.chars[i]);
        in = static_cast<DBYTE>((in + 1) % kHandlerLinesSize);
    }
}

// A line is published whole, after its last byte.
void HandlerLine(Text a, Text b = {}, Text c = {}) {
    DBYTE in = HandlerLinesIn;
    if (kHandlerLinesSize - 1 - HandlerLinesPending(in, HandlerLinesOut) < a.length + b.length + c.length) {
        CAN0_LineLost = CAN0_LineLost + 1;
        return;
    }
    HandlerAppend(in, a);
    HandlerAppend(in, b);
    HandlerAppend(in, c);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    HandlerLinesIn = in;
}

// Main loop: the handler's waiting lines into the USB ring, once it has room
// for all of them; lines the handler adds meanwhile wait for the next pass.
void HandlerLinesFlush() {
    const DBYTE in = HandlerLinesIn;
    const DBYTE out = HandlerLinesOut;
    if (in == out) return;
    const DBYTE n = HandlerLinesPending(in, out);
    if (USB_Tx_Room() < n) return;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    // The room only grows (the main loop is the ring's one writer): both parts fit.
    if (in > out) {
        (void)USB_Tx_Write(&HandlerLines[out], n);
    } else {
        (void)USB_Tx_Write(&HandlerLines[out], static_cast<DBYTE>(kHandlerLinesSize - out));
        (void)USB_Tx_Write(HandlerLines, in);
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    HandlerLinesOut = in;
}

void StatusInterrupt() {
    CAN0_Status = CANStatusGet(CAN0_BASE, CAN_STS_CONTROL);
    const QBYTE status = CAN0_Status;
    const QBYTE lec = status & CAN_STATUS_LEC_MSK;
    if (lec != hw::can::LEC_NONE) {
        FlagSet(CAN0_Flag_Error);
        HandlerLine(kLecHead, kLecHandlerText[lec], kLecEnd);
    }
    if (lec == hw::can::LEC_NOEVENT) HandlerLine(kNoEvent);
    if ((status & CAN_STATUS_TXOK) && Debug_msg != 0) HandlerLine(kTransmitted);
    if (status & kErrorStates) FlagSet(CAN0_Flag_Error);
}

// The receive FIFO: objects kRxFirst to kRxLast, one chain; the controller puts
// each frame into the lowest object of the chain that holds none.
constexpr uint32_t kRxFirst = 2, kRxLast = 16;
constexpr uint32_t kRxMask = ((1u << (kRxLast - kRxFirst + 1)) - 1) << (kRxFirst - 1);  // NEWDAT bits
static_assert(kRxLast <= 16, "one NEWDAT register holds the chain");
BYTE RxFifoMode;  // the identifier format the chain was set up for

// Of the objects that hold frames, those to read first: when they are not one
// run from the chain's start, objects freed at its start took newer frames
// while older ones still waited above the gap, so the top run is older.
constexpr uint32_t OlderRun(uint32_t pending) {
    if (pending == 0) return 0;
    const int top = 31 - __builtin_clz(pending);
    const uint32_t below = ~pending & ((2u << top) - 1);  // bit 0 (object 0) is never set
    const int gap = 31 - __builtin_clz(below);
    return pending & ~((2u << gap) - 1);
}
static_assert(OlderRun(0b0111'0000'0110) == 0b0111'0000'0000 && OlderRun(0b0110) == 0b0110 && OlderRun(0) == 0);

// Where a frame goes when the receive ring is full: read all the same, so
// that the object is freed for the next one.
BYTE RxDiscard[CAN0_DATA_MAX];

// One frame out of FIFO object `obj`, straight into the receive ring's free
// slot; false if the object had been overwritten before it was read.
bool ReceiveObject(uint32_t obj) {
    const BYTE in = CAN0_RxCommandInPointer;
    const BYTE after = CanRing::next(in);
    const bool room = after != CAN0_RxCommandOutPointer;
    Struct_CAN_Message& m = CAN0_RxCommandBuffer[in];
    tCANFrame f;
    f.pui8Data = room ? m.MessageData : RxDiscard;
    CANMessageReceive(CAN0_BASE, obj, &f);
    const bool lost = (f.ui32Flags & MSG_OBJ_DATA_LOST) != 0;
    if (lost) CAN0_RxLost = CAN0_RxLost + 1;  // the frame before it is gone; this one is whole

    // Data frames of the selected identifier format only.
    const uint32_t want = CAN0_Mode == CAN0_Mode_Standard ? MSG_OBJ_NEW_DATA : MSG_OBJ_NEW_DATA | MSG_OBJ_EXTENDED_ID;
    if ((f.ui32Flags & (MSG_OBJ_NEW_DATA | MSG_OBJ_EXTENDED_ID | MSG_OBJ_REMOTE_FRAME)) != want) return !lost;
    if (!room) {
        CAN0_RxLost = CAN0_RxLost + 1;
        return !lost;
    }
    // Codes 9-15 announce 8 data bytes.
    m.Length = static_cast<BYTE>(f.ui32Dlc > CAN0_DATA_MAX ? CAN0_DATA_MAX : f.ui32Dlc);
    m.CommandID.l = f.ui32MsgID;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    CAN0_RxCommandInPointer = after;
    return !lost;
}

// Every frame the FIFO holds, in the order they arrived, and those that come
// while it is read.
void ReceiveInterrupt() {
    // The received frame drops a pending error, but a record still waiting in
    // message object 1 (it lost arbitration, say) keeps the queue held until
    // it has gone out.
    FlagClear(CAN0_Flag_Error);
    bool overrun = false;
    // A frame that arrives meanwhile raises its object's interrupt again: the
    // handler's next look at the cause finds it.
    uint32_t pending = HWREG(CAN0_BASE + hw::can::NWDA1) & kRxMask;
    for (uint32_t batch = OlderRun(pending); batch != 0; batch = pending) {
        pending &= ~batch;
        for (; batch != 0; batch &= batch - 1)
            overrun |= !ReceiveObject(static_cast<uint32_t>(__builtin_ctz(batch)) + 1);
    }
    // After an overrun the chain takes the format of the current sends, as the
    // single receive object used to.
    if (overrun && RxFifoMode != CAN0_Mode) CAN0_MessageObject2_Set();
}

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

void CAN0_Initialize(void) {
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOF);
    GPIOPortUnlock(GPIO_PORTF_BASE);  // PF0 is locked after reset
    SysCtlPeripheralEnable(SYSCTL_PERIPH_CAN0);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOF);
    GPIOPinConfigure(GPIO_PF0_CAN0RX);
    GPIOPinConfigure(GPIO_PF3_CAN0TX);
    GPIOPinTypeCAN(GPIO_PORTF_BASE, GPIO_PIN_0 | GPIO_PIN_3);

    CANInit(CAN0_BASE);
    const QBYTE wanted = CAN0_Speed;
    const uint32_t achieved = CANBitRateSet(CAN0_BASE, SysCtlClockGet(), wanted);
    if (achieved == 0 || !RateClose(achieved, wanted)) {
        // No bit timing comes close enough to this rate: the port stays off the
        // bus until the host gives one that works.
        CAN0_TurnOff();
        fCAN0_LineError = 0;
        CAN0_Enable = 0;
        CAN0_Bit_Rate = 0;
        return;
    }
    CAN0_Bit_Rate = achieved;

    CANIntEnable(CAN0_BASE, kInterrupts);
    IntPrioritySet(INT_CAN0, 0);
    CANIntRegister(CAN0_BASE, CAN0_IRQHandler);
    // The receive FIFO and the empty rings are ready before the controller
    // joins the bus: an error it meets from then on is kept for its report,
    // not wiped by the clean-up (the handler would have told it already).
    CAN0_MessageObject2_Set();
    CAN0_State_Clean();
    CANEnable(CAN0_BASE);
    fCAN0_LineError = 0;
    CAN0_Enable = 1;
}

void CAN0_TurnOff(void) {
    CANIntDisable(CAN0_BASE, kInterrupts);
    CANDisable(CAN0_BASE);
    CANIntUnregister(CAN0_BASE);
    SysCtlPeripheralDisable(SYSCTL_PERIPH_CAN0);
    CAN0_State_Clean();
}

// The receive FIFO, message objects 2 to 16, for the current identifier format.
void CAN0_MessageObject2_Set(void) {
    CAN0_MsgObject2.ui32MsgID = 1;
    CAN0_MsgObject2.ui32MsgIDMask = 0;
    CAN0_MsgObject2.ui32MsgLen = CAN0_DATA_MAX;
    CAN0_MsgObject2.pui8MsgData = CAN0_MsgObject2_MsgData;
    // Standard: the format bit is not compared, so both formats arrive and the
    // handler keeps the 11-bit ones. Extended: only 29-bit frames pass.
    RxFifoMode = CAN0_Mode;
    const uint32_t flags = CAN0_Mode == CAN0_Mode_Standard
                               ? MSG_OBJ_RX_INT_ENABLE | MSG_OBJ_USE_DIR_FILTER
                               : MSG_OBJ_RX_INT_ENABLE | MSG_OBJ_EXTENDED_ID | MSG_OBJ_USE_EXT_FILTER;
    for (uint32_t obj = kRxFirst; obj <= kRxLast; ++obj) {
        CAN0_MsgObject2.ui32Flags = obj == kRxLast ? flags : flags | MSG_OBJ_FIFO;
        CANMessageSet(CAN0_BASE, obj, &CAN0_MsgObject2, MSG_OBJ_TYPE_RX);
    }
    CAN0_MsgObject2.ui32Flags = flags;
    CANRetrySet(CAN0_BASE, true);
}

void CAN0_MessageObject1_Set(Struct_CAN_Message CAN_Message) {
    CAN0_MsgObject1.ui32MsgID = CAN_Message.CommandID.l;
    CAN0_MsgObject1.ui32MsgIDMask = 0;
    CAN0_MsgObject1.ui32MsgLen = CAN_Message.Length;
    CAN0_MsgObject1.pui8MsgData = CAN0_MsgObject1_MsgData;
    CAN0_MsgObject1.ui32Flags = CAN0_Mode == CAN0_Mode_Standard ? MSG_OBJ_RX_INT_ENABLE
                                                                : MSG_OBJ_RX_INT_ENABLE | MSG_OBJ_EXTENDED_ID;
    CANMessageSet(CAN0_BASE, 1, &CAN0_MsgObject1, MSG_OBJ_TYPE_RX);
    CANRetrySet(CAN0_BASE, true);
}

// Every pending cause in one entry (a received frame brings a status change
// and the frame itself), the status first, then the objects by number.
extern "C" void CAN0_IRQHandler(void) {
    for (bool first = true;; first = false) {
        const QBYTE cause = CANIntStatus(CAN0_BASE, CAN_INT_STS_CAUSE);
        if (cause == 0 && !first) return;
        CAN0_IntStatus = cause;
        if (cause == CAN_INT_INTID_STATUS) {
            StatusInterrupt();
        } else if (cause == 1) {
            // The frame has left object 1, or (re-armed after a remote frame) it received one.
            CANIntClear(CAN0_BASE, 1);
            _CAN0_Flag.b = 0;
            if (CANRTR_EN != 0) CAN0_MessageObject1_Set(kTxRing.front());
        } else if (cause >= kRxFirst && cause <= kRxLast) {
            ReceiveInterrupt();
        } else {
            // Unexpected: nothing is cleared, the receive process reports it.
            FlagSet(CAN0_Flag_Error);
            return;
        }
    }
}

// ---------------------------------------------------------------------------
// Transmit queue

void Push_CAN0_TxCommand(Struct_CAN_Message Temp_CAN_Message) {
    if (Temp_CAN_Message.Length > CAN0_DATA_MAX) Temp_CAN_Message.Length = CAN0_DATA_MAX;
    if (kTxRing.push(Temp_CAN_Message)) return;
    CAN0_TxLost = CAN0_TxLost + 1;
    MyPrintf(Destination_USB, "\nCAN0 Tx Buffer Full, Frame Dropped\r");
}

void CAN0_Tx_Process(void) {
    if (HandlerLinesIn != HandlerLinesOut) HandlerLinesFlush();
    if (fCAN0_LineError != 0) {
        CAN0_Initialize();
        return;
    }
    if (_CAN0_Flag.b != 0 || kTxRing.empty()) return;
    Struct_CAN_Message m;
    if (!kTxRing.take(m)) return;
    CAN0_Tx_Send(m);
}

void CAN0_Tx_Send(Struct_CAN_Message CAN_Message) {
    CAN0_MsgObject1.ui32MsgID = CAN_Message.CommandID.l;
    CAN0_MsgObject1.ui32MsgIDMask = 0;
    CAN0_MsgObject1.ui32Flags = CAN0_Mode == CAN0_Mode_Standard ? MSG_OBJ_TX_INT_ENABLE
                                                                : MSG_OBJ_TX_INT_ENABLE | MSG_OBJ_EXTENDED_ID;
    const BYTE n = CAN_Message.Length > CAN0_DATA_MAX ? CAN0_DATA_MAX : CAN_Message.Length;
    CAN0_MsgObject1.ui32MsgLen = n;
    CAN0_MsgObject1.pui8MsgData = CAN0_MsgObject1_MsgData;
    for (BYTE i = 0; i < n; ++i) CAN0_MsgObject1_MsgData[i] = CAN_Message.MessageData[i];
    {
        // An error bit the handler raised since the flag was seen clear stays.
        hw::IrqLock hold;
        FlagSet(CAN0_Flag_Busy);
    }
    CANMessageSet(CAN0_BASE, 1, &CAN0_MsgObject1, CANRTR_EN != 0 ? MSG_OBJ_TYPE_TX_REMOTE : MSG_OBJ_TYPE_TX);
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

// Two hexadecimal digits of each byte value, the high one first in memory.
constexpr auto kHexPairs = [] {
    constexpr char kDigits[] = "0123456789ABCDEF";
    std::array<std::array<BYTE, 2>, 256> t{};
    for (unsigned b = 0; b < 256; ++b) t[b] = {static_cast<BYTE>(kDigits[b >> 4]), static_cast<BYTE>(kDigits[b & 15])};
    return t;
}();
static_assert(kHexPairs[0x0A][0] == '0' && kHexPairs[0x0A][1] == 'A' && kHexPairs[0xF5][0] == 'F');

BYTE* PutHexByte(BYTE* p, QBYTE b) {
    std::memcpy(p, kHexPairs[b & 0xFF].data(), 2);
    return p + 2;
}

// The line's fixed head; its CRC is carried on from the register after the text in it.
constexpr char kStandardHead[] = "\nCANBus.SDID=";
constexpr char kExtendedHead[] = "\nCANBus.EXID=";
constexpr DBYTE kHeadLength = sizeof kStandardHead - 1;
static_assert(sizeof kExtendedHead - 1 == kHeadLength && kHeadLength == 1 + sizeof CANBus_Rx_Title + sizeof CANBus_Rx_SDID);
constexpr DBYTE kStandardHeadCrc = CRC16_ModBus_Of("CANBus.SDID=");
constexpr DBYTE kExtendedHeadCrc = CRC16_ModBus_Of("CANBus.EXID=");
constexpr char kDataLabel[] = ".DATA=";

// The report line of a frame with `n` data bytes into `line`; returns its length.
DBYTE ReportLine(BYTE* line, const Struct_CAN_Message& m, bool standard, BYTE n) {
    std::memcpy(line, standard ? kStandardHead : kExtendedHead, kHeadLength);
    BYTE* p = line + kHeadLength;
    const QBYTE id = m.CommandID.l;
    if (!standard) {
        p = PutHexByte(p, id >> 24);
        p = PutHexByte(p, id >> 16);
    }
    p = PutHexByte(p, id >> 8);
    p = PutHexByte(p, id);
    std::memcpy(p, kDataLabel, sizeof kDataLabel - 1);
    p += sizeof kDataLabel - 1;
    for (BYTE i = 0; i < n; ++i) p = PutHexByte(p, m.MessageData[i]);
    *p++ = '.';
    const DBYTE crc = CRC16_ModBus_Continue(standard ? kStandardHeadCrc : kExtendedHeadCrc, line + kHeadLength,
                                            static_cast<DBYTE>(p - line - kHeadLength));
    p = PutHexByte(p, crc >> 8);
    p = PutHexByte(p, crc);
    *p++ = '\r';
    return static_cast<DBYTE>(p - line);
}

// Report lines wait here to go into the USB ring several at a time.
constexpr DBYTE kMaxReportLine = ReportLineLength(kExtendedDigits, CAN0_DATA_MAX);
static_assert(kMaxReportLine == 49);
BYTE ReportBatch[5 * kMaxReportLine];

QBYTE RxLostReported;

// Every queued frame as one report line, while the USB ring has room for the
// whole line; the rest wait in the ring for the next pass.
[[gnu::noinline]] void Rx_Reports() {
    const bool standard = CAN0_Mode == CAN0_Mode_Standard;
    const BYTE digits = standard ? kStandardDigits : kExtendedDigits;
    // The main loop is the USB ring's one writer: the room found stays.
    DBYTE room = USB_Tx_Room();
    DBYTE batched = 0;
    for (BYTE out = CAN0_RxCommandOutPointer; out != CAN0_RxCommandInPointer;) {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        const Struct_CAN_Message& m = CAN0_RxCommandBuffer[out];
        const BYTE n = m.Length > CAN0_DATA_MAX ? CAN0_DATA_MAX : m.Length;
        const DBYTE length = ReportLineLength(digits, n);
        if (room < length) break;
        room = static_cast<DBYTE>(room - length);
        if (batched + length > sizeof ReportBatch) {
            (void)USB_Tx_Write(ReportBatch, batched);
            batched = 0;
        }
        batched = static_cast<DBYTE>(batched + ReportLine(ReportBatch + batched, m, standard, n));
        // The line is built: the slot is free for the handler.
        out = CanRing::next(out);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        CAN0_RxCommandOutPointer = out;
    }
    if (batched != 0) (void)USB_Tx_Write(ReportBatch, batched);
    const QBYTE lost = CAN0_RxLost;
    if (lost != RxLostReported) {
        constexpr DBYTE kLostLine = 40;  // "\nCAN0 Rx Frames Lost = " and up to 10 digits and "\r"
        if (USB_Tx_Room() < kLostLine) return;
        MyPrintf(Destination_USB, "\nCAN0 Rx Frames Lost = %l\r", lost);
        RxLostReported = lost;
    }
}

// Code 7 has no text of its own; its line still ends.
constexpr Text kLecReportText[8] = {
    "", "Stuff Error(0x1)\r", "Format Error(0x2)\r", "ACK Error(0x3)\r",
    "Bit 1 Error(0x4)\r", "Bit 0 Error(0x5)\r", "CRC Error(0x6)\r", "\r",
};
constexpr DBYTE kErrorReportMax = 120;
static_assert(kHandlerLinesSize + kErrorReportMax < USB_RING_SIZE, "handler lines and report fit the ring at once");

// The lines of one error report, queued together.
struct ErrorReport {
    BYTE text[kErrorReportMax];
    DBYTE length = 0;
    void add(Text t) {
        for (DBYTE i = 0; i < t.length && length < sizeof text; ++i) text[length++] = static_cast<BYTE>(t.chars[i]);
    }
    void send() {
        USB_Tx_Line(text, length);
        length = 0;
    }
};
static_assert(sizeof "\nCAN0 Last Error Code = Format Error(0x2)\r\nCAN0 Error Passive\r\nCAN0 Warning Status\r"
                     "\nCAN0 Bus-Off Status\r" - 1 <= kErrorReportMax);

[[gnu::noinline]] void Rx_Error_Report() {
    const QBYTE cause = CAN0_IntStatus;
    const QBYTE status = CAN0_Status;
    // Off first, so that no handler line lands inside the report.
    fCAN0_LineError = 1;
    CAN0_TurnOff();
    CAN0_IntStatus = 0;
    CAN0_Status = 0;
    _CAN0_Flag.b = 0;

    // What the handler saw before the error comes first: room is awaited for its
    // lines and the report together (not serving the other ports: they include this one).
    USB_Tx_Wait_Room(static_cast<DBYTE>(HandlerLinesPending(HandlerLinesIn, HandlerLinesOut) + kErrorReportMax),
                     nullptr);
    HandlerLinesFlush();
    ErrorReport report;
    if (cause == CAN_INT_INTID_STATUS) {
        const QBYTE lec = status & CAN_STATUS_LEC_MSK;
        if (lec != hw::can::LEC_NONE) {
            report.add("\nCAN0 Last Error Code = ");
            report.add(kLecReportText[lec]);
        }
        if (status & CAN_STATUS_EPASS) report.add("\nCAN0 Error Passive\r");
        if (status & CAN_STATUS_EWARN) report.add("\nCAN0 Warning Status\r");
        if (status & CAN_STATUS_BUS_OFF) report.add("\nCAN0 Bus-Off Status\r");
        report.send();
    } else {
        MyPrintf(Destination_USB, "\n\nCAN0_IntStatus = %q\r", cause);
    }
    report.add("\nCAN0_Reset\r");
    report.send();
}

}  // namespace

void CAN0_Rx_Process(void) {
    if (fCAN0_LineError != 0) return;
    if ((_CAN0_Flag.b & CAN0_Flag_Error) != 0) {
        Rx_Error_Report();
        return;
    }
    // The usual idle pass: no frame waits and no loss to tell.
    if (CAN0_RxCommandOutPointer == CAN0_RxCommandInPointer && CAN0_RxLost == RxLostReported) return;
    Rx_Reports();
}
