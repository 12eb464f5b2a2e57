// The tick handler's flag table, one tick at a time.
#include <gtest/gtest.h>

#include "SystemTickTimer.h"

namespace {

// Bits a tick sets, by the count it brings the counter to.
BYTE expected_bits(unsigned count) {
    if (count == 1000) return 0x7F;
    if (count % 500 == 0) return 0x3F;
    if (count % 250 == 0) return 0x17;
    if (count % 100 == 0) return 0x0F;
    if (count % 50 == 0) return 0x07;
    if (count % 10 == 0) return 0x03;
    return 0x01;
}

TEST(SysTickHandler, FlagTableOverTwoSeconds) {
    SysTickCounter = 0;
    for (unsigned tick = 1; tick <= 2000; ++tick) {
        const unsigned count = (tick - 1) % 1000 + 1;
        _SysTickTimerFlag.b = 0;
        SysTick_Handler();
        ASSERT_EQ(_SysTickTimerFlag.b, expected_bits(count)) << "tick " << tick;
        ASSERT_EQ(SysTickCounter, count % 1000) << "tick " << tick;
    }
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
