// Interrupts aimed into the main loop's side of the UART and CAN rings: on the
// instruction core, the UART and CAN0 handlers are made to land inside the
// functions that share a ring, a buffer or an index with them, while traffic
// runs through; every line and byte that went in must come out once, whole and
// in order, or be counted lost.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "CAN0.h"
#include "board_fixture.h"
#include "sim/can_bus.h"
#include "sim/instruction_core.h"
#include "sim/uart_line.h"
#include "sim/usb_host.h"

namespace {

using Lines = std::vector<std::string>;

constexpr unsigned kIntCan0 = 39;

// ---------------------------------------------------------------------------
// CAN0

class CanStress : public InstructionCoreTest {
protected:
    void SetUp() override {
        InstructionCoreTest::SetUp();
        if (IsSkipped()) return;
        board.can_bus->monitor = [this](const sim::CanBus::Attempt& a) {
            if (a.ok && a.sender && std::string(a.sender->name()) == "board") ++board_frames;
        };
    }
    uint64_t board_frames = 0;
};

const std::string kTransmitted = "\nCAN 0 Transmitted a Message Successfully\r";

// Removes every copy of `line` from `text`; returns how many there were.
int cut_all(std::string& text, const std::string& line) {
    int n = 0;
    for (size_t at; (at = text.find(line)) != std::string::npos; ++n) text.erase(at, line.size());
    return n;
}

// Sends at 1 Mbit/s with debug messages on: a line from the handler for every
// frame that left. The host stops reading for 40 ms of every 60, so the lines
// wait in the handler's buffer and the main loop moves them on in batches once
// the USB link has room again. Handler entries aimed into that move append to
// the buffer it is emptying: each of their lines must still arrive (or be
// counted lost), and the acknowledgements stay whole and in order. The seed
// decides where the entries land; these three each land some inside a move.
class CanStressSeeds : public CanStress, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(CanStressSeeds, HandlerLinesAppendedWhileTheMainLoopMovesThemOn) {
    board.add_can_node("ack", 1000000);
    ASSERT_EQ(exchange("CANBus.CANID=1."), "");
    ASSERT_EQ(exchange("CANBus.Initial=F4240."), test::framed("CANBus.Initial=F4240.OK."));
    ASSERT_EQ(exchange("Debug."), "\nDebug Message is 01\r");
    ASSERT_TRUE(aim_irq_at(kIntCan0, "_ZN12_GLOBAL__N_117HandlerLinesFlushEv", GetParam(), 20000));

    constexpr int kSends = 300;
    for (int i = 0; i < kSends; ++i) {
        char cmd[48];
        std::snprintf(cmd, sizeof cmd, "CANBus.CANID=%X.DATA=%02X.", 0x100 + i, i & 0xFF);
        send(cmd);
        if (i % 2 == 1) {
            board.usb_host->set_reading(i / 2 % 60 >= 40);
            run_ms(1);
        }
    }
    board.usb_host->set_reading(true);
    run_ms(200);
    ASSERT_FALSE(board.stopped()) << board.stop_reason();

    std::string rest = output();
    const int told = cut_all(rest, kTransmitted);
    const uint64_t lost = FW(CAN0_LineLost);
    EXPECT_EQ(board_frames, static_cast<uint64_t>(kSends));
    EXPECT_EQ(told + lost, board_frames) << told << " lines told, " << lost << " counted lost";
    // What is left is the acknowledgements, whole and in order.
    std::string want;
    for (int i = 0; i < kSends; ++i) {
        char ack[48];
        std::snprintf(ack, sizeof ack, "CANBus.CANID=%X.DATA=%02X.OK.", 0x100 + i, i & 0xFF);
        want += test::framed(ack);
    }
    EXPECT_EQ(rest, want);
}

INSTANTIATE_TEST_SUITE_P(Seeds, CanStressSeeds, ::testing::Values(2, 3, 5));

// Frames back to back at 1 Mbit/s, the shortest there are (11-bit identifier,
// no data: one every 47 bit times, 3,760 cycles), while every entry of the CAN0
// handler comes up to 12,000 instructions late (as behind other handlers or a
// masked stretch): three frames may arrive before it reads one. The receive
// FIFO keeps them: every frame is reported once, in bus order, none lost.
TEST_F(CanStress, FramesBackToBackWhileTheHandlerIsLateArriveInOrder) {
    auto& peer = dynamic_cast<sim::CanQueueNode&>(board.add_can_node("ack", 1000000));
    ASSERT_EQ(exchange("CANBus.CANID=1."), "");
    ASSERT_EQ(exchange("CANBus.Initial=F4240."), test::framed("CANBus.Initial=F4240.OK."));
    sim::InstructionCore::Jitter late;
    late.spread = 12000;
    late.seed = 3;
    late.irq = static_cast<int>(kIntCan0);
    board.instruction_core->set_jitter(late);
    constexpr int kFrames = 2000;
    std::string want;
    for (int i = 0; i < kFrames; ++i) {
        sim::CanFrame f;
        f.id = static_cast<uint32_t>(i * 7) & 0x7FF;
        peer.send(f);
        char text[32];
        std::snprintf(text, sizeof text, "CANBus.SDID=%04X.DATA=.", f.id);
        want += test::framed(text);
    }
    run_until([&] { return peer.queued() == 0; }, 500);
    run_ms(10);
    ASSERT_FALSE(board.stopped()) << board.stop_reason();
    EXPECT_EQ(peer.queued(), 0u);
    // A frame that ends between the handler's read of the status and its write
    // of "no event" leaves the code at 7 for the next status interrupt: the
    // handler says so, the next frame clears the error it raised.
    std::string got = output();
    cut_all(got, "\nCAN0 Last Error Code =\r\nCAN0 Last Error Code = No Event(0x7)\r");
    EXPECT_EQ(got, want);
    EXPECT_EQ(FW(CAN0_RxLost), 0u);
}

// A node at another bit rate that starts one frame when armed and never
// retries it: for the board, one bus error each time.
class Glitch : public sim::CanNode {
public:
    const char* name() const override { return "glitch"; }
    uint32_t bit_rate() const override { return 250000; }
    const sim::CanFrame* tx_pending() override { return armed ? &frame_ : nullptr; }
    void tx_started() override { armed = false; }
    bool flags_errors() const override { return false; }
    bool acknowledges() const override { return false; }
    void arm() {
        armed = true;
        bus()->kick();
    }
    bool armed = false;

private:
    sim::CanFrame frame_{};
};

// Sends to an acknowledging node, two a millisecond, and every 4 ms one bus
// error: a node at another bit rate starts a frame while the bus is idle, which
// the board receives as a stuff error (60 of them keep its receive error count
// below the warning level). The handler raises the error flag; handler
// entries aimed at the main loop's marking of the next send as busy must not
// take it back: each error is told by the handler, reported and followed by a
// restart, once. The aim holds an entry back for less than a frame lasts: held
// longer, an error met just before a send of the board and that send's end
// would be seen in one entry, whose end of the send clears the flag as a whole
// (the error dropped, as the handler does when a frame leaves before the main
// loop got to the error).
TEST_F(CanStress, ErrorRaisedWhileTheMainLoopMarksASendBusy) {
    board.add_can_node("ack", 500000);
    auto owned = std::make_unique<Glitch>();
    Glitch& glitch = *owned;
    board.add_can_node(std::move(owned));
    ASSERT_EQ(exchange("CANBus.Initial=7A120."), test::framed("CANBus.Initial=7A120.OK."));
    ASSERT_TRUE(aim_irq_at(kIntCan0, "_Z12CAN0_Tx_Send18Struct_CAN_Message", 5, 1000));
    constexpr int kErrors = 60;
    int sent = 0, errors = 0;
    for (int k = 0; k < kErrors; ++k) {
        bool done = false;
        for (int ms = 0; ms < 4; ++ms) {  // one error in 4 ms: the restart is over by the next
            for (int j = 0; j < 2; ++j, ++sent) {
                char cmd[48];
                std::snprintf(cmd, sizeof cmd, "CANBus.CANEXID=%X.DATA=%02X.", 0x100 + sent, sent & 0xFF);
                send(cmd);
            }
            if (ms >= 1 && !done && board.can_bus->idle()) {
                glitch.arm();
                done = true;
                ++errors;
            }
            run_ms(1);
        }
    }
    run_ms(50);
    ASSERT_FALSE(board.stopped()) << board.stop_reason();
    std::string told, want;
    for (int i = 0; i < errors; ++i) want += "HSR";
    for (const std::string& l : lines()) {
        if (l == "CAN0 Last Error Code = ,Stuff Error(0x1)") told += 'H';
        else if (l == "CAN0 Last Error Code = Stuff Error(0x1)") told += 'S';
        else if (l == "CAN0_Reset") told += 'R';
        else if (l.rfind("CAN0", 0) == 0) told += "[" + l + "]";
    }
    EXPECT_GE(errors, kErrors * 9 / 10);
    EXPECT_EQ(told, want) << "H: the handler's error line, S: the error report, R: the restart";
}

// ---------------------------------------------------------------------------
// UART7

constexpr unsigned kIntUart7 = 63;
const std::string kFillTxFifo = "_ZN9uart_port12_GLOBAL__N_112fill_tx_fifoERK8UartPort";
const std::string kEmptyRxFifo = "_ZN9uart_port12_GLOBAL__N_113empty_rx_fifoERK8UartPort";

// UART7 with a recording device on its pins.
class UartStress : public InstructionCoreTest {
protected:
    void start(unsigned rate) {
        board.uart_line[7]->attach(&dev7);
        dev7.set_baud(rate);
        char cmd[32];
        std::snprintf(cmd, sizeof cmd, "UART7.Initial=%X.", rate);
        char status[48];
        std::snprintf(status, sizeof status, "\nUART7 baud rate is %u bit/s\r", rate);
        ASSERT_EQ(exchange(cmd), test::framed(std::string(cmd) + "OK.") + status);
    }
    sim::UartRecorder dev7;
};

// Text for UART7 from the host, one command a millisecond: the main loop starts
// each burst on an idle port, the handler feeds the FIFO from the same ring.
// Handler entries aimed into the main loop's filling of the FIFO: every byte
// goes out once, in order.
TEST_F(UartStress, TransmitRingFedByTheMainLoopAndTheHandler) {
    start(921600);
    ASSERT_TRUE(aim_irq_at(kIntUart7, kFillTxFifo, 3, 5000));
    std::string want;
    for (int i = 0; i < 200; ++i) {
        char text[64];
        std::snprintf(text, sizeof text, "%03d:abcdefghijklmnopqrstuvwxyz-%03d;", i, i);
        char cmd[80];
        std::snprintf(cmd, sizeof cmd, "UART7.Sent=%s.", text);
        send(cmd);
        want += text;
        run_ms(1);
    }
    run_ms(100);
    ASSERT_FALSE(board.stopped()) << board.stop_reason();
    EXPECT_EQ(dev7.text(), want);
    EXPECT_EQ(dev7.errors(), 0u);
}

// Text lines from the device on UART7 at 1.25 Mbit/s, back to back: the main
// loop empties the receive FIFO into the ring each pass, the handler when a
// long pass (a few report lines) let the FIFO reach its level. Handler entries
// aimed into the main loop's emptying (held off there at most 600
// instructions, less than two characters, so the FIFO never overflows): every
// line is reported once, whole and in order.
TEST_F(UartStress, ReceiveRingFilledByTheMainLoopAndTheHandler) {
    start(1250000);
    ASSERT_TRUE(aim_irq_at(kIntUart7, kEmptyRxFifo, 4, 600));
    std::string want;
    for (int i = 0; i < 300; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "%03d:abcdefghijklmnopqrstuvwxyz-%03d", i, i);
        dev7.send(std::string(line) + "\r");
        want += test::framed(std::string("UART7Rx=") + line + ".");
        if (i % 10 == 9) run_ms(1);
    }
    run_ms(100);
    ASSERT_FALSE(board.stopped()) << board.stop_reason();
    EXPECT_EQ(output(), want);
}

// Reports of numbered UART7 lines, each checked: a whole sent line (its
// `digits`-digit number, numbers rising) or the loss report.
struct Uart7Tally {
    int lines = 0, lost = 0, bad = 0;
    std::string first_bad;
};
Uart7Tally tally_uart7(const Lines& lines, size_t digits) {
    Uart7Tally t;
    long last = -1;
    for (const std::string& l : lines) {
        const bool crc_ok = l.size() > 4 && l.substr(l.size() - 4) == test::crc_digits(l.substr(0, l.size() - 4));
        const std::string text = crc_ok ? l.substr(0, l.size() - 4) : l;
        if (crc_ok && text == "UART7Rx Lost.") {
            ++t.lost;
            continue;
        }
        bool whole = crc_ok && text.size() == 8 + digits + 1 && text.rfind("UART7Rx=", 0) == 0 && text.back() == '.';
        long n = -1;
        if (whole) {
            n = std::strtol(text.substr(8, digits).c_str(), nullptr, 10);
            whole = n > last;
        }
        if (!whole) {
            if (t.bad++ == 0) t.first_bad = l;
            continue;
        }
        last = n;
        ++t.lines;
    }
    return t;
}

// Short numbered lines back to back at 2.5 Mbit/s, faster than their reports
// go out, while the host stops reading 3 ms in every 6: the receive ring
// overruns again and again.
// Where a loss ends depends on whether the last byte dropped ended a line;
// handler entries aimed at the main loop's closing of the loss keep dropping
// bytes up to that moment. A fragment is never reported as a line.
TEST_F(UartStress, LossClosedWhileTheHandlerKeepsDropping) {
    start(2500000);
    ASSERT_TRUE(aim_irq_at(kIntUart7, "_ZN9uart_port10rx_overrunERK8UartPortPh", 6, 600));
    std::string text;
    for (int i = 0; i < 10000; ++i) {
        char line[8];
        std::snprintf(line, sizeof line, "%04d\r", i);
        text += line;
    }
    dev7.send(text);
    for (int ms = 0; ms < 400; ++ms) {
        board.usb_host->set_reading(ms % 6 >= 3);
        run_ms(1);
    }
    board.usb_host->set_reading(true);
    run_ms(50);
    ASSERT_FALSE(board.stopped()) << board.stop_reason();
    const Uart7Tally t = tally_uart7(lines(), 4);
    EXPECT_EQ(t.bad, 0) << "first: " << t.first_bad;
    EXPECT_GT(t.lost, 100) << "the ring seldom overran";
    EXPECT_GT(t.lines, 4000) << "too few lines got through to try the closing of a loss";  // 4,467 on M4 cycles
}

}  // namespace
