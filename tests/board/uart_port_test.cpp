// The UART port driver on the virtual board: the poll on both ports, bytes
// queued on a ring leaving unchanged and back to back (the interrupt handler
// keeps the FIFO fed), the ring's wrap and its full state, and a restart at
// another rate discarding what was pending.
#include <string>

#include "UART0.h"
#include "UART1.h"
#include "UART7.h"
#include "sim/gpio.h"
#include "uart_board.h"

namespace {

using namespace uart_test;
using test::framed;

// 115200 bit/s from 80 MHz: a character is 6945 cycles.
constexpr sim::Cycles kChar115200 = 6945;

class UartPort : public UartBoardTest {
protected:
    void SetUp() override {
        UartBoardTest::SetUp();
        plug_recorders();
    }
};

TEST_F(UartPort, PollRequestGoesToUart0AndUart1EverySecondAndNotToUart7) {
    wait_after_poll();
    EXPECT_EQ(exchange("UART7.Initial=1C200."),
              framed("UART7.Initial=1C200.OK.") + "\nUART7 baud rate is 115200 bit/s\r");
    dev0.clear();
    dev1.clear();
    run_ms(3000);
    Bytes three;
    for (int i = 0; i < 3; ++i) three.insert(three.end(), kPoll.begin(), kPoll.end());
    EXPECT_EQ(dev0.bytes(), three);
    EXPECT_EQ(dev1.bytes(), three);
    EXPECT_EQ(dev0.errors() + dev1.errors(), 0u);
    ASSERT_EQ(dev1.chars.size(), 24u);
    EXPECT_NEAR(sim::to_ms(dev1.chars[8].at - dev1.chars[0].at), 1000.0, 1.0);
    EXPECT_EQ(dev7.chars.size(), 0u);
}

TEST_F(UartPort, QueuedBytesLeaveUnchangedWithTheirZeroBytes) {
    wait_after_poll();
    dev1.clear();
    FW_CALL(Uart1_PutChar, 0x00);
    BYTE text[] = "Hi\xFF there";
    FW_CALL(Uart1_PrintString, text);
    FW_CALL(Uart1_PutChar, 0x00);
    run_ms(5);
    EXPECT_EQ(dev1.bytes(), (Bytes{0x00, 'H', 'i', 0xFF, ' ', 't', 'h', 'e', 'r', 'e', 0x00}));
}

TEST_F(UartPort, BurstStartsOnlyOnceThePortHasGoneIdle) {
    wait_after_poll();
    dev1.clear();
    FW_CALL(Uart1_PutChar, 'A');
    board.run_for(sim::us(20));  // A is on the wire, the FIFO is empty
    FW_CALL(Uart1_PutChar, 'B');
    run_ms(2);
    ASSERT_EQ(dev1.text(), "AB");
    EXPECT_GT(dev1.chars[1].at - dev1.chars[0].at, kChar115200) << "B waited for the end of A, then for the loop";
}

TEST_F(UartPort, FullRingGoesOutInOrderBackToBackAcrossTheWrap) {
    wait_after_poll();
    dev1.clear();
    // Start the empty ring near its end so the burst wraps from 1023 to 0.
    FW_SET(Uart1TxInPointer, 1000);
    FW_SET(Uart1TxOutPointer, 1000);
    Bytes sent;
    for (int i = 0; i < 1024; ++i) {
        sent.push_back(static_cast<uint8_t>(i * 7 + 1));
        FW_CALL(Uart1_PutChar, sent.back());
    }
    // 1023 bytes fill the ring; the 1024th would overrun unsent bytes and is dropped.
    EXPECT_EQ(FW(Uart1TxInPointer), 999u);
    run_ms(100);
    sent.pop_back();
    ASSERT_EQ(dev1.bytes(), sent);
    // Back to back: a refill after the FIFO ran dry would add the handler's whole
    // latency (the interrupt comes with two characters left). A few cycles are
    // rounding: character times are fractional, and on the instruction core a
    // character starts at the end of the access in progress.
    EXPECT_NEAR(double(dev1.chars.back().at - dev1.chars.front().at), 1022.0 * kChar115200, 16.0)
        << "the handler refills the FIFO before it runs dry";
    EXPECT_EQ(FW(Uart1TxOutPointer), 999u);
}

TEST_F(UartPort, RestartAtAnotherRateDiscardsPendingBytesAndTheCollectedLine) {
    dev7.set_baud(1200);
    EXPECT_EQ(exchange("UART7.Initial=4B0."), framed("UART7.Initial=4B0.OK.") + "\nUART7 baud rate is 1200 bit/s\r");
    const std::string text(40, 'q');
    EXPECT_EQ(exchange("UART7.Sent=" + text + "."), framed("UART7.Sent=" + text + ".OK."));
    dev7.send("ABC");  // a line begun, not ended
    run_ms(30);
    // A few characters have left; 16 wait in the FIFO and the rest in the ring.
    const size_t sent = dev7.text().size();
    ASSERT_GE(sent, 2u);
    EXPECT_EQ(exchange("UART7.Initial=4B0.", 400),
              framed("UART7.Initial=4B0.OK.") + "\nUART7 baud rate is 1200 bit/s\r");
    const std::string after = dev7.text();
    EXPECT_EQ(after, std::string(after.size(), 'q'));
    EXPECT_LE(after.size(), sent + 1) << "at most the character on the wire when the command came";
    dev7.send("D\r");
    run_ms(40);
    EXPECT_EQ(take_output(), framed("UART7Rx=D."));
    EXPECT_EQ(dev7.text(), after);
}

// At the slowest rate the divisor gives (77 bit/s) the 8 poll bytes in the
// FIFO take a second to leave; a restart discards them instead.
TEST_F(UartPort, RestartOfASlowPortAnswersAtOnce) {
    EXPECT_EQ(exchange("UART1.Initial=4D."), framed("UART1.Initial=4D.OK.") + "\nUART1 baud rate is 77 bit/s\r");
    wait_after_poll();
    const std::string reply = framed("UART1.Initial=1C200.OK.") + "\nUART1 baud rate is 115200 bit/s\r";
    send("UART1.Initial=1C200.");
    unsigned ms = 0;
    while (output().size() < reply.size() && ms < 2000) {
        run_ms(1);
        ++ms;
    }
    EXPECT_EQ(take_output(), reply);
    EXPECT_LE(ms, 5u) << "virtual milliseconds to the whole reply";
    run_ms(100);
    dev1.clear();
    wait_after_poll();
    EXPECT_EQ(dev1.bytes(), kPoll) << "the next poll leaves at the new rate, nothing of the old one before it";
}

// A rate the divisor cannot make from the clock (16 x 65535 at the slowest,
// clock / 8 at the fastest) is refused as a stored one is: the port keeps its
// rate, and its state (UART7 stays off); the edges are taken.
TEST_F(UartPort, InitialWithARateTheClockCannotMakeKeepsTheCurrentOne) {
    struct Case {
        const char* command;
        std::string refusal;    // before the acknowledgement; empty: the rate is taken
        unsigned uart1, uart7;  // bit rates afterwards
        bool uart7_on;
    };
    const Case cases[] = {
        {"UART1.Initial=0.", "\nUART1 bit rate 0 not usable, keeps 115200 bit/s\r", 115200, 115200, false},
        {"UART1.Initial=4C.", "\nUART1 bit rate 76 not usable, keeps 115200 bit/s\r", 115200, 115200, false},
        {"UART7.Initial=989681.", "\nUART7 bit rate 10000001 not usable, keeps 115200 bit/s\r", 115200, 115200, false},
        {"UART7.Initial=989680.", "", 115200, 10000000, true},
        {"UART1.Initial=4D.", "", 77, 10000000, true},
        {"UART7.Initial=100000000.", "\nUART7 bit rate 0 not usable, keeps 10000000 bit/s\r", 77, 10000000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const std::string port = std::string(c.command).substr(0, 5);
        const unsigned rate = port == "UART1" ? c.uart1 : c.uart7;
        EXPECT_EQ(exchange(c.command), c.refusal + framed(std::string(c.command) + "OK.") + "\n" + port +
                                           " baud rate is " + std::to_string(rate) + " bit/s\r");
        EXPECT_EQ(FW(Uart1_Baud_rate), c.uart1);
        EXPECT_EQ(FW(Uart7_Baud_rate), c.uart7);
        EXPECT_EQ(FW(Uart7_Enable), c.uart7_on ? 1u : 0u);
        EXPECT_NEAR(board.chip.uart[1]->format().baud(), c.uart1, c.uart1 / 100.0);
        if (c.uart7_on) {
            EXPECT_NEAR(board.chip.uart[7]->format().baud(), c.uart7, c.uart7 / 100.0);
        }
    }
}

TEST_F(UartPort, Uart7PinB2IsDrivenLowOnceThePortIsUp) {
    sim::Gpio& pb = board.chip.port('B');
    EXPECT_EQ(pb.reg_dir() & 0x04, 0u);
    exchange("UART7.Initial=1C200.");
    EXPECT_EQ(pb.reg_dir() & 0x04, 0x04);
    EXPECT_EQ(pb.reg_den() & 0x04, 0x04);
    EXPECT_FALSE(pb.level(2));
}

}  // namespace
