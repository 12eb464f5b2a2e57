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
#include "byte_ring.h"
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
    "",
    " ,Stuff Error(0x1)",
    " ,Format Error(0x2)",
    " ,ACK Error(0x3)",
    " ,Bit 1 Error(0x4)",
    " ,Bit 0 Error(0x5)",
    " ,CRC Error(0x6)",
    "",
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

void HandlerAppend(DBYTE& in, Text t) {
    byte_ring::copy_in(HandlerLines, kHandlerLinesSize, in, reinterpret_cast<const BYTE*>(t.chars), t.length);
    in = byte_ring::advance(in, t.length, kHandlerLinesSize);
}

// A line is published whole, after its last byte.
void HandlerLine(Text a, Text b = {}, Text c = {}) {
    DBYTE in = HandlerLinesIn;
    if (byte_ring::room(in, HandlerLinesOut, kHandlerLinesSize) < a.length + b.length + c.length) {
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
    const DBYTE n = byte_ring::pending(in, out, kHandlerLinesSize);
    if (USB_Tx_Room() < n) return;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    // The room only grows (the main loop is the ring's one writer): both parts fit.
    const DBYTE first = byte_ring::run(out, n, kHandlerLinesSize);
    (void)USB_Tx_Write(&HandlerLines[out], first);
    if (first != n) (void)USB_Tx_Write(HandlerLines, static_cast<DBYTE>(n - first));
    std::atomic_signal_fence(std::memory_order_seq_cst);
    HandlerLinesOut = in;
}

// The status lines and error flag of a status change that brings more than a
// received frame.
[[gnu::noinline]] void StatusEvents(QBYTE status) {
    const QBYTE lec = status & CAN_STATUS_LEC_MSK;
    if (lec != hw::can::LEC_NONE) {
        FlagSet(CAN0_Flag_Error);
        HandlerLine(kLecHead, kLecHandlerText[lec], kLecEnd);
    }
    if (lec == hw::can::LEC_NOEVENT) HandlerLine(kNoEvent);
    if ((status & CAN_STATUS_TXOK) && Debug_msg != 0) HandlerLine(kTransmitted);
    if (status & kErrorStates) FlagSet(CAN0_Flag_Error);
}

// A received frame's status change (RXOK, no error code) is the usual one: it
// takes two register accesses and two tests.
void StatusInterrupt() {
    const QBYTE status = CANStatusGet(CAN0_BASE, CAN_STS_CONTROL);
    CAN0_Status = status;
    if ((status & (CAN_STATUS_LEC_MSK | CAN_STATUS_TXOK | kErrorStates)) == 0) return;
    StatusEvents(status);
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

// One frame out of FIFO object `obj`, straight into the receive ring's slot
// `in`, if `room` (else into the discard buffer); true if it is one to report.
// `lost` tells whether the object had been overwritten before it was read.
bool ReceiveObject(uint32_t obj, BYTE in, bool room, uint32_t want, bool& lost) {
    Struct_CAN_Message& m = CAN0_RxCommandBuffer[in];
    tCANFrame f;
    f.pui8Data = room ? m.MessageData : RxDiscard;
    CANMessageReceive(CAN0_BASE, obj, &f);
    lost = (f.ui32Flags & MSG_OBJ_DATA_LOST) != 0;
    // Data frames of the selected identifier format only.
    if ((f.ui32Flags & (MSG_OBJ_NEW_DATA | MSG_OBJ_EXTENDED_ID | MSG_OBJ_REMOTE_FRAME)) != want) return false;
    // Codes 9-15 announce 8 data bytes.
    m.Length = static_cast<BYTE>(f.ui32Dlc > CAN0_DATA_MAX ? CAN0_DATA_MAX : f.ui32Dlc);
    m.CommandID.l = f.ui32MsgID;
    return true;
}

// Every frame the FIFO holds, in the order they arrived, and those that come
// while it is read.
void ReceiveInterrupt() {
    // The received frame drops a pending error, but a record still waiting in
    // message object 1 (it lost arbitration, say) keeps the queue held until
    // it has gone out.
    FlagClear(CAN0_Flag_Error);
    const uint32_t want = CAN0_Mode == CAN0_Mode_Standard ? MSG_OBJ_NEW_DATA : MSG_OBJ_NEW_DATA | MSG_OBJ_EXTENDED_ID;
    BYTE in = CAN0_RxCommandInPointer;
    QBYTE lost_count = 0;
    bool overrun = false;
    // A frame that arrives meanwhile raises its object's interrupt again: the
    // handler's next look at the cause finds it.
    uint32_t pending = HWREG(CAN0_BASE + hw::can::NWDA1) & kRxMask;
    // Usually one object holds a frame: it is its own oldest run.
    for (uint32_t batch = (pending & (pending - 1)) == 0 ? pending : OlderRun(pending); batch != 0; batch = pending) {
        pending &= ~batch;
        for (; batch != 0; batch &= batch - 1) {
            const BYTE after = CanRing::next(in);
            const bool room = after != CAN0_RxCommandOutPointer;
            bool lost;
            const bool keep = ReceiveObject(static_cast<uint32_t>(__builtin_ctz(batch)) + 1, in, room, want, lost);
            // An overwritten object: the frame before it is gone, this one is whole.
            lost_count += lost;
            overrun |= lost;
            if (!keep) continue;
            if (!room) {
                ++lost_count;
                continue;
            }
            std::atomic_signal_fence(std::memory_order_seq_cst);
            CAN0_RxCommandInPointer = in = after;
        }
    }
    if (lost_count != 0) CAN0_RxLost = CAN0_RxLost + lost_count;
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
    QBYTE cause = CANIntStatus(CAN0_BASE, CAN_INT_STS_CAUSE);
    if (cause == 0) {
        // Unexpected: the receive process reports it.
        CAN0_IntStatus = 0;
        FlagSet(CAN0_Flag_Error);
        return;
    }
    do {
        CAN0_IntStatus = cause;
        if (cause == CAN_INT_INTID_STATUS) {
            StatusInterrupt();
        } else if (cause >= kRxFirst && cause <= kRxLast) {
            ReceiveInterrupt();
        } else if (cause == 1) {
            // The frame has left object 1, or (re-armed after a remote frame) it received one.
            CANIntClear(CAN0_BASE, 1);
            _CAN0_Flag.b = 0;
            if (CANRTR_EN != 0) CAN0_MessageObject1_Set(kTxRing.front());
        } else {
            // Unexpected: nothing is cleared, the receive process reports it.
            FlagSet(CAN0_Flag_Error);
            return;
        }
        cause = CANIntStatus(CAN0_BASE, CAN_INT_STS_CAUSE);
    } while (cause != 0);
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

// Two hexadecimal digits of each byte value as one halfword, the high digit
// in its low byte (first in memory).
constexpr auto kHexPairs = [] {
    constexpr char kDigits[] = "0123456789ABCDEF";
    std::array<DBYTE, 256> t{};
    for (unsigned b = 0; b < 256; ++b)
        t[b] = static_cast<DBYTE>(static_cast<BYTE>(kDigits[b >> 4]) | static_cast<BYTE>(kDigits[b & 15]) << 8);
    return t;
}();
static_assert(kHexPairs[0x0A] == ('0' | 'A' << 8) && kHexPairs[0xF5] == ('F' | '5' << 8));

// Unaligned stores (the Cortex-M4 takes them; the compiler makes them single stores).
void Put16(BYTE* p, DBYTE v) { std::memcpy(p, &v, 2); }
void Put32(BYTE* p, QBYTE v) { std::memcpy(p, &v, 4); }
constexpr QBYTE Chars4(const char* s) {
    return static_cast<QBYTE>(static_cast<BYTE>(s[0]) | static_cast<BYTE>(s[1]) << 8 | static_cast<BYTE>(s[2]) << 16 |
                              static_cast<QBYTE>(static_cast<BYTE>(s[3])) << 24);
}

// The CRC of a report line without running its text byte by byte. The
// CRC-16/MODBUS register after a text is linear in its starting value and in
// every byte (over GF(2)), so it is the XOR of each part's own effect carried
// to the end of the text: a table per place gives, for every byte value, what
// its two digits there add. The head and the identifier come to a register
// value x; the rest of the line (".DATA=", the data digits, ".") has a fixed
// length for each data length n, through which x is carried by two look-ups.
namespace report_crc {

using Table = std::array<DBYTE, 256>;

constexpr unsigned Step(unsigned crc, unsigned c) {
    crc ^= c;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    return crc;
}
constexpr unsigned Zeros(unsigned crc, unsigned n) {
    for (; n != 0; --n) crc = Step(crc, 0);
    return crc;
}
constexpr unsigned Text(unsigned crc, const char* s) {
    for (; *s != 0; ++s) crc = Step(crc, static_cast<BYTE>(*s));
    return crc;
}
// The table of a linear map of a byte: the images of its bits, XORed together.
template <typename Map>
constexpr Table Linear(Map map) {
    Table t{};
    for (unsigned b = 1; b < 256; ++b)
        t[b] = (b & (b - 1)) == 0 ? static_cast<DBYTE>(map(b)) : static_cast<DBYTE>(t[b & (b - 1)] ^ t[b & (0u - b)]);
    return t;
}
// A register carried through `n` more bytes of 0: its low byte's and its high byte's part.
struct Carry {
    Table low, high;
};
constexpr Carry CarryThrough(unsigned n) {
    return {Linear([n](unsigned b) { return Zeros(b, n); }), Linear([n](unsigned b) { return Zeros(b << 8, n); })};
}
// The register after a byte's two digits, from 0.
constexpr Table kDigitsFromZero = [] {
    Table t{};
    for (unsigned v = 0; v < 256; ++v) t[v] = static_cast<DBYTE>(Step(Step(0, kHexPairs[v] & 0xFF), kHexPairs[v] >> 8));
    return t;
}();
// What the two digits of each byte value add with `after` more bytes behind them.
template <unsigned Places, unsigned Base>
constexpr std::array<Table, Places> PairTables() {
    std::array<Table, Places> t{};
    for (unsigned j = 0; j < Places; ++j) {
        const Carry c = CarryThrough(Base + 2 * j);
        for (unsigned v = 0; v < 256; ++v)
            t[j][v] = static_cast<DBYTE>(c.low[kDigitsFromZero[v] & 0xFF] ^ c.high[kDigitsFromZero[v] >> 8]);
    }
    return t;
}
// Identifier byte with j bytes after it in the identifier; data byte with j after it (and the ".").
constexpr auto kId = PairTables<4, 0>();
constexpr auto kData = PairTables<CAN0_DATA_MAX, 1>();

// The register after the head and the identifier's digits, before their effect.
constexpr DBYTE kStandardStart = static_cast<DBYTE>(Zeros(Text(0xFFFF, "CANBus.SDID="), 4));
constexpr DBYTE kExtendedStart = static_cast<DBYTE>(Zeros(Text(0xFFFF, "CANBus.EXID="), 8));

// The register x after the identifier carried through the rest of a line with
// n data bytes (".DATA=", 2n digits, "."); the low byte's table holds the rest's
// fixed bytes too.
constexpr auto kTail = [] {
    std::array<Carry, CAN0_DATA_MAX + 1> t{};
    for (unsigned n = 0; n <= CAN0_DATA_MAX; ++n) {
        t[n] = CarryThrough(6 + 2 * n + 1);
        const unsigned fixed = Zeros(Text(0, ".DATA="), 2 * n + 1) ^ Step(0, '.');
        for (DBYTE& e : t[n].low) e = static_cast<DBYTE>(e ^ fixed);
    }
    return t;
}();

// The CRC of a report line's text (after its line feed) without the data
// bytes' part: the head and the identifier carried through the rest.
constexpr unsigned WithoutData(QBYTE id, bool standard, unsigned n) {
    const unsigned x = standard ? kStandardStart ^ kId[1][(id >> 8) & 0xFF] ^ kId[0][id & 0xFF]
                                : kExtendedStart ^ kId[3][(id >> 24) & 0xFF] ^ kId[2][(id >> 16) & 0xFF] ^
                                      kId[1][(id >> 8) & 0xFF] ^ kId[0][id & 0xFF];
    return kTail[n].low[x & 0xFF] ^ kTail[n].high[x >> 8];
}
// The whole CRC: data byte i of n adds kData[n - 1 - i]'s entry.
constexpr DBYTE Of(QBYTE id, bool standard, const BYTE* data, unsigned n) {
    unsigned crc = WithoutData(id, standard, n);
    for (unsigned i = 0; i < n; ++i) crc ^= kData[n - 1 - i][data[i]];
    return static_cast<DBYTE>(crc);
}

constexpr BYTE kSample[8] = {0x00, 0x01, 0x7F, 0x80, 0xA5, 0x5A, 0xFE, 0xFF};
static_assert(Of(0x7FF, true, kSample, 0) == CRC16_ModBus_Of("CANBus.SDID=07FF.DATA=."));
static_assert(Of(0x123, true, kSample, 3) == CRC16_ModBus_Of("CANBus.SDID=0123.DATA=00017F."));
static_assert(Of(0x1FFFFFFF, false, kSample, 8) == CRC16_ModBus_Of("CANBus.EXID=1FFFFFFF.DATA=00017F80A55AFEFF."));
static_assert(Of(0x00ABCDEF, false, kSample + 4, 1) == CRC16_ModBus_Of("CANBus.EXID=00ABCDEF.DATA=A5."));

}  // namespace report_crc

// The line's fixed head.
constexpr char kStandardHead[] = "\nCANBus.SDID=";
constexpr char kExtendedHead[] = "\nCANBus.EXID=";
constexpr DBYTE kHeadLength = sizeof kStandardHead - 1;
static_assert(sizeof kExtendedHead - 1 == kHeadLength &&
              kHeadLength == 1 + sizeof CANBus_Rx_Title + sizeof CANBus_Rx_SDID);

// The report line of a frame with `n` data bytes into `line`; returns its length.
DBYTE ReportLine(BYTE* line, const Struct_CAN_Message& m, bool standard, BYTE n) {
    // "\nCAN" "Bus." "SDID" (or "EXID") "=": four stores.
    Put32(line, Chars4(kStandardHead));
    Put32(line + 4, Chars4(kStandardHead + 4));
    Put32(line + 8, standard ? Chars4(kStandardHead + 8) : Chars4(kExtendedHead + 8));
    line[12] = '=';
    BYTE* p = line + kHeadLength;
    const QBYTE id = m.CommandID.l;
    if (!standard) {
        Put16(p, kHexPairs[(id >> 24) & 0xFF]);
        Put16(p + 2, kHexPairs[(id >> 16) & 0xFF]);
        p += 4;
    }
    Put16(p, kHexPairs[(id >> 8) & 0xFF]);
    Put16(p + 2, kHexPairs[id & 0xFF]);
    Put32(p + 4, Chars4(".DAT"));
    Put16(p + 8, static_cast<DBYTE>('A' | '=' << 8));
    p += 10;
    // The data's digits and their part of the CRC in one pass (report_crc::Of).
    unsigned crc = report_crc::WithoutData(id, standard, n);
    for (unsigned i = 0, after = n; i < n; ++i, p += 2) {
        const BYTE v = m.MessageData[i];
        Put16(p, kHexPairs[v]);
        crc ^= report_crc::kData[--after][v];
    }
    *p++ = '.';
    Put32(p, static_cast<QBYTE>(kHexPairs[crc >> 8] | kHexPairs[crc & 0xFF] << 16));
    p[4] = '\r';
    return static_cast<DBYTE>(p + 5 - line);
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
    "",
    "Stuff Error(0x1)\r",
    "Format Error(0x2)\r",
    "ACK Error(0x3)\r",
    "Bit 1 Error(0x4)\r",
    "Bit 0 Error(0x5)\r",
    "CRC Error(0x6)\r",
    "\r",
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
    USB_Tx_Wait_Room(
        static_cast<DBYTE>(byte_ring::pending(HandlerLinesIn, HandlerLinesOut, kHandlerLinesSize) + kErrorReportMax),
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
