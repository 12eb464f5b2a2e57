// Driver behaviour that no host command reaches, run on the firmware thread
// of a virtual board: start-up of SSI0 and the flash only, then one driver
// call at a time handed over from the test.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "SSI0.h"
#include "System.h"
#include "driverlib/sysctl.h"
#include "sim/board.h"
#include "sim/gpio.h"
#include "sim/spi_flash.h"
#include "sim/ssi.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Handed over only while the firmware is paused.
std::function<void()> g_job;
// The harness raises g_started once its start-up is through; g_job_done is cleared before each
// hand-over and raised when that job has returned.
bool g_started = false, g_job_done = false;

// Boots in place of the firmware's own main and never returns. The busy poll after the unlock lets
// the part finish that write before the first job sends a command.
void driver_harness() {
    SysCtlClockSet(SYSCTL_SYSDIV_2_5 | SYSCTL_USE_PLL | SYSCTL_OSC_MAIN | SYSCTL_XTAL_16MHZ);
    SystemControlClock = SysCtlClockGet();
    SSI0_Initialize();
    SPIFlash_Global_Block_Protection_Unlock();
    SPIFlash_Read_Busy();
    g_started = true;
    for (;;) {
        if (g_job) {
            g_job();
            // The job is cleared before the flag goes up, so a new job posted on seeing the flag
            // cannot be wiped out here.
            g_job = nullptr;
            g_job_done = true;
        }
        SysCtlDelay(100);
    }
}

class FlashDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A test of its own in one process with the others: nothing of the last board's run counts.
        g_job = nullptr;
        g_started = g_job_done = false;
        board.machine.boot(driver_harness);
        for (int i = 0; i < 100 && !g_started; ++i) board.run_for(sim::ms(1));
        ASSERT_TRUE(g_started);
        ASSERT_FALSE(flash().is_protected());
    }
    // Runs f on the firmware thread; returns the virtual time it took.
    sim::Cycles on_firmware(std::function<void()> f) {
        sim::Cycles took = 0;
        g_job_done = false;
        g_job = [&] {
            const sim::Cycles t0 = board.machine.now();
            f();
            took = board.machine.now() - t0;
        };
        for (int i = 0; i < 5000 && !g_job_done && !board.stopped(); ++i) board.run_for(sim::ms(1));
        EXPECT_TRUE(g_job_done) << "the driver call did not return";
        EXPECT_FALSE(board.stopped()) << board.stop_reason();
        return took;
    }
    sim::SpiFlash& flash() { return *board.flash; }
    sim::Ssi& ssi() { return *board.chip.ssi[0]; }

    sim::Board board;
};

TEST_F(FlashDriverTest, ReadStoresExactlyTheCountAndNothingAround) {
    Bytes pattern(256);
    for (unsigned i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(0x80 ^ i);
    flash().fill(0x002345, pattern);
    struct Case {
        uint32_t addr, count;
    } cases[] = {{0x002345, 1}, {0x002345, 2},   {0x002346, 3},
                 {0x002345, 9}, {0x002345, 255}, {0xAB002345, 4}};  // bits 31-24 are not sent
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        Bytes buf(c.count + 2, 0xCC);
        on_firmware([&] { SPIFlash_Read_NByte(buf.data() + 1, c.addr, c.count); });
        EXPECT_EQ(buf.front(), 0xCC);
        EXPECT_EQ(buf.back(), 0xCC);
        EXPECT_EQ(Bytes(buf.begin() + 1, buf.end() - 1), flash().bytes(c.addr & 0xFFFFFF, c.count));
        EXPECT_EQ(ssi().overruns(), 0u) << "the dummy kept ahead never overfills the receive FIFO";
        EXPECT_FALSE(flash().selected());
    }
}

// An unchanged frame count means that not even the command and address went out.
TEST_F(FlashDriverTest, ReadOfZeroBytesSendsNothingAndTouchesNoBuffer) {
    const uint64_t frames = ssi().frames();
    uint8_t buf[4] = {0xCC, 0xCC, 0xCC, 0xCC};
    on_firmware([&] { SPIFlash_Read_NByte(buf, 0x000100, 0); });
    EXPECT_EQ(ssi().frames(), frames);
    EXPECT_EQ(Bytes(buf, buf + 4), Bytes(4, 0xCC));
}

// 0x10003 keeps its low 16 bits, 3, so the fourth byte stays erased at 0xFF.
TEST_F(FlashDriverTest, ProgramCountIsTakenAs16Bits) {
    uint8_t data[4] = {0x01, 0x02, 0x03, 0x04};
    on_firmware([&] { SPIFlash_Program_Page(data, 0x001400, 0x10003); });
    ASSERT_EQ(flash().program_log().size(), 1u);
    EXPECT_EQ(flash().program_log()[0].length, 3u);
    EXPECT_EQ(flash().bytes(0x001400, 4), (Bytes{0x01, 0x02, 0x03, 0xFF}));

    // None at all: the erase-ahead still happens, the part programs nothing.
    on_firmware([&] { SPIFlash_Program_Page(data, 0x003000, 0); });
    // The call for 0x003000 erases the following sector, 0x004000. The earlier one at 0x001400
    // erased nothing, so this is the only entry.
    ASSERT_EQ(flash().erase_log().size(), 1u);
    EXPECT_EQ(flash().erase_log()[0].sector, 0x004000u);
    EXPECT_EQ(flash().program_log().size(), 1u);
    EXPECT_EQ(flash().stats().bad_length, 1u) << "a program command without data";
}

TEST_F(FlashDriverTest, EraseReturnsAtOnceAndTheBusyPollWaitsForTheDevice) {
    const sim::Cycles erase_took = on_firmware([] { SPIFlash_Erase_Sector(0x005000); });
    EXPECT_TRUE(flash().busy()) << "the erase was started, not awaited";
    EXPECT_LT(erase_took, sim::ms(1));
    const sim::Cycles poll_took = on_firmware([] { SPIFlash_Read_Busy(); });
    EXPECT_FALSE(flash().busy());
    // The lower bound leaves room for the part of the erase that passes between the two jobs, as
    // the board advances in 1 ms steps.
    EXPECT_GT(poll_took, sim::ms(20));
    EXPECT_LT(poll_took, sim::ms(25) + sim::us(300)) << "returns within one pause of the device getting ready";
    EXPECT_EQ(flash().stats().ignored_busy, 0u);
}

TEST_F(FlashDriverTest, BusyPollGivesUpOnADeviceThatNeverGetsReady) {
    ssi().peer = {};  // the receive line floats high: status 0xFF, busy for ever
    const uint64_t frames = ssi().frames();
    const sim::Cycles took = on_firmware([] { SPIFlash_Read_Busy(); });
    EXPECT_EQ(ssi().frames() - frames, 2u * 5000) << "5000 status reads of two bytes";
    EXPECT_GT(took, sim::ms(500));
    EXPECT_LT(took, sim::ms(700));
    EXPECT_TRUE(board.chip.port('A').level(3)) << "deselected after giving up";
}

}  // namespace
