// A command's reply reaches the PC within a few milliseconds of virtual time:
// one 1 ms USB frame carries the command out, the next main-loop passes answer,
// and the next frames carry the reply in.
#include <gtest/gtest.h>

#include "board_fixture.h"

namespace {

class UsbLatency : public BoardTest {};

TEST_F(UsbLatency, IdentityArrivesWithinFewMilliseconds) {
    const std::string identity = test::framed("I am Torvik QL.R.T.");
    for (int round = 0; round < 3; ++round) {
        take_output();
        send("Who?.");
        int ms = 0;
        while (output().size() < identity.size() && ms < 50) {
            run_ms(1);
            ++ms;
        }
        EXPECT_EQ(output(), identity);
        EXPECT_LE(ms, 4) << "virtual milliseconds until the whole identity line was in";
        run_ms(7);  // a different phase against the USB frames each round
    }
}

}  // namespace
