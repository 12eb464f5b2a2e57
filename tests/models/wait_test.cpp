// When the virtual core skips ahead: only while the firmware waits (the same
// register read with the same value, mask changes, nothing written to a
// register or to its statics), never while it works; and machines that come
// and go with a firmware thread in the middle of a loop.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>

#include "hw/memmap.h"
#include "hw/port.h"
#include "hw/regs_core.h"
#include "sim/machine.h"

namespace {

// Statics of the pretend firmware, watched as the board watches the real ones.
alignas(8) uint64_t g_statics[4];
volatile uint32_t g_sink;

struct WaitCase {
    const char* label;
    std::function<void()> loop_body;
    bool skips;
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.label; }

class WaitDetection : public ::testing::TestWithParam<WaitCase> {};

TEST_P(WaitDetection, SkipsAheadOnlyWhileTheFirmwareWaits) {
    const WaitCase& c = GetParam();
    g_statics[0] = 0;
    sim::Machine m;
    m.watch_memory({{g_statics, g_statics + 4}});
    bool event_ran = false;
    m.sched().at(sim::ms(5), [&] { event_ran = true; });
    m.boot([&c] {
        // SysTick counting (no interrupt), so its current value keeps changing.
        HWREG(hw::core::STRELOAD) = 0xFFFFFF;
        HWREG(hw::core::STCTRL) = hw::core::STCTRL_ENABLE;
        for (;;) c.loop_body();
    });
    ASSERT_TRUE(m.run_until(sim::ms(10)));
    EXPECT_TRUE(event_ran);
    if (c.skips) EXPECT_GT(m.skips(), 0u);
    else EXPECT_EQ(m.skips(), 0u);
}

const WaitCase kWaitCases[] = {
    {"StatusReadThatNeverChanges", [] { g_sink = HWREG(NVIC_VTABLE); }, true},
    {"MaskTakenAndReleased", [] { hw::IrqLock hold; }, true},
    {"StatusReadAndMaskAlternating",
     [] {
         hw::IrqLock hold;
         g_sink = HWREG(NVIC_VTABLE);
     },
     true},
    {"RegisterWrittenBetweenReads",
     [] {
         g_sink = HWREG(NVIC_VTABLE);
         HWREG(NVIC_SYS_CTRL) = 0;
     },
     false},
    {"CounterReadThatKeepsChanging", [] { g_sink = HWREG(hw::core::STCURRENT); }, false},
    {"StaticsChangedWhileTheMaskComesAndGoes",
     [] {
         hw::IrqLock hold;
         ++g_statics[0];
     },
     false},
    {"StaticsChangedBetweenStatusReads",
     [] {
         g_sink = HWREG(NVIC_VTABLE);
         ++g_statics[2];
     },
     false},
};

INSTANTIATE_TEST_SUITE_P(Loops, WaitDetection, ::testing::ValuesIn(kWaitCases),
                         [](const auto& info) { return std::string(info.param.label); });

// A machine goes while its firmware thread sits in a loop, in a critical
// section, or stopped: the thread unwinds (its destructors run) and the next
// machine works.
TEST(MachineLifetime, MachinesComeAndGoWithTheirFirmwareThreads) {
    struct Releases {
        int* count;
        ~Releases() { ++*count; }
    };
    int released = 0;
    for (int round = 0; round < 20; ++round) {
        sim::Machine m;
        EXPECT_EQ(&sim::Machine::instance(), &m);
        m.boot([&released, round] {
            Releases r{&released};
            if (round % 4 == 3) hw::rom_update_usb(nullptr);  // stops the core for good
            for (;;) {
                hw::IrqLock hold;
                g_sink = HWREG(NVIC_VTABLE);
            }
        });
        const bool ran = m.run_for(sim::us(100 + round));
        EXPECT_EQ(ran, round % 4 != 3) << "round " << round;
    }
    EXPECT_EQ(released, 20) << "every firmware thread unwound";
    sim::Machine never_run;
    never_run.boot([] { ADD_FAILURE() << "a machine that never runs never enters the firmware"; });
}

}  // namespace
