// The flash commands and the debug switch, end to end through the dispatcher
// (the UART1 and UART7 commands: uart7_report_test.cpp).
#include <cstdio>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "sim/spi_flash.h"
#include "sim/uart_line.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

class Commands : public BoardTest {
protected:
    Commands() : BoardTest(test::without_modbus_devices()) {}
    void SetUp() override {
        BoardTest::SetUp();
        board.uart_line[1]->attach(&uart1);
        board.uart_line[7]->attach(&uart7);
    }
    void TearDown() override {
        board.uart_line[1]->detach(&uart1);
        board.uart_line[7]->detach(&uart7);
        BoardTest::TearDown();
    }
    sim::UartRecorder uart1{115200};
    sim::UartRecorder uart7{9600};
};

// An always-acknowledged command leaves debug messages off, whatever they were.
TEST_F(Commands, ForcedAcknowledgementTurnsDebugOff) {
    EXPECT_EQ(exchange("Debug."), "\nDebug Message is 01\r");
    EXPECT_EQ(exchange("UART1.Status."), "\nUART1 baud rate is 115200 bit/s\r");
    EXPECT_EQ(exchange("UART1.Initial=1C200."), "\nUART1.Initial=1C200.OK.9B63\r\nUART1 baud rate is 115200 bit/s\r");
    EXPECT_EQ(exchange("Debug."), "\nDebug Message is 01\r");
}

// Field 5 holds at most 8 bytes: a longer write stores its last 8 pairs and says so.
TEST_F(Commands, FlashWriteOfMoreThanEightBytesIsCutToEight) {
    send("SFA.W8Add=2000.DATA=0102030405060708090A.");
    run_ms(150);
    EXPECT_EQ(lines(), (Lines{" Write address 8192 ", " Write N 08 ", " SPI Flash A Write done "}));
    EXPECT_EQ(board.flash->bytes(0x2000, 10), (Bytes{0x0A, 0x09, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0xFF, 0xFF}));
}

// A count above 255 lists 255 bytes; the listing outgrows the transmit ring and
// still arrives complete and in order.
TEST_F(Commands, FlashReadListsAtMost255Bytes) {
    Bytes data(256);
    for (int i = 0; i < 256; ++i) data[i] = static_cast<uint8_t>(i ^ 0x5A);
    board.flash->fill(0x5000, data);
    send("SFA.R8Add=5000.DATA=01FF.");
    run_ms(500);
    const Lines got = lines();
    ASSERT_EQ(got.size(), 255u);
    for (int j = 0; j < 255; ++j) {
        const int k = 254 - j;
        char want[40];
        std::snprintf(want, sizeof want, " Flash_A Data[%02X] is %02X ", k, data[k]);
        ASSERT_EQ(got[j], want) << "line " << j;
    }
}

}  // namespace
