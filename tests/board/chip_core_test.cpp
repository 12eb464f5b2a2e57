// The chip image on the instruction core: from its reset vector through its own
// start-up to the main loop, enumerated by the virtual USB host.
#include <string>
#include <vector>

#include "board_fixture.h"
#include "sim/chip_core.h"

namespace {

class ChipImage : public BoardTest {
protected:
    ChipImage() : BoardTest(test::on_chip_core()) {}
};

TEST_F(ChipImage, BootsEnumeratesAndAnswersWho) {
    ASSERT_TRUE(board.chip_core);
    EXPECT_EQ(exchange("Who?.", 50), test::framed("I am Torvik QL.R.T."));
    EXPECT_GT(board.chip_core->instructions(), 100000u);
    EXPECT_GT(board.chip_core->exceptions_taken(), 0u);
}


// Halts requested at every IT instruction of memcpy (its byte moves at the
// ends and for unaligned buffers, which the replies pass through) would fall on
// the first instruction the block guards; they wait for the block's end, so the
// run resumes after it and runs none of its instructions twice: the replies
// arrive exact.
TEST_F(ChipImage, HaltInsideAnItBlockRunsNoInstructionTwice) {
    sim::ChipCore& core = *board.chip_core;
    const elf32::Symbol* f = core.image().find_symbol("memcpy");
    ASSERT_TRUE(f && f->size > 0);
    int blocks = 0, halts = 0;
    for (uint32_t a = f->value & ~1u; a + 2 <= (f->value & ~1u) + f->size; a += 2) {
        uint16_t h = 0;
        ASSERT_TRUE(core.read_memory(a, &h, sizeof h));
        if ((h & 0xFF00u) != 0xBF00u || (h & 0x000Fu) == 0) continue;  // IT has a nonzero mask
        ++blocks;
        core.add_probe(a, [&] {
            core.request_halt();
            ++halts;
        });
    }
    ASSERT_GT(blocks, 0) << "no IT block in memcpy";
    std::string want;
    for (int i = 0; i < 20; ++i) {
        send("Who?.");
        want += test::framed("I am Torvik QL.R.T.");
    }
    // Each halt ends a run slice early: wait for the replies, not for a time.
    wait_output(want.size());
    EXPECT_GT(halts, 0);
    EXPECT_EQ(take_output(), want);
}

// A board on the instruction core, a few milliseconds into its start-up.
class ChipCoreDebug : public ::testing::Test {
protected:
    ChipCoreDebug() : board(test::on_test_core(test::on_chip_core())) {}
    void SetUp() override {
        board.power_on();
        ASSERT_TRUE(board.chip_core);
        board.run_for(sim::ms(2));
        ASSERT_FALSE(board.stopped()) << board.stop_reason();
    }
    sim::ChipCore& core() { return *board.chip_core; }
    sim::Board board;
};

// Breakpoint, halt without stopping the board, single step, and resume.
TEST_F(ChipCoreDebug, BreakpointStepAndResume) {
    const auto rx = core().symbol("USB_Rx_Process");
    ASSERT_TRUE(rx);
    core().add_breakpoint(*rx);
    for (int i = 0; i < 2000 && core().stop_reason() != sim::ChipCore::StopReason::Breakpoint; ++i)
        board.run_for(sim::ms(1));
    ASSERT_EQ(core().stop_reason(), sim::ChipCore::StopReason::Breakpoint);
    EXPECT_EQ(core().reg(sim::ChipCore::PC), *rx);
    EXPECT_FALSE(board.stopped());
    const uint64_t before = core().instructions();
    ASSERT_TRUE(core().step());
    EXPECT_EQ(core().stop_reason(), sim::ChipCore::StopReason::Step);
    EXPECT_NE(core().reg(sim::ChipCore::PC), *rx);
    EXPECT_LE(core().instructions() - before, 1u);
    core().remove_breakpoint(*rx);
    EXPECT_TRUE(board.run_for(sim::ms(5)));
    EXPECT_EQ(core().stop_reason(), sim::ChipCore::StopReason::Target);
}

// By default every instruction boundary is an interrupt boundary: SysTick pended
// by a store to ICSR is taken right after that store, mid-block, and its frame
// returns to the next instruction. With boundaries at block starts only, it
// waits for the next block, after the branch.
TEST_F(ChipCoreDebug, ExceptionPendedByAStoreIsTakenAtTheNextInstruction) {
    board.run_for(sim::ms(300));  // the image's SysTick handler is in place
    const uint32_t at = sim::ChipCore::kSramBase + sim::ChipCore::kSramSize - 64;  // above everything the image uses
    // str r1,[r0]; b.n next; next: movs r0,#1; movs r0,#2; movs r0,#3; bx lr
    const uint16_t code[] = {0x6001, 0xE7FF, 0x2001, 0x2002, 0x2003, 0x4770};
    ASSERT_TRUE(core().write_memory(at, code, sizeof code));
    auto returns_to = [&](bool precise) {
        core().set_precise(precise);
        uint32_t stacked_pc = 0;
        core().on_exception = [&](unsigned v, bool entry) {
            if (v == 15 && entry && !stacked_pc) stacked_pc = core().read<uint32_t>(core().reg(sim::ChipCore::SP) + 24);
        };
        EXPECT_EQ(core().call(at | 1u, {0xE000ED04u, 1u << 26}), 3u) << board.stop_reason();  // ICSR.PENDSTSET
        core().on_exception = nullptr;
        return stacked_pc;
    };
    EXPECT_TRUE(core().precise());
    EXPECT_EQ(returns_to(true), at + 2);
    EXPECT_EQ(returns_to(false), at + 4);
    EXPECT_TRUE(board.run_for(sim::ms(5))) << board.stop_reason();
}

// Code that has run from SRAM and is then overwritten by the image's own stores
// runs its new instructions, not the translation of the old ones; so does code
// the debugger rewrites.
TEST_F(ChipCoreDebug, CodeInSramOverwrittenByTheImageRunsItsNewInstructions) {
    const auto memcpy_fn = core().symbol("memcpy");
    ASSERT_TRUE(memcpy_fn);
    const uint32_t at = sim::ChipCore::kSramBase + sim::ChipCore::kSramSize - 64;  // above everything the image uses
    const uint16_t returns1[] = {0x2001, 0x4770}, returns2[] = {0x2002, 0x4770}, returns3[] = {0x2003, 0x4770};
    ASSERT_TRUE(core().write_memory(at, returns1, sizeof returns1));
    EXPECT_EQ(core().call(at | 1u, {}), 1u);
    const uint32_t src = core().push_scratch(returns2, sizeof returns2);
    ASSERT_NE(src, 0u);
    ASSERT_EQ(core().call(*memcpy_fn | 1u, {at, src, sizeof returns2}), at);
    EXPECT_EQ(core().call(at | 1u, {}), 2u);
    ASSERT_TRUE(core().write_memory(at, returns3, sizeof returns3));
    EXPECT_EQ(core().call(at | 1u, {}), 3u);
    EXPECT_TRUE(board.run_for(sim::ms(5))) << board.stop_reason();
}

// Faults stop the board with a message naming what went wrong: code placed in
// SRAM and called from where the core is paused (one board a case: one process).
struct FaultCase {
    const char* name;
    std::vector<uint16_t> code;  // Thumb, called with r0 = 0, r1 = `address`
    uint32_t address;
    const char* message;
};

class ChipCoreFault : public ChipCoreDebug, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ChipCoreFault, StopsTheBoardWithItsCause) {
    const FaultCase& c = GetParam();
    const uint32_t at = sim::ChipCore::kSramBase + sim::ChipCore::kSramSize - 64;  // above everything the image uses
    ASSERT_TRUE(core().write_memory(at, c.code.data(), c.code.size() * 2));
    EXPECT_FALSE(core().call(at | 1u, {0, c.address}));
    EXPECT_TRUE(board.stopped());
    EXPECT_NE(board.stop_reason().find(c.message), std::string::npos) << board.stop_reason();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ChipCoreFault,
    ::testing::Values(
        FaultCase{"UnmappedRead", {0x6808, 0x4770}, 0x30000000u, "bus fault: 32-bit read at address 0x30000000"},
        FaultCase{"HoleInThePeripheralSpace", {0x6808, 0x4770}, 0x40001000u, "unmapped address 0x40001000"},
        FaultCase{"PeripheralWithItsClockOff", {0x6808, 0x4770}, 0x4000E000u, "while its clock is off"},
        FaultCase{"WriteToFlash", {0x6008, 0x4770}, 0x00001000u, "write of read-only memory at address 0x00001000"},
        FaultCase{"UndefinedInstruction", {0xDE00, 0x4770}, 0, "undefined instruction"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
