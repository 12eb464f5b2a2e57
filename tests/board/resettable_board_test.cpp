// Boards made, run and destroyed one after another in one process: each
// starts the firmware from its load-time state, run_until_idle returns once
// the board has answered, and the outside inputs go straight in.
#include <gtest/gtest.h>

#include <string>

#include "board_fixture.h"
#include "crc.h"
#include "sim/board.h"
#include "sim/uart_line.h"

namespace {

// The CAN bit rate and identifier mode keep their load-time values until the
// host changes them (start-up does not set them without an EEPROM setting):
// every board must report what the first one did, however the one before
// left them.
TEST(ResettableBoard, EveryBoardStartsTheFirmwareAfresh) {
    std::string first_status;
    for (int round = 0; round < 12; ++round) {
        sim::Board board;
        board.power_on();
        ASSERT_TRUE(test::wait_enumerated(board)) << "round " << round << ": " << test::why_not_enumerated(board);
        ASSERT_TRUE(board.run_until_idle());
        (void)board.usb_received();
        board.usb_send(test::framed("CANBus.Status."));
        ASSERT_TRUE(board.run_until_idle()) << "round " << round;
        const std::string status = board.usb_received();
        if (round == 0) first_status = status;
        EXPECT_EQ(status, first_status) << "round " << round;
        board.usb_send(test::framed(round % 2 ? "CANBus.Initial=3D090." : "CANBus.Initial=F4240.") +
                       test::framed(round % 2 ? "CANBus.CANID=123.DATA=01." : "CANBus.CANEXID=123.DATA=01."));
        ASSERT_TRUE(board.run_until_idle()) << "round " << round;
    }
    EXPECT_NE(first_status.find("CANBus Extend ID"), std::string::npos) << first_status;
}

TEST(ResettableBoard, OutsideInputsGoStraightIn) {
    sim::Board board;
    board.power_on();
    ASSERT_TRUE(test::wait_enumerated(board)) << test::why_not_enumerated(board);
    ASSERT_TRUE(board.run_until_idle());
    (void)board.usb_received();

    board.usb_send(test::framed("UART7.Initial=1C200."));
    ASSERT_TRUE(board.run_until_idle());
    (void)board.usb_received();
    board.uart_send(7, "hello\r\n");
    ASSERT_TRUE(board.run_until_idle());
    EXPECT_NE(board.usb_received().find("hello"), std::string::npos) << "a UART7 line is reported";

    board.usb_send(test::framed("UART7.Sent=abc."));
    ASSERT_TRUE(board.run_until_idle());
    EXPECT_EQ(board.usb_received(), test::framed("UART7.Sent=abc.OK."));
    ASSERT_NE(board.uart_recorder(7), nullptr);
    EXPECT_EQ(board.uart_recorder(7)->text(), "abc") << "the device on UART7 gets the board's bytes";
}

TEST(ResettableBoard, RunUntilIdleWaitsForTheFirmwareNotJustTheLinks) {
    sim::Board board;
    board.power_on();
    ASSERT_TRUE(test::wait_enumerated(board)) << test::why_not_enumerated(board);
    ASSERT_TRUE(board.run_until_idle());
    (void)board.usb_received();
    // A sector erase keeps the main loop in the flash driver with every link
    // quiet; the reply to the command behind it comes only after.
    board.usb_send(test::framed("SFA.EraseES=1000.") + test::framed("Who?."));
    ASSERT_TRUE(board.run_until_idle());
    EXPECT_EQ(board.usb_received(), test::framed("I am Torvik QL.R.T."));
}

}  // namespace
