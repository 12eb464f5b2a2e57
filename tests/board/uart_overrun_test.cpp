// A receive ring that overflows while the main loop is held up by flash
// erases: the loss is reported and nothing false comes of it, neither a UART7
// line merged from two nor a flash record pieced from two answers.
#include <string>
#include <vector>

#include "UART1.h"
#include "UART7.h"
#include "uart_board.h"

namespace {

using namespace uart_test;
using test::framed;

class UartOverrun : public UartBoardTest {
protected:
    void SetUp() override {
        UartBoardTest::SetUp();
        plug_recorders();
        wait_after_poll();
    }
    // Two sector erases in one write hold the main loop for about 50 ms.
    void hold_the_main_loop() {
        send_raw(framed("SFA.EraseES=400000.") + framed("SFA.EraseES=401000."));
        run_ms(3);
    }
};

std::string letters(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('A' + i % 26));
    return s;
}

TEST_F(UartOverrun, Uart7LineThatLostBytesIsReportedLostNeverMerged) {
    struct Case {
        const char* what;
        std::string during, after;
    } cases[] = {
        // 95 bytes fit (ring and FIFO): the rest of the line and its carriage return are lost.
        {"the line's end lost", letters(110) + "\r", "XY\r"},
        // Only letters are lost: the rest of that line, after the loss, is no line of its own.
        {"the middle of a line lost", letters(120), "MORE\rXY\r"},
    };
    EXPECT_EQ(exchange("UART7.Initial=1C200."),
              framed("UART7.Initial=1C200.OK.") + "\nUART7 baud rate is 115200 bit/s\r");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QBYTE lost_before = FW(Uart7RxOverrun).lost;
        hold_the_main_loop();
        dev7.send(c.during);
        run_ms(70);
        dev7.send(c.after);
        run_ms(20);
        EXPECT_EQ(take_output(), framed("UART7Rx Lost.") + framed("UART7Rx=XY."));
        EXPECT_GT(QBYTE{FW(Uart7RxOverrun).lost}, lost_before);
    }
    dev7.send("OK\r");
    run_ms(5);
    EXPECT_EQ(take_output(), framed("UART7Rx=OK."));
}

// 250 bytes of line noise and then an answer arrive while the loop is held:
// the answer's end is lost. The next answer is logged alone, not pieced onto
// the head of the lost one.
TEST_F(UartOverrun, ModbusAnswerThatLostBytesIsNotLogged) {
    const Bytes lost_answer = answer(36, 0x1100), next_answer = answer(36, 0x2200);
    hold_the_main_loop();
    Bytes during(250, 0x00);
    during.insert(during.end(), lost_answer.begin(), lost_answer.end());
    dev1.send(during);
    run_ms(80);
    dev1.send(next_answer);
    run_ms(100);  // the first record erases sectors 0 and 1
    EXPECT_EQ(slot(0), record(0, 2, next_answer));
    EXPECT_EQ(slot(1), Bytes(87, 0xFF)) << "one record only";
    EXPECT_GT(QBYTE{FW(Uart1RxOverrun).lost}, 0u);
}

// The loss ends in the middle of an answer whose data happen to hold the
// bytes AA 03 48: what follows the loss looks like the start of an answer and
// runs on into the next one. Its CRC gives it away, so it is not logged.
TEST_F(UartOverrun, FragmentAfterALossIsNotLoggedAsAnAnswer) {
    constexpr size_t kNoise = 523;
    Bytes tricky = {0xAA, 0x03, 0x48};
    for (int i = 0; i < 72; ++i) tricky.push_back(i >= 37 && i < 40 ? Bytes{0xAA, 0x03, 0x48}[i - 37] : 0x11);
    tricky = with_crc(tricky);
    const Bytes next_answer = answer(36, 0x2200), later_answer = answer(36, 0x3300);
    hold_the_main_loop();
    Bytes stream(kNoise, 0x11);
    stream.insert(stream.end(), tricky.begin(), tricky.end());
    stream.insert(stream.end(), next_answer.begin(), next_answer.end());
    dev1.send(stream);
    run_ms(150);
    // The premise: the first byte kept after the loss lies inside the tricky
    // answer, after its start and before the AA 03 48 in its data.
    const size_t first_kept = UART1_RX_SIZE - 1 + FW(Uart1RxOverrun).lost;
    ASSERT_GT(first_kept, kNoise);
    ASSERT_LT(first_kept, kNoise + 40);
    dev1.send(later_answer);
    run_ms(100);
    EXPECT_EQ(slot(0), record(0, 2, later_answer));
    EXPECT_EQ(slot(1), Bytes(87, 0xFF));
}

}  // namespace
