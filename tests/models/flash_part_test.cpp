// The SPI NOR flash part, driven at its pins: chip-select cycles of bytes.
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "sim/machine.h"
#include "sim/spi_flash.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Drives one flash part through whole chip-select cycles; the command helpers below are built on
// the same select, exchange, deselect sequence. Time is virtual and moves on when a test advances
// the machine, so a command that has just been sent is still running until then. The machine is
// declared before the flash because the flash is constructed from it.
class FlashPartTest : public ::testing::Test {
protected:
    // One chip-select cycle: the bytes out, the bytes the part answered.
    Bytes cycle(std::initializer_list<uint8_t> out, unsigned extra_dummies = 0) {
        // Each answer is stored at the index of the byte that clocked it out, so the reply to a
        // command starts after its command and address bytes.
        Bytes in;
        flash.chip_select(false);
        for (uint8_t b : out) in.push_back(flash.exchange(b));
        for (unsigned i = 0; i < extra_dummies; ++i) in.push_back(flash.exchange(0));
        flash.chip_select(true);
        return in;
    }
    // Index 0 is what came back during the command byte itself; the status arrives with the second
    // byte.
    uint8_t status() { return cycle({0x05, 0x00})[1]; }
    void wren() { cycle({0x06}); }
    void unlock() {
        wren();
        cycle({0x98});
    }
    // 30 ms covers the slowest operation used here, the 25 ms sector erase, as well as the 1 ms
    // program.
    void wait_ready() { m.advance_idle(sim::ms(30)); }
    void erase(uint32_t a) {
        wren();
        cycle({0x20, uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)});
    }
    // Sends its own write enable first, so one call counts as two commands. It returns with the
    // program still running; call wait_ready() before checking the array or sending the next
    // command.
    void program(uint32_t a, const Bytes& data) {
        wren();
        flash.chip_select(false);
        for (uint8_t b : {uint8_t(0x02), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)}) flash.exchange(b);
        for (uint8_t b : data) flash.exchange(b);
        flash.chip_select(true);
    }
    Bytes read(uint32_t a, unsigned n) {
        Bytes in = cycle({0x03, uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)}, n);
        // Drops the four answers clocked out during the command and the three address bytes.
        return Bytes(in.begin() + 4, in.end());
    }

    sim::Machine m;
    sim::SpiFlash flash{m};
};

TEST_F(FlashPartTest, StartsErasedAndProtectedUntilTheGlobalUnlock) {
    EXPECT_EQ(flash.at(0), 0xFF);
    EXPECT_EQ(flash.at(sim::SpiFlash::kSize - 1), 0xFF);
    EXPECT_TRUE(flash.is_protected());
    // The leading 0xFF belongs to the command byte; the three identification bytes follow it.
    EXPECT_EQ(cycle({0x9F}, 3), (Bytes{0xFF, 0xBF, 0x26, 0x43}));

    program(0x100, {0x00});
    EXPECT_EQ(flash.at(0x100), 0xFF) << "protected: nothing programmed";
    EXPECT_EQ(flash.stats().protected_array, 1u);
    EXPECT_FALSE(flash.write_enabled()) << "the refused command still clears the latch";

    // The refused program has already cleared the latch, so this unlock arrives without one and is
    // counted as such.
    cycle({0x98});
    EXPECT_TRUE(flash.is_protected()) << "the unlock needs the write-enable latch";
    EXPECT_EQ(flash.stats().no_write_enable, 1u);

    unlock();
    EXPECT_FALSE(flash.is_protected());
    EXPECT_FALSE(flash.write_enabled());
    program(0x100, {0x12});
    wait_ready();
    EXPECT_EQ(flash.at(0x100), 0x12);

    flash.power_cycle();
    EXPECT_TRUE(flash.is_protected());
    EXPECT_EQ(flash.at(0x100), 0x12) << "contents survive the power cycle";
}

TEST_F(FlashPartTest, WriteEnableLatchGatesProgramAndEraseAndClearsAfterThem) {
    unlock();
    EXPECT_EQ(status(), 0x00);
    wren();
    EXPECT_EQ(status(), sim::SpiFlash::kStatusWel);
    cycle({0x04});
    EXPECT_EQ(status(), 0x00) << "write disable";

    // Sent through cycle() because program() would set the latch first. Together with the bare
    // erase below it gives the two no_write_enable refusals.
    cycle({0x02, 0x00, 0x01, 0x00, 0x00});
    EXPECT_EQ(flash.at(0x100), 0xFF) << "program without write enable";
    cycle({0x20, 0x00, 0x00, 0x00});
    EXPECT_EQ(flash.stats().no_write_enable, 2u);
    EXPECT_TRUE(flash.erase_log().empty());

    program(0x100, {0x00});
    EXPECT_EQ(status(), sim::SpiFlash::kStatusBusy | sim::SpiFlash::kStatusWel) << "latch set while the program runs";
    wait_ready();
    EXPECT_EQ(status(), 0x00) << "latch cleared when it is done";
    EXPECT_EQ(flash.at(0x100), 0x00);
}

TEST_F(FlashPartTest, BusyForTheEraseTimeAndStatusRepeatsWhileSelected) {
    unlock();
    erase(0x3000);
    const sim::Cycles start = m.now();
    // One chip-select cycle: read status, then keep clocking dummies.
    flash.chip_select(false);
    flash.exchange(0x05);
    sim::Cycles ready_at = 0;
    // At most 400 steps of 100 us, or 40 ms, so a part that never becomes ready ends the loop
    // instead of hanging it. Ready is noticed up to one step late, which the 200 us upper margin
    // below allows for.
    for (int i = 0; i < 400 && !ready_at; ++i) {
        const uint8_t s = flash.exchange(0x00);
        if (!(s & 0x80)) ready_at = m.now();
        else EXPECT_EQ(s, sim::SpiFlash::kStatusBusy | sim::SpiFlash::kStatusWel);
        m.advance_idle(sim::us(100));
    }
    flash.chip_select(true);
    ASSERT_NE(ready_at, 0u) << "never ready";
    EXPECT_GE(ready_at - start, sim::ms(25));
    EXPECT_LT(ready_at - start, sim::ms(25) + sim::us(200));

    program(0x3000, {0x00});
    const sim::Cycles p = m.now();
    while (status() & 0x80) m.advance_idle(sim::us(10));
    EXPECT_GE(m.now() - p, sim::ms(1));
    EXPECT_LT(m.now() - p, sim::ms(1) + sim::us(20));
}

TEST_F(FlashPartTest, CommandsOtherThanStatusAreIgnoredWhileBusy) {
    unlock();
    // fill() sets the array contents directly, without a program command, which gives the erase
    // something visible to clear.
    flash.fill(0x5000, {0x11, 0x22});
    erase(0x5000);
    EXPECT_EQ(read(0x5000, 2), (Bytes{0xFF, 0xFF})) << "a read while busy gets nothing";
    program(0x5000, {0x00});
    erase(0x6000);
    // The read is one command, while program() and erase() send two each, so 1 + 2 + 2 = 5.
    EXPECT_EQ(flash.stats().ignored_busy, 5u) << "read, 2 x write enable, program, erase";
    wait_ready();
    EXPECT_EQ(flash.at(0x5000), 0xFF);
    EXPECT_EQ(flash.erase_count(0x6000), 0u);
    // Counts are kept per sector: 0x5FFF is the last byte of the sector at 0x5000, so the one
    // accepted erase shows up here.
    EXPECT_EQ(flash.erase_count(0x5FFF), 1u);
}

TEST_F(FlashPartTest, ReadStreamsFromAnyAddressAndWrapsAtTheEndOfTheArray) {
    flash.fill(0x001234, {1, 2, 3});
    flash.fill(sim::SpiFlash::kSize - 2, {0xA1, 0xA2});
    flash.fill(0, {0xB0});
    EXPECT_EQ(read(0x001234, 3), (Bytes{1, 2, 3}));
    EXPECT_EQ(read(0x001235, 1), (Bytes{2}));
    // The third byte comes from address 0, because the read address wraps after the last byte of
    // the array.
    EXPECT_EQ(read(sim::SpiFlash::kSize - 2, 3), (Bytes{0xA1, 0xA2, 0xB0}));
    // 8 MiB needs 23 address bits, 0 to 22, so 0x801234 selects the same byte as 0x001234.
    EXPECT_EQ(read(0x800000 | 0x001234, 1), (Bytes{1})) << "address bit 23 is beyond the 8 MiB array";
    EXPECT_EQ(cycle({0x03, 0x00, 0x12, 0x34})[3], 0xFF) << "nothing is driven during the address";
}

TEST_F(FlashPartTest, ProgrammingOnlyClearsBits) {
    unlock();
    flash.fill(0x200, {0xF0, 0xFF, 0x00});
    program(0x200, {0x3C, 0x3C, 0xFF});
    wait_ready();
    // The result is old AND new: 0xF0 & 0x3C = 0x30, 0xFF & 0x3C = 0x3C, and 0x00 & 0xFF stays
    // 0x00 because a program can't set bits.
    EXPECT_EQ(flash.bytes(0x200, 3), (Bytes{0x30, 0x3C, 0x00}));
    EXPECT_EQ(flash.program_count(0x201), 1u);
    EXPECT_EQ(flash.program_count(0x203), 0u);
}

TEST_F(FlashPartTest, ProgramPastThePageEndWrapsToThePageStart) {
    unlock();
    // The page runs from 0x100 to 0x1FF, so 1 and 2 fill its last two bytes and 3 and 4 continue
    // at 0x100 and 0x101.
    program(0x1FE, {1, 2, 3, 4});
    wait_ready();
    EXPECT_EQ(flash.bytes(0x1FE, 2), (Bytes{1, 2}));
    EXPECT_EQ(flash.bytes(0x100, 2), (Bytes{3, 4}));
    EXPECT_EQ(flash.at(0x200), 0xFF) << "the next page is untouched";
    EXPECT_EQ(flash.program_count(0x101), 1u);
    EXPECT_EQ(flash.program_count(0x102), 0u);

    // More than a page: the last 256 bytes sent are the ones programmed.
    Bytes big(260);
    // Bytes 0 to 255 have bit 7 set and the four surplus bytes count up from 0x10, so the value
    // found shows which pass wrote it. Byte 4 is 0x84 and survives; byte 254 is 0xFE and lands at
    // 0x3FE.
    for (unsigned i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i < 256 ? 0x80 | (i & 0x7F) : 0x10 + i - 256);
    program(0x300, big);
    wait_ready();
    EXPECT_EQ(flash.bytes(0x300, 5), (Bytes{0x10, 0x11, 0x12, 0x13, 0x84})) << "bytes 256..259 replace 0..3";
    EXPECT_EQ(flash.at(0x3FE), 0xFE);
    ASSERT_EQ(flash.program_log().size(), 2u);
    // The log keeps the number of bytes sent, not the 256 that fit in the page. Entry 0 is the
    // four-byte program above.
    EXPECT_EQ(flash.program_log()[1].length, 260u);
}

TEST_F(FlashPartTest, SectorEraseClearsExactlyTheSectorHoldingTheAddress) {
    unlock();
    // Each pair of zero bytes straddles a sector boundary, so one byte lies inside the sector at
    // 0x1000 and its neighbour just outside.
    flash.fill(0x0FFF, {0x00, 0x00});
    flash.fill(0x1FFF, {0x00, 0x00});
    // An address in mid-sector: 0x1ABC selects 0x1000 to 0x1FFF.
    erase(0x1ABC);
    wait_ready();
    EXPECT_EQ(flash.at(0x0FFF), 0x00);
    EXPECT_EQ(flash.at(0x1000), 0xFF);
    EXPECT_EQ(flash.at(0x1FFF), 0xFF);
    EXPECT_EQ(flash.at(0x2000), 0x00);
    ASSERT_EQ(flash.erase_log().size(), 1u);
    EXPECT_EQ(flash.erase_log()[0].sector, 0x1000u);
}

TEST_F(FlashPartTest, WriteCommandsRunOnlyWhenChipSelectRisesAfterTheirLastByte) {
    unlock();
    flash.fill(0x7000, {0x00});
    struct Case {
        std::initializer_list<uint8_t> bytes;
        const char* what;
    } cases[] = {
        {{0x20, 0x00, 0x70}, "erase with two address bytes"},
        {{0x20, 0x00, 0x70, 0x00, 0x00}, "erase with a byte too many"},
        {{0x02, 0x00, 0x70, 0x00}, "program with no data"},
    };
    for (const Case& c : cases) {
        wren();
        cycle(c.bytes);
        // The byte was preset to 0x00, so an erase that ran by mistake would show as 0xFF.
        EXPECT_EQ(flash.at(0x7000), 0x00) << c.what;
        EXPECT_FALSE(flash.busy()) << c.what;
    }
    // Clears the latch, whatever the refused commands left in it, so that the next check depends
    // on the malformed write enable alone.
    cycle({0x04});
    cycle({0x06, 0x00});
    EXPECT_FALSE(flash.write_enabled()) << "write enable followed by a byte";
    cycle({0xAB});
    // The three cases above plus the overlong write enable; the unrecognised opcode is counted
    // separately.
    EXPECT_EQ(flash.stats().bad_length, 4u);
    EXPECT_EQ(flash.stats().unknown, 1u);
}

TEST_F(FlashPartTest, DeselectedOrGarbledFramesDoNothing) {
    unlock();
    EXPECT_EQ(flash.exchange(0x06), 0xFF) << "not selected: the output floats";
    EXPECT_FALSE(flash.write_enabled());
    flash.chip_select(false);
    flash.exchange(0x06);
    // Arrives after a complete write-enable byte but before chip select rises, so it must cancel a
    // command that would otherwise run.
    flash.garbled_frame();
    flash.chip_select(true);
    EXPECT_FALSE(flash.write_enabled());
    EXPECT_EQ(flash.stats().garbled, 1u);
}

// A power cycle in the middle of everything (unlocked, latch set, an erase
// running, a program command half sent) leaves the part as it powers up.
TEST_F(FlashPartTest, PowerCycleReturnsThePartToItsPowerUpState) {
    unlock();
    erase(0x2000);
    ASSERT_TRUE(flash.busy());
    wait_ready();
    wren();
    flash.chip_select(false);
    // A complete one-byte program of 0x5A to 0x100, held back only because chip select is still
    // low.
    for (uint8_t b : {0x02, 0x00, 0x01, 0x00, 0x5A}) flash.exchange(b);
    flash.power_cycle();
    const sim::SpiFlash fresh{m};
    EXPECT_TRUE(flash.state() == fresh.state());
    // This rising edge would start the program if the power cycle had kept the half-finished
    // command.
    flash.chip_select(true);
    EXPECT_EQ(flash.program_log().size(), 0u) << "the command cut off by the power cycle does not run";
    EXPECT_EQ(flash.at(0x100), 0xFF);
}

}  // namespace
