// Bytes over the USB link end to end: the transmit pump, the receive path,
// and what connects and disconnects do to data in flight.
#include <string>
#include <vector>

#include "board_fixture.h"
#include "usb_dev_serial.h"

namespace {

const std::string kIdentity = test::framed("I am Torvik QL.R.T.");

// n bytes, each telling its position (so a lost or repeated byte shows).
std::string numbered(size_t n, unsigned seed = 0) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((i * 31 + seed) % 251));
    return s;
}

class UsbTraffic : public BoardTest {
protected:
    using BoardTest::BoardTest;
    // Nothing arrives for `quiet_ms`, then a command gets exactly its reply.
    void expect_quiet_then_answering(uint64_t quiet_ms) {
        run_ms(quiet_ms);
        EXPECT_EQ(take_output(), "");
        send("Who?.");
        ASSERT_TRUE(wait_output(kIdentity.size()));
        EXPECT_EQ(take_output(), kIdentity);
    }
};

struct QueuedCase {
    DBYTE start;  // ring index of the first byte
    size_t bytes;
};

TEST_F(UsbTraffic, BytesQueuedBetweenTwoPumpPassesArriveCompleteAndInOrder) {
    const QueuedCase cases[] = {
        {0, 2047},     // the most a ring holds
        {1500, 2047},  // the same, wrapping past index 2047
        {1000, 128},   // a whole number of packets
        {2047, 1},
    };
    for (const QueuedCase& c : cases) {
        // Bring both indexes to the start position through the link itself.
        const size_t lead = (c.start + USB_RING_SIZE - FW(UsbTxInPointer)) % USB_RING_SIZE;
        queue_for_host(std::string(lead, '-'));
        ASSERT_TRUE(wait_output(lead));
        ASSERT_EQ(FW(UsbTxOutPointer), c.start);
        take_output();

        const std::string data = numbered(c.bytes, c.start);
        queue_for_host(data);
        ASSERT_TRUE(wait_output(c.bytes)) << "from " << c.start << ": " << output().size() << " arrived";
        run_ms(5);
        EXPECT_EQ(take_output(), data) << "from " << c.start;
        EXPECT_EQ(FW(UsbTxOutPointer), FW(UsbTxInPointer));
    }
}

TEST_F(UsbTraffic, HostIsHeldOffWhileTheMainLoopIsBusySoNoReceivedByteIsLost) {
    // A sector erase keeps the main loop away for 25 ms, long enough for the
    // host to offer more than the receive ring and the library buffer hold.
    std::string burst = test::framed("SFA.EraseES=1000.");
    std::string expect;
    for (int i = 0; i < 60; ++i) {
        burst += std::string(60, 'x') + test::framed("Who?.");
        expect += kIdentity;
    }
    ASSERT_GT(burst.size(), 2u * USB_RING_SIZE);
    host().write(burst);
    ASSERT_TRUE(wait_output(expect.size()));
    run_ms(20);
    EXPECT_EQ(take_output(), expect);
    EXPECT_EQ(host().pending_write(), 0u);
}

TEST_F(UsbTraffic, DisconnectDiscardsWhatTheHostHasNotReceived) {
    const std::string data = numbered(2000);
    queue_for_host(data);
    // Long enough for the pump to hand everything to the library and for the
    // first packets to leave, not for all of them.
    board.run_for(sim::us(150));
    const std::string before = take_output();
    ASSERT_LT(before.size(), data.size());
    EXPECT_EQ(before, data.substr(0, before.size()));
    host().detach();
    run_ms(20);
    EXPECT_EQ(FW(g_bUSBConfigured), 0);
    EXPECT_EQ(FW(UsbTxInPointer), FW(UsbTxOutPointer));
    host().attach();
    ASSERT_TRUE(wait_enumerated());
    expect_quiet_then_answering(50);
}

TEST_F(UsbTraffic, ReconnectClosesAFrameOpenedBeforeIt) {
    host().write("\nWho?");
    run_ms(20);
    ASSERT_EQ(FW(UsbGetRxMsg_EN), 1);
    reattach();
    EXPECT_EQ(FW(UsbGetRxMsg_EN), 0);
    EXPECT_EQ(FW(UsbRxInPointer), FW(UsbRxOutPointer));
    host().write(".5DEC\r");  // would complete the frame
    expect_quiet_then_answering(50);
}

// The cable is plugged in only once start-up is over.
class UsbBeforeConfiguration : public UsbTraffic {
protected:
    UsbBeforeConfiguration() : UsbTraffic(test::without_usb_cable()) {}
};

TEST_F(UsbBeforeConfiguration, OutputIsDroppedNotDeliveredLater) {
    // Start-up prints its completion line while no host is there.
    run_ms(300);
    EXPECT_EQ(FW(g_bUSBConfigured), 0);
    EXPECT_EQ(FW(UsbTxInPointer), FW(UsbTxOutPointer));
    host().attach();
    ASSERT_TRUE(wait_enumerated());
    expect_quiet_then_answering(100);
}

}  // namespace

namespace {

using UsbBulkIn = BoardTest;

// A transfer whose data fills its last packet ends with a zero-length one;
// a host reading in large transfers would otherwise wait for more.
TEST_F(UsbBulkIn, AFullLastPacketIsFollowedByAZeroLengthOne) {
    struct Case {
        size_t bytes;
        unsigned zero_length;
    };
    const Case cases[] = {{64, 1}, {128, 1}, {63, 0}, {65, 0}};
    for (const Case& c : cases) {
        const unsigned before = host().bulk_in_zero_length();
        queue_for_host(std::string(c.bytes, 'z'));
        ASSERT_TRUE(wait_output(c.bytes)) << c.bytes;
        run_ms(5);
        EXPECT_EQ(take_output(), std::string(c.bytes, 'z'));
        EXPECT_EQ(host().bulk_in_zero_length() - before, c.zero_length) << c.bytes << " bytes";
    }
}

// A short line with nothing queued behind it is not held back for company:
// it leaves whole in one packet in the next frame that polls the endpoint. A
// block larger than a packet fills its packets.
TEST_F(UsbBulkIn, ALoneShortLineLeavesInOnePacketAtOnce) {
    std::vector<size_t> packets;
    host().on_receive = [&](std::string_view bytes) { packets.push_back(bytes.size()); };
    struct Case {
        size_t bytes;
        std::vector<size_t> packets;
    };
    const Case cases[] = {{1, {1}}, {25, {25}}, {32, {32}}, {33, {33}}, {63, {63}}, {100, {64, 36}}};
    for (const Case& c : cases) {
        run_ms(3);
        take_output();
        packets.clear();
        queue_for_host(numbered(c.bytes));
        int ms = 0;
        while (output().size() < c.bytes && ms < 20) {
            run_ms(1);
            ++ms;
        }
        EXPECT_EQ(take_output(), numbered(c.bytes)) << c.bytes;
        EXPECT_EQ(packets, c.packets) << c.bytes << " bytes";
        EXPECT_LE(ms, 2) << c.bytes << " bytes: virtual milliseconds until the line was in";
    }
    host().on_receive = nullptr;
}

// The host halts the bulk IN endpoint while the firmware has data to send:
// the halt holds (every IN answered with STALL, nothing delivered) until the
// host clears it, and then the data follows starting at DATA0.
TEST_F(UsbBulkIn, HaltHoldsWhileDataIsQueuedAndClearingItRestartsTheToggle) {
    queue_for_host("1");  // one packet: the pipe's toggle now stands at DATA1
    ASSERT_TRUE(wait_output(1));
    take_output();
    host().halt_bulk_in();
    run_ms(5);
    queue_for_host("held");
    run_ms(20);
    EXPECT_EQ(take_output(), "");
    EXPECT_GE(host().bulk_in_stalls(), 10u);
    host().clear_bulk_in_halt();
    ASSERT_TRUE(wait_output(4));
    run_ms(5);
    EXPECT_EQ(take_output(), "held");
}

}  // namespace
