// The main loop's once-a-second work: flash test records and the device poll.
#include <string>
#include <vector>

#include "System.h"
#include "board_fixture.h"
#include "sim/spi_flash.h"
#include "sim/uart_line.h"

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kPoll = {0xAA, 0x03, 0x00, 0x00, 0x00, 0x24, 0x5C, 0x0A};

class MainLoop : public BoardTest {
protected:
    MainLoop() : BoardTest(test::without_modbus_devices()) {}
};

// Stop switches the test records on and off; each goes to its 1 KiB slot.
TEST_F(MainLoop, StopTogglesTheTestRecords) {
    EXPECT_EQ(exchange("Stop."), "\n Test is 255 \r");
    run_ms(2050);
    EXPECT_EQ(take_output(), "\n Write Data Address 0\r\n Write Data Address 1024\r");
    EXPECT_EQ(board.flash->bytes(0, 8), (Bytes{0, 0, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(board.flash->bytes(1024, 8), (Bytes{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(FW(Flash_Data_SN), 2);

    EXPECT_EQ(exchange("Stop."), "\n Test is 0 \r");
    const size_t programs = board.flash->program_log().size();
    run_ms(2050);
    EXPECT_EQ(take_output(), "");
    EXPECT_EQ(board.flash->program_log().size(), programs);
    EXPECT_EQ(FW(Flash_Data_SN), 2);
}

TEST_F(MainLoop, TestRecordCarriesTheSerialNumber) {
    FW_SET(Flash_Data_SN, 3);
    EXPECT_EQ(exchange("Stop."), "\n Test is 255 \r");
    run_ms(1010);
    EXPECT_EQ(take_output(), "\n Write Data Address 3072\r");
    EXPECT_EQ(board.flash->bytes(3072, 8), (Bytes{0x00, 0x03, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(FW(Flash_Data_SN), 4);
}

// The test records share the log's slots: after the last slot the numbering starts over.
TEST_F(MainLoop, TestRecordAfterTheLastSlotGoesToSlotZero) {
    FW_SET(Flash_Data_SN, 7812);
    EXPECT_EQ(exchange("Stop."), "\n Test is 255 \r");
    run_ms(2010);
    EXPECT_EQ(take_output(), "\n Write Data Address 7999488\r\n Write Data Address 0\r");
    EXPECT_EQ(board.flash->bytes(7999488, 8), (Bytes{0x1E, 0x84, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(board.flash->bytes(0, 8), (Bytes{0x00, 0x00, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(FW(Flash_Data_SN), 1);
}

// Every second the read request goes to the devices on UART0 and UART1; UART7 is off.
TEST_F(MainLoop, PollsTheDevicesOnUart0AndUart1EverySecond) {
    sim::UartRecorder dev[3];
    const unsigned ports[3] = {0, 1, 7};
    for (int i = 0; i < 3; ++i) board.uart_line[ports[i]]->attach(&dev[i]);
    run_ms(3050);
    for (int i = 0; i < 2; ++i) {
        const Bytes got = dev[i].bytes();
        ASSERT_EQ(got.size(), 3 * kPoll.size()) << "UART" << ports[i];
        for (size_t k = 0; k < 3; ++k)
            EXPECT_EQ(Bytes(got.begin() + 8 * k, got.begin() + 8 * k + 8), kPoll)
                << "UART" << ports[i] << " poll " << k;
        // One request a second.
        const double gap = sim::to_ms(dev[i].chars[8].at - dev[i].chars[0].at);
        EXPECT_NEAR(gap, 1000.0, 1.0) << "UART" << ports[i];
        EXPECT_EQ(dev[i].errors(), 0u);
    }
    EXPECT_TRUE(dev[2].chars.empty()) << "UART7 stays off after start-up";
    for (int i = 0; i < 3; ++i) board.uart_line[ports[i]]->detach(&dev[i]);
}

}  // namespace
