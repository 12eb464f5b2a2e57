// CAN receive reports: frames in the receive ring become CRC-protected lines
// in the USB transmit ring, whole, in order, and only where a whole line fits.
#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <string>

#include "CAN0.h"
#include "crc.h"
#include "usb_dev_serial.h"

namespace {

Struct_CAN_Message frame(QBYTE id, std::initializer_list<BYTE> data) {
    Struct_CAN_Message m{};
    m.CommandID.l = id;
    for (BYTE b : data) m.MessageData[m.Length++] = b;
    return m;
}

class CanReports : public ::testing::Test {
protected:
    void SetUp() override {
        UsbTxInPointer = 0;
        UsbTxOutPointer = 0;
        g_bUSBConfigured = 1;
        CAN0_State_Clean();
        CAN0_Mode = 0;
        CAN0_RxLost = 0;
    }
    static void queue(const Struct_CAN_Message& m) {
        CAN0_RxCommandBuffer[CAN0_RxCommandInPointer] = m;
        CAN0_RxCommandInPointer = static_cast<BYTE>((CAN0_RxCommandInPointer + 1) % CAN0_RING_SIZE);
    }
    static BYTE waiting() {
        return static_cast<BYTE>((CAN0_RxCommandInPointer + CAN0_RING_SIZE - CAN0_RxCommandOutPointer) %
                                 CAN0_RING_SIZE);
    }
    // What the USB ring holds, taken out of it.
    static std::string usb() {
        std::string s;
        for (DBYTE o = UsbTxOutPointer; o != UsbTxInPointer; o = static_cast<DBYTE>((o + 1) % USB_RING_SIZE))
            s.push_back(static_cast<char>(UsbTxBuffer[o]));
        UsbTxOutPointer = UsbTxInPointer;
        return s;
    }
};

TEST_F(CanReports, WorkedExamples) {
    struct Case {
        BYTE mode;
        Struct_CAN_Message m;
        std::string line;
    };
    const Case cases[] = {
        {0x41, frame(0x123, {0x11, 0x22, 0x33}), "\nCANBus.SDID=0123.DATA=112233.2309\r"},
        {0, frame(0x18FF50E5, {1, 2, 3, 4, 5, 6, 7, 8}), "\nCANBus.EXID=18FF50E5.DATA=0102030405060708.E082\r"},
        {0x41, frame(0x7FF, {}), "\nCANBus.SDID=07FF.DATA=.3EB9\r"},
        {0, frame(0x18FF0102, {1, 2, 3, 4, 5, 6, 7, 8}), "\nCANBus.EXID=18FF0102.DATA=0102030405060708.CA44\r"},
        // A queued 11-bit frame reported after a switch to extended identifiers.
        {0, frame(0x123, {0xAB}), test::framed("CANBus.EXID=00000123.DATA=AB.")},
    };
    for (const Case& c : cases) {
        SetUp();
        CAN0_Mode = c.mode;
        queue(c.m);
        CAN0_Rx_Process();
        EXPECT_EQ(usb(), c.line);
        EXPECT_EQ(waiting(), 0);
    }
}

TEST_F(CanReports, EveryQueuedFrameInOneCallInOrder) {
    CAN0_Mode = 0x41;
    std::string want;
    for (QBYTE id = 1; id <= 20; ++id) {
        queue(frame(id, {static_cast<BYTE>(id)}));
        char text[40];
        std::snprintf(text, sizeof text, "CANBus.SDID=%04X.DATA=%02X.", id, id);
        want += test::framed(text);
    }
    CAN0_Rx_Process();
    EXPECT_EQ(usb(), want);
}

// A line that does not fit whole waits in the receive ring for the next pass.
TEST_F(CanReports, FramesWaitWhileTheUsbRingHasNoRoomForAWholeLine) {
    CAN0_Mode = 0;
    const std::string line = test::framed("CANBus.EXID=18FF50E5.DATA=0102030405060708.");
    ASSERT_EQ(line.size(), 49u);
    // Room for one line and all but one byte of a second.
    const DBYTE start = static_cast<DBYTE>(USB_RING_SIZE - 1 - (2 * line.size() - 1));
    UsbTxOutPointer = 0;
    UsbTxInPointer = start;
    for (int i = 0; i < 3; ++i) queue(frame(0x18FF50E5, {1, 2, 3, 4, 5, 6, 7, 8}));
    CAN0_Rx_Process();
    EXPECT_EQ(waiting(), 2);
    UsbTxOutPointer = start;
    EXPECT_EQ(usb(), line) << "the first line whole, nothing of the second";
    CAN0_Rx_Process();
    EXPECT_EQ(waiting(), 0);
    EXPECT_EQ(usb(), line + line);
}

// Frames lost to a full ring are told once, with the total so far.
TEST_F(CanReports, LossesAreReportedAfterTheFrames) {
    CAN0_Mode = 0x41;
    queue(frame(0x10, {}));
    CAN0_RxLost = 3;
    CAN0_Rx_Process();
    EXPECT_EQ(usb(), test::framed("CANBus.SDID=0010.DATA=.") + "\nCAN0 Rx Frames Lost = 3\r");
    CAN0_Rx_Process();
    EXPECT_EQ(usb(), "");
}

}  // namespace
