// Skip-ahead never takes time from work: a flood of commands on the USB link
// gets every reply, byte for byte the same, with skip-ahead on and off, and
// an idle board does skip.
#include <string>

#include "board_fixture.h"

namespace {

class SkipAhead : public BoardTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SkipAhead, FloodOfCommandsGetsEveryReply) {
    board.machine.set_fast(GetParam());
    std::string burst, expect;
    for (int i = 0; i < 150; ++i) {
        burst += test::framed("Who?.") + "junk\r";
        expect += test::framed("I am Torvik QL.R.T.");
    }
    send_raw(burst);
    for (int ms = 0; ms < 200 && output().size() < expect.size(); ms += 5) run_ms(5);
    EXPECT_EQ(take_output(), expect);
    EXPECT_FALSE(board.stopped()) << board.stop_reason();
}

TEST_P(SkipAhead, IdleBoardSkipsOnlyInFastMode) {
    board.machine.set_fast(GetParam());
    const uint64_t before = board.machine.skips();
    run_ms(20);
    if (GetParam()) EXPECT_GT(board.machine.skips(), before + 20) << "at least one skip per tick";
    else EXPECT_EQ(board.machine.skips(), before);
    EXPECT_EQ(exchange("Who?."), test::framed("I am Torvik QL.R.T."));
}

INSTANTIATE_TEST_SUITE_P(Modes, SkipAhead, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Fast" : "Paced"); });

}  // namespace
