// The tick handler's flags, one tick at a time.
#include <gtest/gtest.h>

#include <iterator>
#include <vector>

#include "SystemTickTimer.h"

namespace {

// Each flag bit is raised once per period; over two seconds from zero, the
// ticks that raise a bit are exactly its multiples.
TEST(SysTickHandler, EachFlagRisesOncePerItsPeriod) {
    const struct {
        BYTE bit;
        unsigned period_ms;
    } flags[] = {{0x01, 1}, {0x02, 10}, {0x04, 50}, {0x08, 100}, {0x10, 250}, {0x20, 500}, {0x40, 1000}};
    std::vector<unsigned> raised[std::size(flags)];
    SysTickCounter = 0;
    for (unsigned tick = 1; tick <= 2000; ++tick) {
        _SysTickTimerFlag.b = 0;
        SysTick_Handler();
        for (size_t f = 0; f < std::size(flags); ++f)
            if (_SysTickTimerFlag.b & flags[f].bit) raised[f].push_back(tick);
        ASSERT_EQ(_SysTickTimerFlag.b & 0x80, 0) << "bit 7 is never raised, tick " << tick;
    }
    for (size_t f = 0; f < std::size(flags); ++f) {
        std::vector<unsigned> want;
        for (unsigned t = flags[f].period_ms; t <= 2000; t += flags[f].period_ms) want.push_back(t);
        EXPECT_EQ(raised[f], want) << "the " << flags[f].period_ms << " ms flag";
    }
    EXPECT_EQ(SysTickCounter, 0);
}

TEST(SysTickHandler, SpotValues) {
    struct Case {
        DBYTE before;
        BYTE bits;
    };
    // 250 and 750 leave bit 3 (100 ms) clear; 1000 wraps the counter to 0.
    const Case cases[] = {{249, 0x17}, {749, 0x17}, {99, 0x0F}, {899, 0x0F}, {499, 0x3F},
                          {999, 0x7F}, {49, 0x07},  {9, 0x03},  {0, 0x01},   {998, 0x01}};
    for (const Case& c : cases) {
        SysTickCounter = c.before;
        _SysTickTimerFlag.b = 0;
        SysTick_Handler();
        EXPECT_EQ(_SysTickTimerFlag.b, c.bits) << "after " << c.before;
        EXPECT_EQ(SysTickCounter, (c.before + 1) % 1000);
    }
}

// Bits accumulate: after one second from zero, bits 0-6 are set and bit 7 never is.
TEST(SysTickHandler, OneSecondSetsBitsZeroToSix) {
    SysTickCounter = 0;
    _SysTickTimerFlag.b = 0;
    for (int i = 0; i < 999; ++i) SysTick_Handler();
    EXPECT_EQ(_SysTickTimerFlag.b, 0x3F);
    SysTick_Handler();
    EXPECT_EQ(_SysTickTimerFlag.b, 0x7F);
    EXPECT_EQ(SysTickCounter, 0);
}

TEST(SysTickFlags, TakeClearsOnlyItsBit) {
    _SysTickTimerFlag.b = 0x7F;
    EXPECT_TRUE(SysTick_Flag_Take(SysTick_Flag_500ms));
    EXPECT_EQ(_SysTickTimerFlag.b, 0x5F);
    EXPECT_FALSE(SysTick_Flag_Take(SysTick_Flag_500ms));
    EXPECT_EQ(_SysTickTimerFlag.b, 0x5F);
}

}  // namespace
