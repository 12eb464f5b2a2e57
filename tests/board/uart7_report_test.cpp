// Text lines received on UART7 become checksummed report lines on the USB
// link; and the UART1/UART7 host commands, byte for byte.
#include <string>

#include "Terminal.h"
#include "UART7.h"
#include "uart_board.h"

namespace {

using namespace uart_test;
using test::framed;

// Every test starts with UART7 already opened by the host command at 115200 baud (1C200 hex) and
// that command's reply consumed, so what receive() returns comes from the bytes it sent.
class Uart7Report : public UartBoardTest {
protected:
    void SetUp() override {
        UartBoardTest::SetUp();
        plug_recorders();  // no answers to log: the loop never waits for the flash
        ASSERT_EQ(exchange("UART7.Initial=1C200."),
                  framed("UART7.Initial=1C200.OK.") + "\nUART7 baud rate is 115200 bit/s\r");
    }
    // Runs 30 ms of virtual time before collecting the USB output. The longest input here, 130
    // bytes, needs about 11 ms on the wire at ten bit times a byte, which leaves time for the
    // report to go out.
    std::string receive(std::string_view bytes) {
        dev7.send(bytes);
        run_ms(30);
        return take_output();
    }
};

// The limit on a report is 128 characters before its checksum: "UART7Rx=" is 8, 119 bytes of text
// fit, and the final "." makes 128. One byte more and only "." is reported, the same as for an
// empty line.
TEST_F(Uart7Report, ReportLines) {
    const std::string x119(119, 'x'), x128(128, 'x');
    struct Case {
        const char* what;
        std::string in, out;
    } cases[] = {
        {"a line", "AB\r", framed("UART7Rx=AB.")},
        {"the worked example", "Hello\r", "\nUART7Rx=Hello.05A2\r"},
        {"carriage return alone", "\r", "\n.5C3F\r"},
        {"line feed after the carriage return", "Hello\r\n", "\nUART7Rx=Hello.05A2\r"},
        {"line ended by a line feed only", "AB\n", ""},
        {"line feed drops what came before it", "A\nB\r", framed("UART7Rx=B.")},
        {"tab drops what came before it", "A\tB\r", framed("UART7Rx=B.")},
        {"byte above 0x7F drops what came before it",
         "AB\xC3"
         "CD\r",
         framed("UART7Rx=CD.")},
        {"0x7F is collected", "A\x7F\r", framed("UART7Rx=A\x7F.")},
        {"two lines in one pass, in order", "one\rtwo\r", framed("UART7Rx=one.") + framed("UART7Rx=two.")},
        {"119 bytes: the longest that fits", x119 + "\r", framed("UART7Rx=" + x119 + ".")},
        {"120 bytes: too long for the report", std::string(120, 'x') + "\r", framed(".")},
        {"127 bytes", std::string(127, 'x') + "\r", framed(".")},
        {"128 bytes: the counter wraps", x128 + "\r", framed(".")},
        {"129 bytes: the last one starts over", x128 + "y\r", framed("UART7Rx=y.")},
    };
    // All cases run on the same board without a reset, so each input has to leave no
    // half-collected line behind, or it would turn up in the next case's report.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(receive(c.in), c.out);
    }
    // Left by the last case: "UART7Rx=y." is 8 + 1 + 1 = 10 characters.
    EXPECT_EQ(FW(UART7_Rx_Terminal_Msg).Total_Message_Length, 10u);
}

// The 5 ms pause lets the main loop run between "par" and "tial", so the line must survive from
// one pass to the next.
TEST_F(Uart7Report, LinesOverManyPassesAndTheReceiveRingWrap) {
    dev7.send("par");
    run_ms(5);
    EXPECT_EQ(receive("tial\r"), framed("UART7Rx=partial."));
    // 3 × 41 bytes through the 80-byte ring: its in-index wraps from 79 to 0.
    const std::string a(40, 'a'), b(40, 'b'), c(40, 'c');
    EXPECT_EQ(receive(a + "\r" + b + "\r" + c + "\r"),
              framed("UART7Rx=" + a + ".") + framed("UART7Rx=" + b + ".") + framed("UART7Rx=" + c + "."));
    EXPECT_EQ(FW(Uart7RxInPointer), (8u + 123u) % 80u);
}

TEST_F(Uart7Report, DeviceAtAnotherRateIsNotUnderstood) {
    dev7.set_baud(9600);
    const std::string out = receive("Hello\rHello\rHello\r");
    // Misread bytes may still form report lines, so the output is not required to be empty, only
    // free of the word.
    EXPECT_EQ(out.find("Hello"), std::string::npos) << out;
    dev7.set_baud(115200);
    EXPECT_EQ(receive("\nHello\r"), framed("UART7Rx=Hello.")) << "a line feed drops what the garbage left";
}

// UART1 also carries the once-a-second poll. Waiting until it has gone out and then clearing dev1
// keeps its 8 bytes out of the exact text comparisons.
class UartCommands : public UartBoardTest {
protected:
    void SetUp() override {
        UartBoardTest::SetUp();
        plug_recorders();  // no answers to log: the loop never waits for the flash
        wait_after_poll();
        dev1.clear();
    }
};

TEST_F(UartCommands, Uart7MustBeInitialisedBeforeItSends) {
    EXPECT_EQ(exchange("UART7.Sent=Hi."), "Please initial UART7 before used");
    EXPECT_EQ(exchange("UART7.Status."), "\nUART7 baud rate is 115200 bit/s\r");
    EXPECT_EQ(dev7.text(), "");
    EXPECT_EQ(exchange("UART7.Initial=1C200."),
              framed("UART7.Initial=1C200.OK.") + "\nUART7 baud rate is 115200 bit/s\r");
    EXPECT_EQ(exchange("UART7.Sent=Hello."), framed("UART7.Sent=Hello.OK."));
    EXPECT_EQ(exchange("UART7.Sent=Hi."), framed("UART7.Sent=Hi.OK."));
    // dev7 is not cleared between the two commands, so both texts stand together.
    EXPECT_EQ(dev7.text(), "HelloHi");
    EXPECT_EQ(exchange("UART7.Status."), "\nUART7 baud rate is 115200 bit/s\r");

    // At another rate; the text may also stand in field 3 with no option.
    EXPECT_EQ(exchange("UART7.Initial=2580."), framed("UART7.Initial=2580.OK.") + "\nUART7 baud rate is 9600 bit/s\r");
    dev7.set_baud(9600);
    dev7.clear();
    EXPECT_EQ(exchange("UART7..Hi"), framed("UART7.Hi.OK."));
    run_ms(10);
    EXPECT_EQ(dev7.text(), "Hi");
    EXPECT_EQ(dev7.errors(), 0u);
}

TEST_F(UartCommands, Uart1SendsAndChangesItsRate) {
    EXPECT_EQ(exchange("UART1.Initial=1C200."), "\nUART1.Initial=1C200.OK.9B63\r\nUART1 baud rate is 115200 bit/s\r");
    EXPECT_EQ(exchange("UART1.Status."), "\nUART1 baud rate is 115200 bit/s\r");
    EXPECT_EQ(exchange("UART1.Sent=Hello."), "\nUART1.Sent=Hello.OK.F14F\r");
    EXPECT_EQ(dev1.text(), "Hello") << "no line end or separator is added";

    EXPECT_EQ(exchange("UART1.Initial=2580."), framed("UART1.Initial=2580.OK.") + "\nUART1 baud rate is 9600 bit/s\r");
    EXPECT_EQ(exchange("UART1.Status."), "\nUART1 baud rate is 9600 bit/s\r");
    // Without this, the earlier "Hello" would make the check for a garbled "Slow" pass whatever
    // arrived.
    dev1.clear();
    exchange("UART1.Sent=Slow.");
    EXPECT_NE(dev1.text(), "Slow") << "the device still listens at 115200";
    dev1.set_baud(9600);
    // Drops the misread bytes so the exact comparison sees only the second sending.
    dev1.clear();
    exchange("UART1.Sent=Slow.");
    EXPECT_EQ(dev1.text(), "Slow");
}

}  // namespace
