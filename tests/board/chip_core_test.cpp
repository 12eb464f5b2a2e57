// The chip image on the instruction core: from its reset vector through its own
// start-up to the main loop, enumerated by the virtual USB host.
#include "board_fixture.h"
#include "sim/chip_core.h"

namespace {

class ChipImage : public BoardTest {
protected:
    ChipImage() : BoardTest(chip()) {}
    static sim::BoardOptions chip() {
        sim::BoardOptions o;
        o.core = sim::CoreKind::Chip;
        return o;
    }
};

TEST_F(ChipImage, BootsEnumeratesAndAnswersWho) {
    ASSERT_TRUE(board.chip_core);
    EXPECT_EQ(exchange("Who?.", 50), test::framed("I am Torvik QL.R.T."));
    EXPECT_GT(board.chip_core->instructions(), 100000u);
    EXPECT_GT(board.chip_core->exceptions_taken(), 0u);
}

}  // namespace
