// Interrupts at any instruction boundary: on the instruction core, handlers are
// made to land inside the main loop's critical code, and every byte that the
// main loop and the handlers put on the shared USB transmit ring must arrive.
#include <cstdio>
#include <string>
#include <vector>

#include "CAN0.h"
#include "board_fixture.h"
#include "sim/can_bus.h"
#include "sim/instruction_core.h"

namespace {

using Lines = std::vector<std::string>;

constexpr unsigned kIntCan0 = 39;
const std::string kTransmitted = "\nCAN 0 Transmitted a Message Successfully\r";

// The board with an echo node at 500 kbit/s and debug messages on: each send
// command gives its acknowledgement (main loop), the handler's line for the
// completed transmission (CAN0 interrupt), and the echo's report (main loop).
class InterruptStress : public InstructionCoreTest {
protected:
    void SetUp() override {
        InstructionCoreTest::SetUp();
        if (IsSkipped()) return;
        board.add_can_node("echo", 500000);
        ASSERT_EQ(exchange("CANBus.Initial=7A120."), test::framed("CANBus.Initial=7A120.OK."));
        ASSERT_EQ(exchange("Debug."), "\nDebug Message is 01\r");
    }

    // `count` sends, one a millisecond; then every line is checked.
    void traffic(int count) {
        for (int i = 0; i < count; ++i) {
            char cmd[48];
            std::snprintf(cmd, sizeof cmd, "CANBus.CANEXID=%X.DATA=%02X.", 0x100 + i, i & 0xFF);
            send(cmd);
            run_ms(1);
        }
        run_ms(50);
        ASSERT_FALSE(board.stopped()) << board.stop_reason();

        // The handler's lines are whole (a handler runs to its end), wherever
        // they landed; what is left is the main loop's lines, in order.
        std::string rest = output();
        int transmitted = 0;
        for (size_t at; (at = rest.find(kTransmitted)) != std::string::npos; ++transmitted)
            rest.erase(at, kTransmitted.size());
        EXPECT_EQ(transmitted, count);
        Lines got, want;
        for (size_t a = 0, b; a < rest.size(); a = b + 1) {
            b = rest.find('\r', a);
            if (b == std::string::npos) b = rest.size();
            got.push_back(rest.substr(a, b - a));
        }
        for (int i = 0; i < count; ++i) {
            char ack[48], report[48];
            std::snprintf(ack, sizeof ack, "CANBus.CANEXID=%X.DATA=%02X.OK.", 0x100 + i, i & 0xFF);
            std::snprintf(report, sizeof report, "CANBus.EXID=%08X.DATA=%02X.", 0x100 + i, i & 0xFF);
            // The echo's report may come before or after the next acknowledgement.
            want.push_back(test::framed(ack).substr(0, test::framed(ack).size() - 1));
            want.push_back(test::framed(report).substr(0, test::framed(report).size() - 1));
        }
        auto only = [](const Lines& all, bool acks) {
            Lines out;
            for (const std::string& l : all)
                if ((l.find(".OK.") != std::string::npos) == acks) out.push_back(l);
            return out;
        };
        EXPECT_EQ(only(got, true), only(want, true));
        EXPECT_EQ(only(got, false), only(want, false));
        EXPECT_EQ(FW(CAN0_LineLost), 0u) << "handler lines dropped for want of room";
    }
};

// The CAN0 handler keeps its lines for the main loop and queues the frames it
// receives; the main loop alone appends to the USB ring. Handler entries aimed
// into the main loop's CAN turn (taking frames off the ring, building their
// reports, appending them with interrupts on) take nothing from the main
// loop's bytes and lose none of their own.
TEST_F(InterruptStress, HandlerLinesAimedIntoTheMainLoopsAppend) {
    ASSERT_TRUE(aim_irq_at(kIntCan0, "_Z15CAN0_Rx_Processv", 11, 5000));
    traffic(300);
    EXPECT_GE(board.instruction_core->aimed_entries(), 250u) << "the handler seldom landed in the CAN turn";
}

// The same traffic with handler entries at random boundaries anywhere.
TEST_F(InterruptStress, HandlerLinesAtRandomBoundaries) {
    sim::InstructionCore::Jitter j;
    j.spread = 2000;
    j.seed = 7;
    board.instruction_core->set_jitter(j);
    traffic(300);
}

}  // namespace
