// The CANBus command's replies, byte for byte, with the port not started.
#include <string>

#include "board_fixture.h"

namespace {

using CanCommands = BoardTest;

TEST_F(CanCommands, StatusAndOptionNotFound) {
    const std::string not_found = "\nCANBus Option command not found !!!\r";
    EXPECT_EQ(exchange("CANBus."), not_found);
    EXPECT_EQ(exchange("CANBus.Speed=1."), not_found);
    EXPECT_EQ(exchange("CANBus.Status."), "\nCANBus Speed is 0 KHz\r\nCANBus Extend ID\r");
    // A send selects the identifier format even when nothing is queued.
    EXPECT_EQ(exchange("CANBus.CANIDRTR=123."), "");
    EXPECT_EQ(exchange("CANBus.Status."), "\nCANBus Speed is 0 KHz\r\nCANBus Stanard ID\r");
    EXPECT_EQ(exchange("CANBus.CANEXID=1.DATA=01."), "");
    EXPECT_EQ(exchange("CANBus.Status."), "\nCANBus Speed is 0 KHz\r\nCANBus Extend ID\r");
}

// Sends are acknowledged only while debug messages are on.
TEST_F(CanCommands, SendsAreAcknowledgedOnlyWithDebugOn) {
    EXPECT_EQ(exchange("CANBus.CANID=123.DATA=0102."), "");
    EXPECT_EQ(exchange("Debug."), "\nDebug Message is 01\r");
    EXPECT_EQ(exchange("CANBus.CANID=123.DATA=0102."), test::framed("CANBus.CANID=123.DATA=0102.OK."));
    EXPECT_EQ(exchange("CANBus.Sent=7.DATA=01."), test::framed("CANBus.Sent=7.DATA=01.OK."));
    EXPECT_EQ(exchange("CANBus.CANEXIDRTR=18FF0102."), test::framed("CANBus.CANEXIDRTR=18FF0102.OK."));
}

// More than 8 data bytes: one error line per byte beyond the eighth, then the
// acknowledgement; nothing is queued (the queue stays empty, see below).
TEST_F(CanCommands, MoreThanEightDataBytes) {
    const std::string over = "\n CANBus msg sent pack++ Data over 8 bytes Error\r";
    EXPECT_EQ(exchange("Debug."), "\nDebug Message is 01\r");
    EXPECT_EQ(exchange("CANBus.CANID=1.DATA=010203040506070809."),
              over + test::framed("CANBus.CANID=1.DATA=010203040506070809.OK."));
    EXPECT_EQ(exchange("CANBus.CANID=1.DATA=0102030405060708090A0B."),
              over + over + over + test::framed("CANBus.CANID=1.DATA=0102030405060708090A0B.OK."));
}

// While the port is off, records wait: 179 fit, the 180th is refused and said
// so, and the status reply counts it; the ones waiting are not touched.
TEST_F(CanCommands, FullTransmitQueueRefusesTheNewestVisibly) {
    for (int i = 0; i < 179; ++i) ASSERT_EQ(exchange("CANBus.CANID=1.DATA=01.", 2), "") << i;
    EXPECT_EQ(exchange("CANBus.CANID=2.DATA=02."), "\nCAN0 Tx Buffer Full, Frame Dropped\r");
    EXPECT_EQ(exchange("CANBus.Status."),
              "\nCANBus Speed is 0 KHz\r\nCANBus Stanard ID\r\nCANBus Lost Tx=1 Rx=0 Line=0\r");
}

}  // namespace
