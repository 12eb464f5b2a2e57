// The instruction core's load counters: the longest stretch with PRIMASK set
// and the worst wait of an exception from pending to its entry.
#include "board_fixture.h"
#include "sim/instruction_core.h"

namespace {

// SysTick pended while interrupts are masked waits for the unmask: both
// counters see the masked stretch, the latency ending with SysTick's entry.
TEST(ChipLoadCounters, MaskedStretchAndTheLatencyItCauses) {
    sim::Board board(test::on_instruction_core());
    board.power_on();
    ASSERT_TRUE(board.instruction_core);
    board.run_for(sim::ms(300));  // the image's SysTick handler is in place
    ASSERT_FALSE(board.stopped()) << board.stop_reason();
    sim::InstructionCore& core = *board.instruction_core;
    // Paused outside the image's own masked sections (the call runs with the paused PRIMASK).
    for (int i = 0; i < 1000 && core.reg(sim::InstructionCore::PRIMASK) != 0; ++i) board.run_for(sim::us(1));
    ASSERT_EQ(core.reg(sim::InstructionCore::PRIMASK), 0u);
    constexpr unsigned kNops = 1500;  // longer than any stretch of the idle image
    // cpsid i; str r1,[r0]; nop x kNops; cpsie i; movs r0,#3; bx lr
    std::vector<uint16_t> code = {0xB672, 0x6001};
    code.insert(code.end(), kNops, 0xBF00);
    code.insert(code.end(), {0xB662, 0x2003, 0x4770});
    const uint32_t at = sim::InstructionCore::kSramBase + sim::InstructionCore::kSramSize -
                        4096;  // above everything the image uses
    ASSERT_TRUE(core.write_memory(at, code.data(), code.size() * 2));
    core.reset_counters();
    EXPECT_EQ(core.load().worst_latency, 0u);
    EXPECT_EQ(core.call(at | 1u, {0xE000ED04u, 1u << 26}), 3u) << board.stop_reason();  // ICSR.PENDSTSET
    const sim::InstructionCore::Load l = core.load();
    EXPECT_GE(l.longest_masked, kNops + 1);
    EXPECT_LT(l.longest_masked, kNops + 40);
    EXPECT_EQ(l.longest_masked_pc, at + 2) << l.longest_masked;
    EXPECT_EQ(l.worst_latency_vector, 15u);
    EXPECT_GE(l.worst_latency, kNops);
    EXPECT_LE(l.worst_latency, l.longest_masked + 40);
    core.reset_counters();
    EXPECT_EQ(core.load().longest_masked, 0u);
}

}  // namespace
