// Flow control end to end: a host that writes commands without waiting for
// their replies gets every reply, exact and in order, while the rest of the
// board keeps its pace; a host that stops reading gets a bounded outcome.
#include <regex>
#include <string>
#include <vector>

#include "sim/can_bus.h"
#include "sim/usb_host.h"
#include "uart_board.h"

namespace {

using namespace uart_test;
using test::framed;

class FlowControl : public UartBoardTest {
protected:
    void SetUp() override {
        UartBoardTest::SetUp();
        plug(0, dev0);
        plug(1, dev1);
    }
    // Start times of the poll requests a device has received.
    static std::vector<sim::Cycles> poll_times(const sim::UartRecorder& dev) {
        std::vector<sim::Cycles> at;
        for (size_t i = 0; i + kPoll.size() <= dev.chars.size(); ++i) {
            bool poll = true;
            for (size_t k = 0; poll && k < kPoll.size(); ++k) poll = dev.chars[i + k].data == kPoll[k];
            if (poll) at.push_back(dev.chars[i].at);
        }
        return at;
    }
};

std::string text_of_round(int round) {
    std::string t;
    for (int i = 0; i < 100; ++i) t.push_back(static_cast<char>('A' + (round * 7 + i) % 26));
    return t;
}

// One write holds every frame: long UART1 sends (100 characters each, 2.2 s of
// sending at 115200 bit/s in all) with identity requests between them. The
// transmit rings fill, commands wait in the receive ring, the host is held
// off; every reply comes back in order and every text leaves whole, while the
// status toggle and the UART0 poll keep their period.
TEST_F(FlowControl, FloodOfCommandsIsAnsweredInOrderWhileTheBoardKeepsItsPace) {
    constexpr int kRounds = 250, kWhoPerRound = 12;
    wait_after_poll();
    dev0.clear();
    dev1.clear();
    const size_t edges_before = board.pd6_edges.size();
    const sim::Cycles start = board.machine.now();

    std::string frames, replies, texts;
    for (int r = 0; r < kRounds; ++r) {
        const std::string text = text_of_round(r);
        frames += framed("UART1.Sent=" + text + ".");
        replies += framed("UART1.Sent=" + text + ".OK.");
        texts += text;
        for (int i = 0; i < kWhoPerRound; ++i) {
            frames += framed("Who?.");
            replies += framed("I am Torvik QL.R.T.");
        }
    }
    send_raw(frames);
    wait_output(replies.size(), 4000);
    EXPECT_EQ(output(), replies);
    const sim::Cycles end = board.machine.now();
    EXPECT_GT(sim::to_ms(end - start), 2000.0) << "the UART1 sends set the pace";
    run_ms(300);  // the last texts leave

    // Every text whole and in order; the polls sit between texts.
    std::string wire;
    for (const auto& c : dev1.chars) wire.push_back(static_cast<char>(c.data));
    const std::string poll(kPoll.begin(), kPoll.end());
    size_t polls1 = 0;
    for (size_t at; (at = wire.find(poll)) != std::string::npos; ++polls1) wire.erase(at, poll.size());
    EXPECT_EQ(wire, texts);
    EXPECT_GE(polls1, 2u);

    // The toggle and the poll on the other port keep their period throughout.
    std::vector<sim::Cycles> edges;
    for (size_t i = edges_before; i < board.pd6_edges.size(); ++i)
        if (board.pd6_edges[i].at <= end) edges.push_back(board.pd6_edges[i].at);
    ASSERT_GE(edges.size(), 4u);
    for (size_t i = 1; i < edges.size(); ++i) EXPECT_NEAR(sim::to_ms(edges[i] - edges[i - 1]), 500.0, 3.0) << i;
    const std::vector<sim::Cycles> polls0 = poll_times(dev0);
    ASSERT_GE(polls0.size(), 2u);
    for (size_t i = 1; i < polls0.size(); ++i) EXPECT_NEAR(sim::to_ms(polls0[i] - polls0[i - 1]), 1000.0, 3.0) << i;
}

// Identity requests alone: the replies (25 bytes for 11) leave as fast as the
// requests come, so nothing holds the host off; the receive step still takes
// only what was there when it began, and the toggle due in the middle of the
// flood comes on time.
TEST_F(FlowControl, IdentityFloodDoesNotHoldTheMainLoop) {
    constexpr int kFrames = 4000;
    while (FW(SysTickCounter) % 500 != 480) run_ms(1);
    const size_t edges_before = board.pd6_edges.size();
    const sim::Cycles start = board.machine.now();
    std::string frames, replies;
    for (int i = 0; i < kFrames; ++i) {
        frames += framed("Who?.");
        replies += framed("I am Torvik QL.R.T.");
    }
    send_raw(frames);
    wait_output(replies.size(), 2000);
    EXPECT_EQ(output(), replies);
    ASSERT_GE(board.pd6_edges.size(), edges_before + 1);
    EXPECT_NEAR(sim::to_ms(board.pd6_edges[edges_before].at - start), 20.0, 3.0)
        << "the toggle due 20 ms into the flood";
}

// The host stops reading while a 255-line listing (6630 bytes) is going out.
// The listing waits a bounded time for room, then ends with whole lines; the
// command queued behind it is answered once the host reads again.
TEST_F(FlowControl, HostThatStopsReadingEndsAFlashListingWithWholeLines) {
    board.usb_host->set_reading(false);
    send("SFA.R8Add=0.DATA=FF.");
    send("Who?.");
    run_ms(400);
    EXPECT_EQ(output(), "");
    board.usb_host->set_reading(true);
    run_ms(50);

    std::vector<std::string> got = lines();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "I am Torvik QL.R.T.44FE") << "the identity line closes the output";
    got.pop_back();
    // The first lines of the listing, each whole, from Data[FE] down; the rest dropped.
    EXPECT_GT(got.size(), 60u);
    EXPECT_LT(got.size(), 255u) << "the listing waited for the host instead of giving up";
    for (size_t i = 0; i < got.size(); ++i) {
        char want[32];
        std::snprintf(want, sizeof want, " Flash_A Data[%02X] is FF ", static_cast<unsigned>(254 - i));
        EXPECT_EQ(got[i], want) << i;
    }
    EXPECT_EQ(output().size() % 26, 25u) << "26-byte listing lines, then the 25-byte identity line";
}

// The test record's address line comes due while a flash listing waits for a
// host that has paused reading (the USB ring full): the line follows whole once
// there is room, never cut into the listing.
TEST_F(FlowControl, TestRecordLineDueDuringAListingArrivesWhole) {
    EXPECT_EQ(exchange("Stop."), "\n Test is 255 \r");
    while (FW(SysTickCounter) != 980) run_ms(1);
    board.usb_host->set_reading(false);
    send("Who?.");  // 25 bytes ahead: the ring's last bytes then fall short of the line
    send("SFA.R8Add=100000.DATA=FF.");
    run_ms(60);  // the record is written at 1000, inside the listing's wait
    board.usb_host->set_reading(true);
    run_ms(100);
    std::vector<std::string> listing, others;
    for (const std::string& l : lines()) (l.rfind(" Flash_A Data[", 0) == 0 ? listing : others).push_back(l);
    ASSERT_EQ(listing.size(), 255u);
    for (size_t i = 0; i < listing.size(); ++i) {
        char want[32];
        std::snprintf(want, sizeof want, " Flash_A Data[%02X] is FF ", static_cast<unsigned>(254 - i));
        ASSERT_EQ(listing[i], want) << i;
    }
    EXPECT_EQ(others, (std::vector<std::string>{"I am Torvik QL.R.T.44FE", " Write Data Address 0"}));
}

// A node at another bit rate keeps trying to send: for the board a bus error
// after another, each told by the handler, reported, and followed by a restart
// at a rate the timing makes only approximately, which says so. Meanwhile a
// flash listing holds the USB ring full behind a host that reads in bursts.
// Every line the host gets is whole: no print is cut for want of room.
TEST_F(FlowControl, LinesPrintedWhileTheRingIsFullArriveWhole) {
    auto& other = dynamic_cast<sim::CanQueueNode&>(board.add_can_node("ack", 250000));
    for (int i = 0; i < 2000; ++i) {
        sim::CanFrame f;
        f.id = 0x100u + static_cast<uint32_t>(i);
        f.dlc = 1;
        other.send(f);
    }
    send("CANBus.Initial=F4241.");  // 1000001 bit/s: 1000000 is the nearest
    run_ms(5);
    for (int round = 0; round < 8; ++round) {
        board.usb_host->set_reading(false);
        send("SFA.R8Add=0.DATA=FF.");
        run_ms(40);
        board.usb_host->set_reading(true);
        run_ms(20);
    }
    run_ms(200);
    const std::regex whole(
        " Flash_A Data\\[[0-9A-F]{2}\\] is FF |CANBus\\.Initial=F4241\\.OK\\.[0-9A-F]{4}|"
        "CAN0 Bit Rate Set To 1000000 bit/s|CAN0 Last Error Code = ,?(Stuff|Format|Bit 1|Bit 0|CRC|ACK) Error\\(0x[1-6]\\)|"
        // Code 7: the handler's line has no text, the report's no text and no carriage return.
        "CAN0 Last Error Code = ?|CAN0 Last Error Code = No Event\\(0x7\\)|"
        "CAN0 (Error Passive|Warning Status|Bus-Off Status)|CAN0_Reset|"
        "CAN0 Rx Frames Lost = [0-9]+");
    int listing = 0, resets = 0;
    // The errors go on: the line on its way when the run stops is not in yet.
    std::vector<std::string> got = lines();
    if (!output().empty() && output().back() != '\r' && !got.empty()) got.pop_back();
    for (const std::string& l : got) {
        EXPECT_TRUE(std::regex_match(l, whole)) << "cut or unknown line: " << ::testing::PrintToString(l);
        listing += l.rfind(" Flash_A", 0) == 0;
        resets += l == "CAN0_Reset";
    }
    EXPECT_GT(listing, 8 * 60) << "the listings ended early";
    EXPECT_GT(resets, 8) << "too few bus errors to print into the full ring";
}

}  // namespace
