// USB CDC serial link: the application's byte rings and command-frame reception.
#include "usb_dev_serial.h"

#include <cstring>

#include "System.h"
#include "Terminal.h"
#include "byte_ring.h"
#include "driverlib/sysctl.h"
#include "hw/port.h"

volatile BYTE UsbTxBuffer[USB_RING_SIZE];
volatile DBYTE UsbTxInPointer;
volatile DBYTE UsbTxOutPointer;
volatile BYTE UsbRxBuffer[USB_RING_SIZE];
volatile DBYTE UsbRxInPointer;
volatile DBYTE UsbRxOutPointer;

BYTE UsbCommandBuffer[128];
BYTE UsbCommandBufferCounter;
volatile unsigned char UsbGetRxMsg_EN;

volatile unsigned char g_bUSBConfigured;
unsigned char g_bSendingBreak;

volatile QBYTE UsbTxLinesLost;

namespace {
// Advanced by every reset of the ring indexes (connect and disconnect, in the
// USB interrupt): the main loop works on the rings without holding the
// interrupt off and publishes an index only if no reset came meanwhile.
volatile BYTE UsbTxGeneration;
volatile BYTE UsbRxGeneration;
}  // namespace

namespace {

constexpr DBYTE RingNext(DBYTE index) { return byte_ring::next(index, USB_RING_SIZE); }
constexpr DBYTE RingPending(DBYTE in, DBYTE out) { return byte_ring::pending(in, out, USB_RING_SIZE); }
constexpr DBYTE RingRoom(DBYTE in, DBYTE out) { return byte_ring::room(in, out, USB_RING_SIZE); }
constexpr DBYTE RingAdvance(DBYTE index, DBYTE n) { return byte_ring::advance(index, n, USB_RING_SIZE); }
constexpr DBYTE RingRun(DBYTE index, DBYTE n) { return byte_ring::run(index, n, USB_RING_SIZE); }

constexpr std::size_t kCommandBufferSize = sizeof UsbCommandBuffer;
constexpr BYTE kCrcDigits = 4;
static_assert(kCommandBufferSize - 1 - kCrcDigits <= TERMINAL_TEXT_MAX);

}  // namespace

namespace {

// Publishes the write index unless a reset of the indexes came since
// `generation` was read: the block was then the old ring's, and is dropped
// with it, as the reset drops everything pending. Held against the reset,
// which would otherwise land between the check and the store and leave a
// stale index behind it. Kept out of line: its own symbol lets a test aim
// interrupts into it.
[[gnu::noinline]] void TxPublish(BYTE generation, DBYTE in) {
    hw::IrqLock lock;
    if (generation == UsbTxGeneration && g_bUSBConfigured) UsbTxInPointer = in;
}

// The pending bytes are the pump's, the free space is the writer's: the copy
// runs with interrupts on. Kept out of line, as TxPublish.
[[gnu::noinline]] bool TxWrite(const BYTE* data, DBYTE n) {
    const BYTE generation = UsbTxGeneration;
    const DBYTE in = UsbTxInPointer;
    if (RingRoom(in, UsbTxOutPointer) < n) return false;
    byte_ring::copy_in(UsbTxBuffer, USB_RING_SIZE, in, data, n);
    TxPublish(generation, RingAdvance(in, n));
    return true;
}

}  // namespace

bool USB_Tx_Write(const BYTE* Data, DBYTE Length) {
    if (!g_bUSBConfigured || Length == 0) return true;
    return TxWrite(Data, Length);
}

void USB_Tx_Line(const BYTE* Data, DBYTE Length) {
    if (USB_Tx_Write(Data, Length)) return;
    if (Length < USB_RING_SIZE && USB_Tx_Wait_Room(Length, nullptr) && USB_Tx_Write(Data, Length)) return;
    if (g_bUSBConfigured) UsbTxLinesLost = UsbTxLinesLost + 1;
}

// A full ring keeps what is pending and drops the new byte.
void USB_PutChar(BYTE CharData) { (void)USB_Tx_Write(&CharData, 1); }

void USB_PrintString(BYTE* String) {
    if (String == nullptr) return;
    const BYTE* p = String;
    while (*p != 0) ++p;
    // The string is not split: the room is there for all of it or for none.
    for (const BYTE* s = String; s < p && g_bUSBConfigured;) {
        const DBYTE n = static_cast<DBYTE>(p - s < USB_RING_SIZE - 1 ? p - s : USB_RING_SIZE - 1);
        if (!USB_Tx_Write(s, n)) return;
        s += n;
    }
}


bool USB_Tx_Wait_Room(DBYTE Bytes, void (*Serve)(void)) {
    constexpr unsigned kSteps = 1000;  // of at least 100 us
    for (unsigned step = 0;; ++step) {
        if (!g_bUSBConfigured) return false;
        if (USB_Tx_Room() >= Bytes) return true;
        if (step == kSteps) return false;
        USB_Tx_Process();
        if (Serve != nullptr) Serve();
        SysCtlDelay(SystemControlClock / 30000);
    }
}

namespace {

// The frame is closed: check the CRC carried by its last four characters.
void UsbFrameEnd() {
    const BYTE n = UsbCommandBufferCounter;
    if (n < kCrcDigits) {
        // No room for a CRC: rejected like any frame that fails the check.
        MyPrintf(Destination_USB, "\n!!!USB_Rx_CRC Error !!!\r");
        return;
    }
    const BYTE* crc = &UsbCommandBuffer[n - kCrcDigits];
    Dbyte USBRxCRCData;
    USBRxCRCData.b[1] = static_cast<BYTE>(ASCII2Hex(crc[0]) * 16 + ASCII2Hex(crc[1]));
    USBRxCRCData.b[0] = static_cast<BYTE>(ASCII2Hex(crc[2]) * 16 + ASCII2Hex(crc[3]));
    const DBYTE USBRxCRC16 = CRC16_ModBus(UsbCommandBuffer, static_cast<DBYTE>(n - kCrcDigits));
    const BOOL CRC_Chk = USBRxCRC16 == USBRxCRCData.w;
    if (!CRC_Chk) {
        MyPrintf(Destination_USB, "\n!!!USB_Rx_CRC Error !!!\r");
        return;
    }
    Terminal_Process(Destination_USB, UsbCommandBuffer, n - kCrcDigits);
}

// Every byte but the carriage return that closes an open frame.
void UsbFrameCollect(BYTE c) {
    if (c == '\n') UsbGetRxMsg_EN = 1;
    if (c < 0x20 || c > 0x7F || !UsbGetRxMsg_EN) {
        UsbCommandBufferCounter = 0;
        return;
    }
    UsbCommandBuffer[UsbCommandBufferCounter++] = c;
    if (UsbCommandBufferCounter >= kCommandBufferSize) UsbCommandBufferCounter = 0;
}

// Publishes the read index unless a connect or disconnect reset the ring
// since `generation` was read: then the bytes just taken were the old ring's,
// and what they did to the frame is undone (the reset closed it). Kept out of
// line: its own symbol lets a test aim interrupts into it.
[[gnu::noinline]] bool UsbRxCommit(BYTE generation, DBYTE out) {
    hw::IrqLock lock;
    if (generation != UsbRxGeneration || !g_bUSBConfigured) {
        UsbGetRxMsg_EN = 0;
        UsbCommandBufferCounter = 0;
        return false;
    }
    UsbRxOutPointer = out;
    return true;
}

}  // namespace

namespace {

// The characters an open frame stores as they come (0x20-0x7F): how many of
// the `n` from `p` on are, up to the first that is not.
DBYTE UsbFrameRun(const BYTE* p, DBYTE n) {
    DBYTE k = 0;
    // Four at a time while all four are: a byte below 0x20 sets bit 7 of its
    // own difference (its borrow changes only the bytes above it), a byte
    // above 0x7F has bit 7 set itself.
    for (; n - k >= 4; k = static_cast<DBYTE>(k + 4)) {
        uint32_t w;
        std::memcpy(&w, p + k, 4);
        if (((w | (w - 0x20202020u)) & 0x80808080u) != 0) break;
    }
    while (k < n && p[k] >= 0x20 && p[k] <= 0x7F) ++k;
    return k;
}

// Stores `n` such characters as UsbFrameCollect does, in blocks: at the end
// of the buffer the collection restarts at position 0.
void UsbFrameAppend(const BYTE* p, DBYTE n) {
    BYTE at = UsbCommandBufferCounter;
    while (n != 0) {
        const DBYTE k = n < kCommandBufferSize - at ? n : static_cast<DBYTE>(kCommandBufferSize - at);
        std::memcpy(&UsbCommandBuffer[at], p, k);
        p += k;
        n = static_cast<DBYTE>(n - k);
        at = at + k == kCommandBufferSize ? 0 : static_cast<BYTE>(at + k);
    }
    UsbCommandBufferCounter = at;
}

}  // namespace

// The bytes are taken in place, a run at a time, with interrupts on: the
// characters of an open frame in blocks, the bytes outside a frame skipped up
// to the next line feed. The read index is published at the end of the step,
// and before a command runs.
void USB_Rx_Process(void) {
    // Bytes that arrive during the step wait for the next pass, and one pass
    // takes at most kRxStepBytes (about 23 short commands, a millisecond or
    // two of work), so the tick work and the ports wait no longer than that.
    constexpr DBYTE kRxStepBytes = 256;
    if (!g_bUSBConfigured) return;
    BYTE generation = UsbRxGeneration;
    DBYTE out = UsbRxOutPointer;
    DBYTE in = UsbRxInPointer;
    if (out == in) return;  // the usual pass: nothing to take, nothing to publish
    DBYTE budget = RingPending(in, out);
    if (budget > kRxStepBytes) budget = kRxStepBytes;
    const BYTE* ring = const_cast<const BYTE*>(UsbRxBuffer);
    while (budget != 0 && out != in) {
        const DBYTE pending = RingPending(in, out);
        const DBYTE run = RingRun(out, pending < budget ? pending : budget);
        const BYTE* p = ring + out;
        DBYTE k;
        if (UsbGetRxMsg_EN) {
            k = UsbFrameRun(p, run);
            UsbFrameAppend(p, k);
        } else {
            const void* lf = std::memchr(p, '\n', run);
            k = lf != nullptr ? static_cast<DBYTE>(static_cast<const BYTE*>(lf) - p) : run;
            if (k != 0) UsbCommandBufferCounter = 0;
        }
        out = RingAdvance(out, k);
        budget = static_cast<DBYTE>(budget - k);
        if (k == run) continue;
        // The byte that ends the run: a control or high byte, or a line feed.
        const BYTE c = p[k];
        if (c != '\r' || !UsbGetRxMsg_EN) {
            UsbFrameCollect(c);
            out = RingNext(out);
            --budget;
            continue;
        }
        // The carriage return closes the frame and runs its command: it stays
        // in the ring until the command's output fits (Terminal_Ready).
        const BYTE n = UsbCommandBufferCounter;
        if (!Terminal_Ready(UsbCommandBuffer, n < kCrcDigits ? 0 : n - kCrcDigits)) break;
        if (!UsbRxCommit(generation, RingNext(out))) return;
        UsbGetRxMsg_EN = 0;
        UsbFrameEnd();
        UsbCommandBufferCounter = 0;
        --budget;
        // The command may have run long: the ring as it is now (a reset after
        // the generation is read fails the next commit, which undoes the run).
        generation = UsbRxGeneration;
        out = UsbRxOutPointer;
        in = UsbRxInPointer;
        if (!g_bUSBConfigured) return;
    }
    UsbRxCommit(generation, out);
}

// ---------------------------------------------------------------------------
// USB device: set-up, library callbacks and the transmit pump.

#include <array>

#include "driverlib/gpio.h"
#include "hw/memmap.h"
#include "usblib/usb_controller.h"
#include "usblib/usbbuffer.h"
#include "usblib/usbdcdc.h"

namespace {

constexpr uint8_t kStringDescriptorType = 3;

// String descriptor: length, type 3, the text in UTF-16LE.
template <std::size_t N>
constexpr std::array<uint8_t, 2 * N> StringDescriptor(const char (&text)[N]) {
    std::array<uint8_t, 2 * N> d{};
    d[0] = static_cast<uint8_t>(2 * N);
    d[1] = kStringDescriptorType;
    for (std::size_t i = 0; i + 1 < N; ++i) d[2 + 2 * i] = static_cast<uint8_t>(text[i]);
    return d;
}

}  // namespace

const uint8_t g_pui8LangDescriptor[] = {4, kStringDescriptorType, 0x09, 0x04};  // English (United States)
const std::array<uint8_t, 18> g_pui8ManufacturerString = StringDescriptor("Quillmar");
const std::array<uint8_t, 10> g_pui8ProductString = StringDescriptor("Orvo");
const std::array<uint8_t, 18> g_pui8SerialNumberString = StringDescriptor("12345678");
const std::array<uint8_t, 44> g_pui8ControlInterfaceString = StringDescriptor("ACM Control Interface");
const std::array<uint8_t, 54> g_pui8ConfigString = StringDescriptor("Self Powered Configuration");

const uint8_t* const g_ppui8StringDescriptors[] = {
    g_pui8LangDescriptor,
    g_pui8ManufacturerString.data(),
    g_pui8ProductString.data(),
    g_pui8SerialNumberString.data(),
    g_pui8ControlInterfaceString.data(),
    g_pui8ConfigString.data(),
};
constexpr uint32_t NUM_STRING_DESCRIPTORS = sizeof g_ppui8StringDescriptors / sizeof g_ppui8StringDescriptors[0];
static_assert(NUM_STRING_DESCRIPTORS == 6);

uint8_t g_pui8USBRxBuffer[USB_RING_SIZE];
uint8_t g_pui8USBTxBuffer[USB_RING_SIZE];

extern tUSBBuffer g_sRxBuffer;
extern tUSBBuffer g_sTxBuffer;
extern tUSBDCDCDevice g_sCDCDevice;

tUSBDCDCDevice g_sCDCDevice = {
    0x1CBE,  // ui16VID
    0x0002,  // ui16PID
    0,       // ui16MaxPowermA
    0xC0,    // ui8PwrAttributes: self-powered
    USB_Serial_ControlHandler,
    &g_sCDCDevice,
    USBBufferEventCallback,
    &g_sRxBuffer,
    USBBufferEventCallback,
    &g_sTxBuffer,
    g_ppui8StringDescriptors,
    NUM_STRING_DESCRIPTORS,
    {},
};

tUSBBuffer g_sRxBuffer = {
    false,  // bTransmitBuffer
    USB_Serial_RxHandler,
    &g_sCDCDevice,
    USBDCDCPacketRead,
    USBDCDCRxPacketAvailable,
    &g_sCDCDevice,
    g_pui8USBRxBuffer,
    USB_RING_SIZE,
    {},
};

tUSBBuffer g_sTxBuffer = {
    true,     // bTransmitBuffer
    nullptr,  // no transmit event is wanted
    &g_sCDCDevice, USBDCDCPacketWrite, USBDCDCTxPacketAvailable, &g_sCDCDevice, g_pui8USBTxBuffer, USB_RING_SIZE, {},
};

namespace {

// Lines of at most this many bytes in all may wait for another to join them
// in one packet (report lines of frames without data are 20-30 bytes)...
constexpr DBYTE kTxHoldBytes = CDC_DATA_PACKET / 2;
// ... for at most this many main-loop passes after the last hand-over (an
// idle pass is about 10 us; under a busy bus a report line comes every few).
constexpr BYTE kTxStreamPasses = 12;
// Bytes the pump hands over under one hold of the USB interrupt: a packet.
constexpr DBYTE kTxStepBytes = CDC_DATA_PACKET;

// Called only in the USB interrupt, or with it masked.
void UsbRingsReset() {
    UsbTxInPointer = 0;
    UsbTxOutPointer = 0;
    UsbRxInPointer = 0;
    UsbRxOutPointer = 0;
    UsbTxGeneration = static_cast<BYTE>(UsbTxGeneration + 1);
    UsbRxGeneration = static_cast<BYTE>(UsbRxGeneration + 1);
}

// The rings are plain storage for the library's block copies.
uint8_t* RingStorage(volatile BYTE* ring, DBYTE index) { return const_cast<uint8_t*>(&ring[index]); }

}  // namespace

void USB_Serial_GetLineCoding(tLineCoding* psLineCoding) {
    psLineCoding->ui32Rate = 115200;
    psLineCoding->ui8Databits = 8;
    psLineCoding->ui8Parity = 0;
    psLineCoding->ui8Stop = 0;
}

// The host's serial settings drive no port.
void USB_Serial_SetLineCoding(tLineCoding*) {}
void USB_Serial_SetControlLineState(uint16_t) {}
void USB_Serial_SendBreak(bool bSend) { g_bSendingBreak = bSend; }

void USB_Serial_Initialize(void) {
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOB);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOD);
    GPIOPinTypeUSBAnalog(GPIO_PORTB_BASE, GPIO_PIN_0 | GPIO_PIN_1);  // USB0ID, USB0VBUS
    GPIOPinTypeUSBAnalog(GPIO_PORTD_BASE, GPIO_PIN_4 | GPIO_PIN_5);  // USB0DM, USB0DP
    g_bUSBConfigured = 0;
    g_bSendingBreak = 0;
    USBBufferInit(&g_sTxBuffer);
    USBBufferInit(&g_sRxBuffer);
    USBStackModeSet(0, eUSBModeDevice, nullptr);
    USBDCDCInit(0, &g_sCDCDevice);
    UsbRingsReset();
    UsbCommandBufferCounter = 0;
}

uint32_t USB_Serial_ControlHandler(void*, uint32_t ui32Event, uint32_t ui32MsgValue, void* pvMsgData) {
    switch (ui32Event) {
        case USB_EVENT_CONNECTED:
            g_bUSBConfigured = 1;
            USBBufferFlush(&g_sTxBuffer);
            USBBufferFlush(&g_sRxBuffer);
            UsbRingsReset();
            UsbGetRxMsg_EN = 0;
            break;
        case USB_EVENT_DISCONNECTED:
            g_bUSBConfigured = 0;
            UsbRingsReset();
            UsbGetRxMsg_EN = 0;
            break;
        case USBD_CDC_EVENT_SEND_BREAK: USB_Serial_SendBreak(true); break;
        case USBD_CDC_EVENT_CLEAR_BREAK: USB_Serial_SendBreak(false); break;
        case USBD_CDC_EVENT_SET_CONTROL_LINE_STATE:
            USB_Serial_SetControlLineState(static_cast<uint16_t>(ui32MsgValue));
            break;
        case USBD_CDC_EVENT_SET_LINE_CODING: USB_Serial_SetLineCoding(static_cast<tLineCoding*>(pvMsgData)); break;
        case USBD_CDC_EVENT_GET_LINE_CODING: USB_Serial_GetLineCoding(static_cast<tLineCoding*>(pvMsgData)); break;
        default:  // suspend, resume and anything else
            break;
    }
    return 0;
}

uint32_t USB_Serial_TxHandler(void*, uint32_t, uint32_t, void*) { return 0; }

// Moves received bytes into the receive ring, at most two block copies. Only
// what fits is taken: the rest stays with the library, which holds the host
// off and reports it again, so no unread byte is ever overwritten.
uint32_t USB_Serial_RxHandler(void*, uint32_t ui32Event, uint32_t, void*) {
    switch (ui32Event) {
        case USB_EVENT_RX_AVAILABLE: {
            DBYTE in = UsbRxInPointer;
            DBYTE room = RingRoom(in, UsbRxOutPointer);
            // At most two runs: up to the end of the storage, then from its start.
            for (int part = 0; part < 2 && room != 0; ++part) {
                const uint32_t avail = USBBufferDataAvailable(&g_sRxBuffer);
                const DBYTE want = RingRun(in, static_cast<DBYTE>(avail < room ? avail : room));
                if (want == 0) break;
                const DBYTE got = static_cast<DBYTE>(USBBufferRead(&g_sRxBuffer, RingStorage(UsbRxBuffer, in), want));
                in = RingAdvance(in, got);
                room = static_cast<DBYTE>(room - got);
                if (got != want) break;
            }
            UsbRxInPointer = in;
            return 0;
        }
        case USB_EVENT_DATA_REMAINING: return UsbRxOutPointer != UsbRxInPointer ? 1 : 0;
        case USB_EVENT_REQUEST_BUFFER:  // no buffer is offered
        default: return 0;
    }
}


// Transmit pump: a packet's worth a step, each step's hand-over to the
// library with the USB interrupt held off, so that a connect or disconnect
// resets the indexes wholly before or after it; the handler runs between the
// steps. The bytes are read before the hold: a reset meanwhile shows as a new
// generation, and the step is dropped with the old ring.
void USB_Tx_Process(void) {
    // Passes since bytes were last handed over, up to kTxStreamPasses.
    static BYTE quiet;
    // Read before the indexes: a reset after this shows in the hand-over.
    const BYTE generation = UsbTxGeneration;
    // The write index is the main loop's own, and the read index moves only
    // here or by a reset: both hold for the pass unless the generation moves.
    const DBYTE in = UsbTxInPointer;
    DBYTE out = UsbTxOutPointer;
    const bool streaming = quiet < kTxStreamPasses;
    if (streaming) quiet = static_cast<BYTE>(quiet + 1);
    if (in == out || !g_bUSBConfigured) return;
    // At most half a packet with the endpoint idle would leave short at once.
    // While lines stream (bytes went over in the last few passes), they wait
    // for the next line to share the packet, up to kTxStreamPasses after the
    // last hand-over; a line after a quiet spell goes at once. Bytes that find
    // the library still sending join its queue at once.
    if (streaming && RingPending(in, out) <= kTxHoldBytes && USBBufferEmpty(&g_sTxBuffer)) return;
    quiet = 0;

    while (out != in) {
        // The library takes what fits: a step it cuts short ends the pass.
        DBYTE n = RingPending(in, out);
        if (n > kTxStepBytes) n = kTxStepBytes;
        // A step across the end of the storage goes over as one block, so
        // that its packet is not cut short there.
        const uint8_t* block = RingStorage(UsbTxBuffer, out);
        uint8_t joined[kTxStepBytes];
        if (const DBYTE first = RingRun(out, n); first < n) {
            std::memcpy(joined, block, first);
            std::memcpy(joined + first, RingStorage(UsbTxBuffer, 0), n - first);
            block = joined;
        }
        const usblib::controller::IrqHold hold;
        if (generation != UsbTxGeneration || !g_bUSBConfigured) return;
        const DBYTE sent = static_cast<DBYTE>(USBBufferWrite(&g_sTxBuffer, block, n));
        out = RingAdvance(out, sent);
        UsbTxOutPointer = out;
        if (sent != n) return;
    }
}
