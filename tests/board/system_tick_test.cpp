// The 1 ms tick and what the main loop does with it, in virtual time.
#include "SystemTickTimer.h"
#include "board_fixture.h"

namespace {

class Tick : public BoardTest {
protected:
    // Runs in small steps until the tick count has just changed.
    void next_tick() {
        const DBYTE before = FW(SysTickCounter);
        for (int i = 0; i < 200 && FW(SysTickCounter) == before; ++i) board.run_for(sim::us(10));
        ASSERT_NE(FW(SysTickCounter), before) << "no tick within 2 ms";
        // The step may end between the handler's store of the count and that of its flags.
        board.run_for(sim::us(2));
    }
    // Runs until the tick count has just become `count`.
    void run_to_count(DBYTE count) {
        const unsigned ahead = (count + 1000u - FW(SysTickCounter)) % 1000u;
        if (ahead > 2) board.run_for(sim::ms(ahead - 2));
        while (FW(SysTickCounter) != count) next_tick();
    }
    // Flag bits the main loop never clears: 1, 50, 100 and 250 ms.
    BYTE kept_bits() { return FW(_SysTickTimerFlag).b & 0x1D; }
    // Clears every flag bit between ticks. A pause can fall inside the main
    // loop's exclusive clear of one bit, whose store would put the old bits
    // back: cleared again once the loop is past it.
    void clear_flags() {
        FW_SET(_SysTickTimerFlag, byte{});
        board.run_for(sim::us(2));
        FW_SET(_SysTickTimerFlag, byte{});
    }
};

// Every millisecond of virtual time is one tick; the counter wraps at 1000.
TEST_F(Tick, CountsMilliseconds) {
    next_tick();
    board.run_for(sim::us(500));  // sample between ticks
    DBYTE last = FW(SysTickCounter);
    for (int ms = 0; ms < 2000; ++ms) {
        board.run_for(sim::ms(1));
        ASSERT_EQ(FW(SysTickCounter), (last + 1) % 1000) << "after " << ms + 1 << " ms";
        last = FW(SysTickCounter);
        ASSERT_EQ(FW(_SysTickTimerFlag).b & 0x80, 0);
    }
}

// The ticks at 250 and 750 set bits 0, 1, 2 and 4, not bit 3; 300 sets bit 3.
TEST_F(Tick, QuarterSecondTicksLeaveThe100msBitClear) {
    for (DBYTE at : {250, 750}) {
        run_to_count(at - 1);
        clear_flags();
        next_tick();
        ASSERT_EQ(FW(SysTickCounter), at);
        EXPECT_EQ(kept_bits(), 0x15) << "tick " << at;
    }
    run_to_count(799);
    clear_flags();
    next_tick();
    EXPECT_EQ(kept_bits(), 0x0D) << "tick 800";
}

// The status output PD6 changes level every 500 ms.
TEST_F(Tick, StatusPinTogglesEvery500ms) {
    board.pd6_edges.clear();
    run_ms(3000);
    const auto& edges = board.pd6_edges;
    ASSERT_GE(edges.size(), 5u);
    for (size_t i = 1; i < edges.size(); ++i) {
        EXPECT_NE(edges[i].level, edges[i - 1].level);
        const double gap = sim::to_ms(edges[i].at - edges[i - 1].at);
        EXPECT_NEAR(gap, 500.0, 0.5) << "edge " << i;
    }
}

}  // namespace
