// Every input runs on the same booted board, restored from its snapshot:
// nothing one input did is there for the next, the same input gives the same
// bytes, and the restored board is, model by model, the board as it was taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_board.h"
#include "sim/board_snapshot.h"
#include "sim/can_frame.h"
#include "sim/modbus_device.h"

namespace {

// The input: command texts, one a line; "fail" breaks a check instead. Gives
// the virtual time the input started at and every byte the board sent.
std::string run(const std::string& commands) {
    std::string got;
    const auto* data = reinterpret_cast<const uint8_t*>(commands.data());
    fuzz::on_booted_board(data, commands.size(), {}, nullptr, [&](fuzz::FreshBoard& b) {
        std::string_view in(commands);
        if (in == "fail") fuzz::fail("asked to fail");
        got = "started at " + std::to_string(b.board().machine.now()) + "\n";
        while (!in.empty()) {
            const size_t end = in.find('\n');
            b.send(in.substr(0, end));
            b.settle();
            in.remove_prefix(end == std::string_view::npos ? in.size() : end + 1);
        }
        got += b.take_output();
    });
    return got;
}

TEST(BootedBoard, EveryInputStartsFromTheSameBoardAndGivesTheSameBytes) {
    const std::string status = run("CANBus.Status.");
    const std::string settings = "CANBus.Initial=7A120.\nUART7.Initial=1C200.\nCANBus.Status.\nWho?.";
    const std::string first = run(settings);
    ASSERT_NE(first.find("I am Torvik QL.R.T."), std::string::npos) << first;
    ASSERT_NE(first.find("CANBus Speed is 500 KHz"), std::string::npos) << first;
    EXPECT_EQ(run(settings), first);
    // Neither the time nor the settings of the runs before.
    EXPECT_EQ(run("CANBus.Status."), status);
    EXPECT_EQ(status.find("CANBus Speed is 500 KHz"), std::string::npos) << status;
}

TEST(BootedBoardDeathTest, AFailedCheckEndsTheRun) { EXPECT_DEATH(run("fail"), "asked to fail"); }

bool has(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// A board driven through every outside input (USB commands, a CAN frame at
// its rate and one at another, UART7 text, the Modbus devices' answers logged
// to the flash, an EEPROM write) differs from its snapshot in each part that
// moved, and restored compares equal in every one; the same input then gives
// the same bytes again.
TEST(BoardSnapshot, ARestoredBoardIsModelByModelTheBoardAsItWasTaken) {
    fuzz::FreshBoard fresh;
    sim::Board& b = fresh.board();
    sim::BoardSnapshot snap(b);
    ASSERT_EQ(snap.differences(), std::vector<std::string>{});
    auto input = [&] {
        fresh.restart();
        for (const char* c : {"CANBus.Initial=7A120.", "UART7.Initial=1C200.", "EEPROM.W16Add=2.DATA=1C200.",
                              "SFA.W8Add=1000.DATA=0102.", "Start."})
            fresh.send(c);
        fresh.settle();
        b.can_send(sim::CanFrame{0x123, false, false, 2, {1, 2}}, 500000);
        b.can_send(sim::CanFrame{0x124, false, false, 1, {3}}, 250000);
        b.uart_send(7, "text on UART7\r");
        b.run_for(sim::ms(40));
        fresh.send("Stop.");
        fresh.settle();
        return fresh.take_output();
    };
    const std::string bytes = input();
    const std::vector<std::string> moved = snap.differences();
    for (const char* part :
         {"scheduler clock", "scheduler queue", "SCS state", "UART7 state", "CAN0 state", "EEPROM array", "USB0 state",
          "USB host pipes", "CAN bus", "UART7 line", "SPI flash array", "SPI flash logs"})
        EXPECT_TRUE(has(moved, part)) << part << " did not change; changed: " << ::testing::PrintToString(moved);
    EXPECT_TRUE(std::any_of(moved.begin(), moved.end(), [](const std::string& d) {
        return d.rfind("firmware statics", 0) == 0;
    })) << ::testing::PrintToString(moved);
    snap.restore();
    EXPECT_EQ(snap.differences(), std::vector<std::string>{});
    EXPECT_EQ(input(), bytes);
    snap.restore();
    EXPECT_EQ(snap.differences(), std::vector<std::string>{});
}

}  // namespace
