// The application rings of the USB link against the library buffers, with
// the class driver's packet functions replaced so that nothing leaves: the
// transmit pump's block writes and the receive handler's block reads.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "usb_dev_serial.h"
#include "usblib/usbbuffer.h"
#include "usblib/usbdcdc.h"

// The tests reach into these two library buffers directly, to replace a function pointer and to
// plant or count bytes behind the application rings.
extern tUSBBuffer g_sTxBuffer;
extern tUSBBuffer g_sRxBuffer;

namespace {

// Installed for both directions. Zero means no room for a packet on the transmit side and no
// packet waiting on the receive side, so bytes written to a library buffer stay there to be
// counted.
uint32_t nothing_moves(void*) { return 0; }

class UsbRings : public ::testing::Test {
protected:
    // The table-driven tests also call this by hand, because gtest runs it once per test and not
    // once per table row.
    void SetUp() override {
        g_sTxBuffer.pfnAvailable = nothing_moves;
        g_sRxBuffer.pfnAvailable = nothing_moves;
        USBBufferInit(&g_sTxBuffer);
        USBBufferInit(&g_sRxBuffer);
        UsbTxInPointer = 0;
        UsbTxOutPointer = 0;
        UsbRxInPointer = 0;
        UsbRxOutPointer = 0;
        g_bUSBConfigured = 1;
    }
    // Pending bytes in the transmit ring from `out` to `in`, numbered by position.
    static void queue_tx(DBYTE out, DBYTE in) {
        // Equal pointers mean an empty ring, so at most USB_RING_SIZE - 1 bytes can be pending.
        // With out 2000 and in 30 this fills 48 bytes up to the storage end and 30 from index 0.
        UsbTxOutPointer = out;
        for (DBYTE i = out; i != in; i = static_cast<DBYTE>((i + 1) % USB_RING_SIZE)) UsbTxBuffer[i] = tag(i);
        UsbTxInPointer = in;
    }
    // The factor 7 is odd, so any 256 neighbouring positions get different bytes, and a skipped,
    // repeated or swapped byte shows up in the comparison.
    static BYTE tag(unsigned position) { return static_cast<BYTE>(position * 7 + 3); }
    // Leaves `space` bytes free in the library's transmit buffer.
    static void library_space(uint32_t space) {
        // Relies on the buffer being empty, as SetUp leaves it: a space of 50 writes 1998 filler
        // bytes.
        const std::string filler(USB_RING_SIZE - space, '#');
        USBBufferWrite(&g_sTxBuffer, reinterpret_cast<const uint8_t*>(filler.data()),
                       static_cast<uint32_t>(filler.size()));
        ASSERT_EQ(USBBufferSpaceAvailable(&g_sTxBuffer), space);
    }
    // Drains the library buffer and drops the filler, which was written first, leaving just what
    // the pump added. If fewer bytes than the filler come back, substr throws and the test fails.
    static std::string library_tx_after_filler(uint32_t filler) {
        std::string s(USB_RING_SIZE, '\0');
        s.resize(USBBufferRead(&g_sTxBuffer, reinterpret_cast<uint8_t*>(s.data()), USB_RING_SIZE));
        return s.substr(filler);
    }
};

// The expected out_after is out advanced by the smaller of the pending count and space, modulo the
// ring size.
struct PumpCase {
    const char* what;
    DBYTE out, in;
    uint32_t space;
    DBYTE out_after;
};

TEST_F(UsbRings, PumpMovesWhatFitsInAtMostTwoWritesAndKeepsTheRest) {
    // With out 2000, in 30 and space 60, the tail takes 48 bytes and 12 are left for the second
    // write, so out ends at 12. With space 20 the tail itself is cut and out stops at 2020. In the
    // 2040 row out must become 0, not 2048.
    const PumpCase cases[] = {
        {"contiguous, all fit", 100, 300, 2048, 300},
        {"contiguous, space-limited", 100, 300, 50, 150},
        {"2047 pending from 0", 0, 2047, 2048, 2047},
        {"wrapping, tail and rest in one pass", 2000, 30, 2048, 30},
        {"2047 pending, wrapping", 1, 0, 2048, 0},
        {"wrapping, rest cut by the space", 2000, 30, 60, 12},
        {"wrapping, tail larger than the space", 2000, 30, 20, 2020},
        {"tail ends at the storage end", 2040, 0, 8, 0},
        {"library full: nothing moves", 2000, 30, 0, 2000},
    };
    for (const PumpCase& c : cases) {
        SetUp();
        library_space(c.space);
        queue_tx(c.out, c.in);
        USB_Tx_Process();
        EXPECT_EQ(UsbTxOutPointer, c.out_after) << c.what;
        EXPECT_EQ(UsbTxInPointer, c.in) << c.what;
        std::string expect;
        // Rebuilds the expected bytes from the positions the pump passed over, so the check covers
        // content and order as well as the pointer. It stays empty when the library is full.
        for (DBYTE i = c.out; i != c.out_after; i = static_cast<DBYTE>((i + 1) % USB_RING_SIZE))
            expect.push_back(static_cast<char>(tag(i)));
        EXPECT_EQ(library_tx_after_filler(USB_RING_SIZE - c.space), expect) << c.what;
    }
}

TEST_F(UsbRings, PumpDoesNothingWhileTheLinkIsNotConfigured) {
    queue_tx(0, 10);
    // The library buffer has room here, so the cleared flag is the one thing that can hold the ten
    // bytes back.
    g_bUSBConfigured = 0;
    USB_Tx_Process();
    EXPECT_EQ(UsbTxOutPointer, 0);
    EXPECT_EQ(USBBufferDataAvailable(&g_sTxBuffer), 0u);
}

struct ReceiveCase {
    const char* what;
    DBYTE out, in;  // receive ring before
    uint32_t held;  // bytes the library holds
    DBYTE in_after;
    uint32_t left;  // bytes still with the library
};

TEST_F(UsbRings, ReceiveHandlerFillsToTheEndThenFromZeroAndNeverOverwrites) {
    // One slot stays free so that a full ring differs from an empty one. In the nearly full row in
    // is 2 and out is 10, which leaves room for 7 of the 20 bytes: in moves to 9 and 13 stay
    // behind.
    const ReceiveCase cases[] = {
        {"fits before the end", 0, 100, 40, 140, 0},
        {"continues at index 0", 2030, 2040, 20, 12, 0},
        {"ends exactly at the end", 2000, 2040, 8, 0, 0},
        {"ring nearly full: only the room is taken", 10, 2050 % 2048, 20, 9, 13},
        {"ring full: nothing taken", 10, 9, 20, 9, 20},
    };
    for (const ReceiveCase& c : cases) {
        SetUp();
        std::string held;
        for (uint32_t i = 0; i < c.held; ++i) held.push_back(static_cast<char>('a' + i % 26));
        // Plants the bytes where received packets would land, without a driver delivering them.
        USBBufferWrite(&g_sRxBuffer, reinterpret_cast<const uint8_t*>(held.data()), c.held);
        UsbRxOutPointer = c.out;
        UsbRxInPointer = c.in;
        EXPECT_EQ(USB_Serial_RxHandler(nullptr, USB_EVENT_RX_AVAILABLE, c.held, nullptr), 0u);
        EXPECT_EQ(UsbRxInPointer, c.in_after) << c.what;
        EXPECT_EQ(USBBufferDataAvailable(&g_sRxBuffer), c.left) << c.what;
        std::string moved;
        for (DBYTE i = c.in; i != c.in_after; i = static_cast<DBYTE>((i + 1) % USB_RING_SIZE))
            moved.push_back(static_cast<char>(UsbRxBuffer[i]));
        // The moved bytes must be the oldest ones, so what is refused is the end of the held data.
        EXPECT_EQ(moved, held.substr(0, c.held - c.left)) << c.what;
    }
}

TEST_F(UsbRings, DataRemainingAnswersWhetherTheMainLoopHasTakenEverything) {
    UsbRxOutPointer = 5;
    UsbRxInPointer = 9;
    // The answer is yes or no, not a count: four unread bytes still give 1.
    EXPECT_EQ(USB_Serial_RxHandler(nullptr, USB_EVENT_DATA_REMAINING, 0, nullptr), 1u);
    UsbRxOutPointer = 9;
    EXPECT_EQ(USB_Serial_RxHandler(nullptr, USB_EVENT_DATA_REMAINING, 0, nullptr), 0u);
    EXPECT_EQ(USB_Serial_RxHandler(nullptr, USB_EVENT_REQUEST_BUFFER, 0, nullptr), 0u);
}

TEST_F(UsbRings, ConnectEmptiesEverythingDisconnectKeepsTheLibraryBuffers) {
    const std::string bytes = "abc";
    for (uint32_t event : {USB_EVENT_CONNECTED, USB_EVENT_DISCONNECTED}) {
        SetUp();
        // Starts from the opposite state, so the check below passes only if the handler really
        // writes the flag.
        g_bUSBConfigured = event == USB_EVENT_CONNECTED ? 0 : 1;
        USBBufferWrite(&g_sTxBuffer, reinterpret_cast<const uint8_t*>(bytes.data()), 3);
        USBBufferWrite(&g_sRxBuffer, reinterpret_cast<const uint8_t*>(bytes.data()), 3);
        UsbTxInPointer = 7;
        UsbTxOutPointer = 2;
        UsbRxInPointer = 1000;
        UsbRxOutPointer = 999;
        UsbGetRxMsg_EN = 1;
        EXPECT_EQ(USB_Serial_ControlHandler(nullptr, event, 0, nullptr), 0u);
        EXPECT_EQ(g_bUSBConfigured, event == USB_EVENT_CONNECTED ? 1 : 0);
        // All four pointers were set to nonzero values, so one left untouched would keep the sum
        // from being zero.
        EXPECT_EQ(UsbTxInPointer + UsbTxOutPointer + UsbRxInPointer + UsbRxOutPointer, 0);
        EXPECT_EQ(UsbGetRxMsg_EN, 0);
        // Both events reset the application rings, but only a connect drops the three bytes held
        // in each library buffer.
        const uint32_t kept = event == USB_EVENT_CONNECTED ? 0 : 3;
        EXPECT_EQ(USBBufferDataAvailable(&g_sTxBuffer), kept);
        EXPECT_EQ(USBBufferDataAvailable(&g_sRxBuffer), kept);
    }
}

TEST_F(UsbRings, LineSettingsAreAcceptedAndReadBackAs115200_8N1) {
    // Every requested value differs from the one reported later, which shows that the request is
    // accepted without being applied.
    tLineCoding set{9600, 2, 2, 7};
    EXPECT_EQ(USB_Serial_ControlHandler(nullptr, USBD_CDC_EVENT_SET_LINE_CODING, 0, &set), 0u);
    // Filled with ones so that a field the handler fails to write is noticed.
    tLineCoding got{1, 1, 1, 1};
    EXPECT_EQ(USB_Serial_ControlHandler(nullptr, USBD_CDC_EVENT_GET_LINE_CODING, 0, &got), 0u);
    EXPECT_EQ(got.ui32Rate, 115200u);
    EXPECT_EQ(got.ui8Databits, 8);
    EXPECT_EQ(got.ui8Parity, 0);
    // In the CDC line coding a stop value of 0 means one stop bit, and a parity value of 0 means
    // none.
    EXPECT_EQ(got.ui8Stop, 0);
    USB_Serial_ControlHandler(nullptr, USBD_CDC_EVENT_SEND_BREAK, 0, nullptr);
    EXPECT_EQ(g_bSendingBreak, 1);
    USB_Serial_ControlHandler(nullptr, USBD_CDC_EVENT_CLEAR_BREAK, 0, nullptr);
    EXPECT_EQ(g_bSendingBreak, 0);
    for (uint32_t other : {USB_EVENT_SUSPEND, USB_EVENT_RESUME, USBD_CDC_EVENT_SET_CONTROL_LINE_STATE, 0x1234u})
        EXPECT_EQ(USB_Serial_ControlHandler(nullptr, other, 3, nullptr), 0u);
    // Still the value from SetUp: none of the events above may change the link state.
    EXPECT_EQ(g_bUSBConfigured, 1);
}

}  // namespace
