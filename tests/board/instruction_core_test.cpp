// The chip image on the instruction core: from its reset vector through its own
// start-up to the main loop, enumerated by the virtual USB host.
#include <map>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "sim/instruction_core.h"

namespace {

class ChipImage : public BoardTest {
protected:
    ChipImage() : BoardTest(test::on_instruction_core()) {}
};

TEST_F(ChipImage, BootsEnumeratesAndAnswersWho) {
    ASSERT_TRUE(board.instruction_core);
    EXPECT_EQ(exchange("Who?.", 50), test::framed("I am Torvik QL.R.T."));
    EXPECT_GT(board.instruction_core->instructions(), 100000u);
    EXPECT_GT(board.instruction_core->exceptions_taken(), 0u);
}


// Halts requested at every IT instruction of memcpy (its byte moves at the
// ends and for unaligned buffers, which the replies pass through) would fall on
// the first instruction the block guards; they wait for the block's end, so the
// run resumes after it and runs none of its instructions twice: the replies
// arrive exact.
TEST_F(ChipImage, HaltInsideAnItBlockRunsNoInstructionTwice) {
    sim::InstructionCore& core = *board.instruction_core;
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
class InstructionCoreDebug : public ::testing::Test {
protected:
    InstructionCoreDebug() : board(test::on_test_core(test::on_instruction_core())) {}
    void SetUp() override {
        board.power_on();
        ASSERT_TRUE(board.instruction_core);
        board.run_for(sim::ms(2));
        ASSERT_FALSE(board.stopped()) << board.stop_reason();
    }
    sim::InstructionCore& core() { return *board.instruction_core; }
    sim::Board board;
};

// Breakpoint, halt without stopping the board, single step, and resume.
TEST_F(InstructionCoreDebug, BreakpointStepAndResume) {
    const auto rx = core().symbol("USB_Rx_Process");
    ASSERT_TRUE(rx);
    core().add_breakpoint(*rx);
    for (int i = 0; i < 2000 && core().stop_reason() != sim::InstructionCore::StopReason::Breakpoint; ++i)
        board.run_for(sim::ms(1));
    ASSERT_EQ(core().stop_reason(), sim::InstructionCore::StopReason::Breakpoint);
    EXPECT_EQ(core().reg(sim::InstructionCore::PC), *rx);
    EXPECT_FALSE(board.stopped());
    const uint64_t before = core().instructions();
    ASSERT_TRUE(core().step());
    EXPECT_EQ(core().stop_reason(), sim::InstructionCore::StopReason::Step);
    EXPECT_NE(core().reg(sim::InstructionCore::PC), *rx);
    EXPECT_LE(core().instructions() - before, 1u);
    core().remove_breakpoint(*rx);
    EXPECT_TRUE(board.run_for(sim::ms(5)));
    EXPECT_EQ(core().stop_reason(), sim::InstructionCore::StopReason::Target);
}

// By default every instruction boundary is an interrupt boundary: SysTick pended
// by a store to ICSR is taken right after that store, mid-block, and its frame
// returns to the next instruction. With boundaries at block starts only, it
// waits for the next block, after the branch.
TEST_F(InstructionCoreDebug, ExceptionPendedByAStoreIsTakenAtTheNextInstruction) {
    board.run_for(sim::ms(300));  // the image's SysTick handler is in place
    const uint32_t at = sim::InstructionCore::kSramBase + sim::InstructionCore::kSramSize -
                        64;  // above everything the image uses
    // str r1,[r0]; b.n next; next: movs r0,#1; movs r0,#2; movs r0,#3; bx lr
    const uint16_t code[] = {0x6001, 0xE7FF, 0x2001, 0x2002, 0x2003, 0x4770};
    ASSERT_TRUE(core().write_memory(at, code, sizeof code));
    auto returns_to = [&](bool precise) {
        core().set_precise(precise);
        uint32_t stacked_pc = 0;
        core().on_exception = [&](unsigned v, bool entry) {
            if (v == 15 && entry && !stacked_pc)
                stacked_pc = core().read<uint32_t>(core().reg(sim::InstructionCore::SP) + 24);
        };
        // The board may be paused inside a masked section: the sequence runs unmasked.
        const uint32_t mask = core().reg(sim::InstructionCore::PRIMASK);
        core().set_reg(sim::InstructionCore::PRIMASK, 0);
        EXPECT_EQ(core().call(at | 1u, {0xE000ED04u, 1u << 26}), 3u) << board.stop_reason();  // ICSR.PENDSTSET
        core().set_reg(sim::InstructionCore::PRIMASK, mask);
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
TEST_F(InstructionCoreDebug, CodeInSramOverwrittenByTheImageRunsItsNewInstructions) {
    const auto memcpy_fn = core().symbol("memcpy");
    ASSERT_TRUE(memcpy_fn);
    const uint32_t at = sim::InstructionCore::kSramBase + sim::InstructionCore::kSramSize -
                        64;  // above everything the image uses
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

// The cycle model: short hand-written sequences (Thumb halfwords, then `bx lr`)
// called with r0-r3 set, from SRAM (no wait states) and from free flash (the
// system clock is 80 MHz: the flash's wait states count). The figure is the
// sequence's cycles, measured against a call of `bx lr` alone.
struct CycleCase {
    const char* name;
    std::vector<uint16_t> code;
    std::vector<uint32_t> args;  // r0.. (kData: an SRAM buffer)
    bool in_flash;
    sim::Cycles cycles;
};
constexpr uint32_t kData = 0xDA7A0000u;

class InstructionCoreCycles : public InstructionCoreDebug, public ::testing::WithParamInterface<CycleCase> {};

TEST_P(InstructionCoreCycles, SequenceTakesTheCortexM4Figure) {
    const CycleCase& c = GetParam();
    core().set_cycle_model(sim::InstructionCore::CycleModel::CortexM4);
    board.run_for(sim::ms(300));  // the clock runs at 80 MHz
    const uint32_t data = sim::InstructionCore::kSramBase + sim::InstructionCore::kSramSize - 256;
    const uint32_t at = c.in_flash ? sim::InstructionCore::kFlashBase + sim::InstructionCore::kFlashSize - 256
                                   : sim::InstructionCore::kSramBase + sim::InstructionCore::kSramSize - 128;
    std::vector<uint32_t> args = c.args;
    for (uint32_t& a : args)
        if (a == kData) a = data;
    auto cycles_of = [&](std::vector<uint16_t> code) {
        code.push_back(0x4770);  // bx lr
        EXPECT_TRUE(core().write_memory(at, code.data(), code.size() * 2));
        core().set_reg(sim::InstructionCore::PRIMASK, 1);  // no handler in between
        const sim::Cycles t0 = board.machine.now();
        EXPECT_TRUE(core().call(at | 1u, args)) << board.stop_reason();
        core().set_reg(sim::InstructionCore::PRIMASK, 0);
        return board.machine.now() - t0;
    };
    const sim::Cycles bare = cycles_of({});
    EXPECT_EQ(cycles_of(c.code) - bare, c.cycles);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, InstructionCoreCycles,
    ::testing::Values(
        // movs r0,#1; adds r0,#2; lsls r0,r0,#1: one each
        CycleCase{"DataProcessing", {0x2001, 0x3002, 0x0040}, {}, false, 3},
        // ldr r1,[r0]; ldr r2,[r0,#4]: 2, then 1 pipelined
        CycleCase{"LoadsPipeline", {0x6801, 0x6842}, {kData}, false, 3},
        // ldr r1,[r0]; adds r1,#1; ldr r2,[r0,#4]: 2 + 1 + 2
        CycleCase{"LoadAfterOtherWork", {0x6801, 0x3101, 0x6842}, {kData}, false, 5},
        // str r1,[r0] 1; str r1,[r0,r2] 2, pipelined 1; adds; str r1,[r0,r2] 2
        CycleCase{"Stores", {0x6001, 0x5081, 0x3101, 0x5081}, {kData, 0, 4}, false, 5},
        // push {r4,r5,r6}; pop {r4,r5,r6}: 1+N each
        CycleCase{"PushPop", {0xB470, 0xBC70}, {}, false, 8},
        // ldmia r0!,{r1,r2,r3}: 1+3; ldrd r1,r2,[r0]: 3
        CycleCase{"LoadMultiple", {0xC80E, 0xE9D0, 0x1200}, {kData}, false, 7},
        // b.n over a movs: 1+1 (refill), then the target's movs
        CycleCase{"BranchTaken", {0xE000, 0x2001, 0x2002}, {}, false, 3},
        // cmp r0,#0; bne (not taken); movs: 1 each
        CycleCase{"BranchNotTaken", {0x2800, 0xD100, 0x2002}, {0}, false, 3},
        // cbz r0 over a movs: taken 1+1, then movs
        CycleCase{"CompareAndBranch", {0xB100, 0x2001, 0x2002}, {0}, false, 3},
        // muls r0,r1,r0; umull r0,r1,r2,r3; mla r0,r1,r2,r3: one each
        CycleCase{"Multiplies", {0x4348, 0xFBA2, 0x0103, 0xFB01, 0x3002}, {3, 5, 7, 9}, false, 3},
        // udiv r0,r0,r1: 100/7 (5 quotient bits) 4; 0xFFFFFFFF/1 at most 12; 1/7 2
        CycleCase{"DivideShort", {0xFBB0, 0xF0F1}, {100, 7}, false, 4},
        CycleCase{"DivideLong", {0xFBB0, 0xF0F1}, {0xFFFFFFFFu, 1}, false, 12},
        CycleCase{"DivideEarly", {0xFBB0, 0xF0F1}, {1, 7}, false, 2},
        // sdiv r0,r0,r1: -100/7 as 100/7
        CycleCase{"DivideSigned", {0xFB90, 0xF0F1}, {static_cast<uint32_t>(-100), 7}, false, 4},
        // ldr r1,[pc,#0]; b.n over the literal: 2 + 1+1
        CycleCase{"LiteralFromSram", {0x4900, 0xE001, 0x0000, 0x0000, 0xBF00}, {}, false, 5},
        // the same from flash: the literal read and the branch out of the buffer wait
        CycleCase{"LiteralFromFlash", {0x4900, 0xE001, 0x0000, 0x0000, 0xBF00}, {}, true, 7},
        // flash, straight code: no wait states
        CycleCase{"StraightCodeInFlash", {0x2001, 0x3002, 0x0040, 0xBF00}, {}, true, 4},
        // flash, b.n to the next 8 bytes' line: 1 + 1 + 1 wait, then nop
        CycleCase{"BranchOutOfThePrefetchBuffer", {0xE002, 0xBF00, 0xBF00, 0xBF00, 0xBF00}, {}, true, 4},
        // push {lr} 2; bl to a 32-bit mov.w at a halfword address 1+2 (refill, unaligned);
        // mov.w 1; bx lr 1+2; pop {pc} 2 (its refill, and the bare call's bx lr 1, not counted)
        CycleCase{"CallAndReturn",
                  {0xB500, 0xF000, 0xF802, 0xBD00, 0xBF00, 0xF04F, 0x0001, 0x4770},
                  {},
                  false,
                  2 + 3 + 1 + 3 + 2 - 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The load counters: PRIMASK set across a pended SysTick and a delay loop (whose
// turns are skipped up to each event: the figures are those of running them). The
// masked stretch runs from cpsid to cpsie; the interrupt waits from its pending
// (the store to ICSR) to its handler's first instruction: the rest of the
// stretch, the entry's 12 cycles and the flash's wait for the handler's fetch.
TEST_F(InstructionCoreDebug, LoadCountersSeeTheMaskedStretchAndTheLatency) {
    core().set_cycle_model(sim::InstructionCore::CycleModel::CortexM4);
    board.run_for(sim::ms(300));  // the image's SysTick handler is in place
    const uint32_t at = sim::InstructionCore::kSramBase + sim::InstructionCore::kSramSize - 64;
    // cpsid i; str r1,[r0]; 1: subs r2,#1; bne 1b; cpsie i; nop; bx lr
    const uint16_t code[] = {0xB672, 0x6001, 0x3A01, 0xD1FD, 0xB662, 0xBF00, 0x4770};
    ASSERT_TRUE(core().write_memory(at, code, sizeof code));
    do board.run_for(sim::us(1));
    while (core().reg(sim::InstructionCore::PRIMASK) & 1u);  // paused outside the image's own masked sections
    core().reset_counters();
    const sim::InstructionCore::Load before = core().load();
    EXPECT_EQ(before.cycles, 0u);
    EXPECT_EQ(before.longest_masked, 0u);
    const uint64_t instructions = core().instructions();
    constexpr uint32_t kLoops = 2000;  // longer than any stretch of the image's own
    EXPECT_TRUE(core().call(at | 1u, {0xE000ED04u, 1u << 26, kLoops})) << board.stop_reason();  // ICSR.PENDSTSET
    const sim::InstructionCore::Load l = core().load();
    // str to the SCS 1 + 3 wait cycles, the loop 3 a pass (the last bne not taken), cpsie 1
    const sim::Cycles stretch = 4 + 3 * kLoops - 1 + 1;
    EXPECT_EQ(l.longest_masked, stretch);
    EXPECT_EQ(l.longest_masked_pc, at + 2);
    EXPECT_EQ(l.worst_latency_vector, 15u);
    EXPECT_EQ(l.worst_latency, stretch - 4 + sim::InstructionCore::kEntryCycles + 1);
    EXPECT_GE(l.handler_cycles, 2 * sim::InstructionCore::kEntryCycles);
    EXPECT_GE(l.exceptions, 1u);
    EXPECT_GT(l.cycles, l.handler_cycles);
    EXPECT_EQ(l.instructions, core().instructions() - instructions);
}

// Exception entry, tail-chaining and return: SysTick and USB0 pended together
// under PRIMASK; at cpsie the first is entered, and at its return the second is
// entered without unstacking (6 cycles), each handler's first fetch from flash
// waiting a cycle; the last return takes 12 (and a wait) before the nop.
TEST_F(InstructionCoreDebug, TailChainedEntryTakesSixCycles) {
    core().set_cycle_model(sim::InstructionCore::CycleModel::CortexM4);
    board.run_for(sim::ms(300));  // the image's handlers are in place
    const uint32_t at = sim::InstructionCore::kSramBase + sim::InstructionCore::kSramSize - 64;
    // cpsid i; str r1,[r0]; str r3,[r2]; cpsie i; nop; bx lr
    const uint16_t code[] = {0xB672, 0x6001, 0x6013, 0xB662, 0xBF00, 0x4770};
    ASSERT_TRUE(core().write_memory(at, code, sizeof code));
    struct Event {
        unsigned vector;
        bool entry;
        sim::Cycles at;
    };
    std::vector<Event> events;
    core().on_exception = [&](unsigned v, bool entry) { events.push_back({v, entry, board.machine.now()}); };
    do board.run_for(sim::us(1));
    while (core().reg(sim::InstructionCore::PRIMASK) & 1u);
    events.clear();
    // ICSR.PENDSTSET; NVIC PEND1 bit 12: USB0 (IRQ 44)
    EXPECT_TRUE(core().call(at | 1u, {0xE000ED04u, 1u << 26, 0xE000E204u, 1u << 12})) << board.stop_reason();
    core().on_exception = nullptr;
    ASSERT_GE(events.size(), 4u);
    EXPECT_TRUE(events[0].entry && events[1].vector == events[0].vector && !events[1].entry);
    EXPECT_TRUE(events[2].entry && events[2].vector != events[0].vector);
    EXPECT_EQ(events[2].at - events[1].at, sim::InstructionCore::kTailChainCycles + 1);
    EXPECT_TRUE(!events[3].entry && events[3].vector == events[2].vector);
}

// Idle passes skipped whole change nothing: two boards, one that runs every
// pass, get the same commands and end with the same replies, the same clock,
// the same instruction count and the same counters, and are told the same
// main-loop passes; with boundaries at every instruction and at block starts,
// on both cycle models.
struct SkipCase {
    const char* name;
    bool precise;
    sim::InstructionCore::CycleModel model;
};

class InstructionCoreIdleSkip : public ::testing::TestWithParam<SkipCase> {};

TEST_P(InstructionCoreIdleSkip, SkippedPassesLeaveEverythingAsRunningThemWould) {
    struct Run {
        std::string out;
        uint64_t instructions = 0;
        sim::InstructionCore::Load load;
        std::map<sim::Cycles, uint64_t> passes;  // main-loop passes by length, as on_main_loop tells them
    };
    auto run = [](bool skip) {
        sim::Board board(test::on_test_core(test::on_instruction_core()));
        board.power_on();
        board.instruction_core->set_idle_skip(skip);
        board.instruction_core->set_precise(GetParam().precise);
        board.instruction_core->set_cycle_model(GetParam().model);
        Run r;
        for (int i = 0; i < 400 && !board.usb_host->enumerated(); ++i) board.run_for(sim::ms(1));
        board.instruction_core->reset_counters();
        sim::Cycles last = 0;
        board.instruction_core->on_main_loop = [&](uint64_t skipped, sim::Cycles each) {
            const sim::Cycles now = board.machine.now();
            if (last != 0) ++r.passes[now - skipped * each - last];
            if (skipped != 0) r.passes[each] += skipped;
            last = now;
        };
        for (const char* cmd : {"Who?.", "UART1.Status.", "CANBus.Status."}) {
            board.usb_host->write(test::framed(cmd));
            for (int i = 0; i < 30; ++i) {
                board.run_for(sim::ms(1));
                r.out += board.usb_host->read();
            }
        }
        r.instructions = board.instruction_core->instructions();
        r.load = board.instruction_core->load();
        EXPECT_FALSE(board.stopped()) << board.stop_reason();
        return r;
    };
    const Run skipped = run(true), every = run(false);
    EXPECT_GT(skipped.load.skipped_passes, 1000u);
    EXPECT_EQ(every.load.skipped_passes, 0u);
    EXPECT_NE(skipped.out.find(test::framed("I am Torvik QL.R.T.")), std::string::npos);
    EXPECT_EQ(skipped.out, every.out);
    EXPECT_EQ(skipped.instructions, every.instructions);
    EXPECT_EQ(skipped.load.cycles, every.load.cycles);
    EXPECT_EQ(skipped.load.handler_cycles, every.load.handler_cycles);
    EXPECT_EQ(skipped.load.worst_latency, every.load.worst_latency);
    EXPECT_EQ(skipped.load.longest_masked, every.load.longest_masked);
    EXPECT_EQ(skipped.load.exceptions, every.load.exceptions);
    EXPECT_EQ(skipped.passes, every.passes);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, InstructionCoreIdleSkip,
    ::testing::Values(SkipCase{"EveryInstruction", true, sim::InstructionCore::CycleModel::Simple},
                      SkipCase{"EveryInstructionM4", true, sim::InstructionCore::CycleModel::CortexM4},
                      SkipCase{"BlockStartsM4", false, sim::InstructionCore::CycleModel::CortexM4}),
    [](const auto& info) { return std::string(info.param.name); });

// Stores to an SRAM page that has taken many (and so the library's inline
// store path) still meet a write watchpoint set afterwards.
TEST_F(InstructionCoreDebug, WriteWatchpointOnAPageStoredToBeforeHalts) {
    board.run_for(sim::ms(100));
    const auto counter = core().symbol("SysTickCounter");
    ASSERT_TRUE(counter);
    const uint32_t before = core().read<uint32_t>(*counter);
    ASSERT_TRUE(core().add_watchpoint(*counter, 4, sim::InstructionCore::Watch::Write));
    for (int i = 0; i < 100 && core().stop_reason() != sim::InstructionCore::StopReason::Watchpoint; ++i)
        board.run_for(sim::ms(1));
    ASSERT_EQ(core().stop_reason(), sim::InstructionCore::StopReason::Watchpoint);
    EXPECT_EQ(core().watch_hit().addr, *counter);
    EXPECT_NE(core().read<uint32_t>(*counter), before);
    EXPECT_TRUE(core().remove_watchpoint(*counter, 4, sim::InstructionCore::Watch::Write));
    EXPECT_TRUE(board.run_for(sim::ms(5))) << board.stop_reason();
}

// The turns of a delay loop skipped up to an event end before it: an event
// due at any cycle of a turn (the head's subs, the bne, the boundary between
// them) runs at the same instruction and cycle as with every turn run.
TEST_F(InstructionCoreDebug, DelayTurnsSkippedUpToAnEventRunItWhereRunningThemWould) {
    const auto delay = core().symbol("SysCtlDelay");
    ASSERT_TRUE(delay);
    struct Seen {
        uint64_t instructions = 0;
        sim::Cycles at = 0;
        bool operator==(const Seen&) const = default;
    };
    auto event_in_delay = [&](bool skip, sim::Cycles after) {
        core().set_idle_skip(skip);
        const uint32_t mask = core().reg(sim::InstructionCore::PRIMASK);
        core().set_reg(sim::InstructionCore::PRIMASK, 1);  // the image's handlers stay out of the count
        Seen s;
        const uint64_t i0 = core().instructions();
        const sim::Cycles t0 = board.machine.now();
        board.machine.sched().at(t0 + after, [&] { s = {core().instructions() - i0, board.machine.now() - t0}; });
        EXPECT_TRUE(core().call(*delay | 1u, {400})) << board.stop_reason();
        core().set_reg(sim::InstructionCore::PRIMASK, mask);
        return s;
    };
    for (sim::Cycles after = 600; after < 612; ++after) {
        const Seen skipped = event_in_delay(true, after), every = event_in_delay(false, after);
        EXPECT_EQ(skipped, every) << "event " << after << " cycles in: instruction " << skipped.instructions << " at "
                                  << skipped.at << " against " << every.instructions << " at " << every.at;
        EXPECT_GE(every.at, after);
    }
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

class InstructionCoreFault : public InstructionCoreDebug, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(InstructionCoreFault, StopsTheBoardWithItsCause) {
    const FaultCase& c = GetParam();
    const uint32_t at = sim::InstructionCore::kSramBase + sim::InstructionCore::kSramSize -
                        64;  // above everything the image uses
    ASSERT_TRUE(core().write_memory(at, c.code.data(), c.code.size() * 2));
    EXPECT_FALSE(core().call(at | 1u, {0, c.address}));
    EXPECT_TRUE(board.stopped());
    EXPECT_NE(board.stop_reason().find(c.message), std::string::npos) << board.stop_reason();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, InstructionCoreFault,
    ::testing::Values(
        FaultCase{"UnmappedRead", {0x6808, 0x4770}, 0x30000000u, "bus fault: 32-bit read at address 0x30000000"},
        FaultCase{"HoleInThePeripheralSpace", {0x6808, 0x4770}, 0x40001000u, "unmapped address 0x40001000"},
        FaultCase{"PeripheralWithItsClockOff", {0x6808, 0x4770}, 0x4000E000u, "while its clock is off"},
        FaultCase{"WriteToFlash", {0x6008, 0x4770}, 0x00001000u, "write of read-only memory at address 0x00001000"},
        FaultCase{"UndefinedInstruction", {0xDE00, 0x4770}, 0, "undefined instruction"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
