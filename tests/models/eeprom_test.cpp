// The EEPROM model and the driver library's EEPROM operations: geometry and
// reset state, word moves across block ends and the end of the array, the busy
// time of a program (longer when bits must go back to 1), writes while busy,
// the interrupted-write recovery of the initialisation, mass erase, and the
// image file behind the array.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "driverlib/eeprom.h"
#include "driverlib/sysctl.h"
#include "hw/memmap.h"
#include "hw/port.h"
#include "hw/regs_eeprom.h"
#include "sim/chip.h"
#include "sim/eeprom.h"
#include "sim/image_file.h"

namespace {

using namespace hw::eeprom;

class EepromTest : public ::testing::Test {
protected:
    void SetUp() override {
        SysCtlClockSet(SYSCTL_SYSDIV_2_5 | SYSCTL_USE_PLL | SYSCTL_OSC_MAIN | SYSCTL_XTAL_16MHZ);
        SysCtlPeripheralEnable(SYSCTL_PERIPH_EEPROM0);
    }
    uint32_t reg(uint32_t off) { return HWREG(EEPROM_BASE + off); }
    void set(uint32_t off, uint32_t v) { HWREG(EEPROM_BASE + off) = v; }
    // Polls EEDONE until WORKING clears; returns the virtual time it took.
    sim::Cycles time_to_idle() {
        const sim::Cycles t0 = m.now();
        while (reg(EEDONE) & EEDONE_WORKING) m.advance_idle(sim::us(1));
        return m.now() - t0;
    }
    // Every word of the array, for "nothing else changed" checks.
    std::vector<uint32_t> snapshot() const {
        std::vector<uint32_t> v(WORDS);
        for (unsigned i = 0; i < WORDS; ++i) v[i] = ee.word(i);
        return v;
    }

    sim::Machine m;
    sim::Chip chip{m};
    sim::Eeprom& ee = *chip.eeprom;
};

TEST_F(EepromTest, ResetStateAndGeometry) {
    EXPECT_EQ(EEPROMInit(), EEPROM_INIT_OK);
    EXPECT_EQ(EEPROMSizeGet(), 2048u);
    EXPECT_EQ(EEPROMBlockCountGet(), 32u);
    EXPECT_EQ(reg(EESIZE), 0x00200200u);
    EXPECT_EQ(reg(EEDONE), 0u);
    EXPECT_EQ(reg(EESUPP), 0u);
    EXPECT_EQ(reg(EEPROT), EEPROT_PROT_RW);
    EXPECT_EQ(reg(EEUNLOCK), EEUNLOCK_UNLOCKED) << "no password set";
    EXPECT_EQ(reg(EEINT), 0u);
    EXPECT_EQ(reg(EEHIDE), 0u);
    std::array<uint32_t, 4> w{};
    EEPROMRead(w.data(), 2044, 4);
    EXPECT_EQ(w[0], ERASED_WORD) << "an erased word reads all ones";
}

TEST_F(EepromTest, ModuleIsBusyAfterResetAndInitWaitsForIt) {
    // Out of reset the module scans its array before it takes accesses.
    ee.reset();
    EXPECT_TRUE(reg(EEDONE) & EEDONE_WORKING);
    EXPECT_EQ(EEPROMInit(), EEPROM_INIT_OK);
    EXPECT_FALSE(ee.busy());
    EXPECT_EQ(ee.module_resets(), 2u) << "the documented start-up resets the module once more";
}

TEST_F(EepromTest, WordsCrossBlockEndsInBothDirections) {
    ASSERT_EQ(EEPROMInit(), EEPROM_INIT_OK);
    // Words 13..20 span the end of block 0 and the start of block 1: the
    // offset wraps inside a block, so the driver must select block 1 itself.
    std::array<uint32_t, 8> out{}, in{};
    for (unsigned i = 0; i < out.size(); ++i) out[i] = 0x11110000u + i;
    EXPECT_EQ(EEPROMProgram(out.data(), 13 * 4, out.size() * 4), 0u);
    for (unsigned i = 0; i < out.size(); ++i) EXPECT_EQ(ee.word(13 + i), out[i]) << "word " << 13 + i;
    EXPECT_EQ(ee.word(12), ERASED_WORD);
    EXPECT_EQ(ee.word(21), ERASED_WORD);
    EXPECT_EQ(ee.word(0), ERASED_WORD) << "no wrap back to the block start";
    EEPROMRead(in.data(), 13 * 4, in.size() * 4);
    EXPECT_EQ(in, out);
}

TEST_F(EepromTest, RefusedRangesTouchNothingOutsideTheArray) {
    ASSERT_EQ(EEPROMInit(), EEPROM_INIT_OK);
    for (unsigned i = 0; i < WORDS; ++i) ee.set_word(i, 0xA5000000u | i);
    struct Case {
        const char* what;
        uint32_t address, count;
        uint32_t rc;        // of the program
        unsigned first, n;  // words that the program changes
    } cases[] = {
        {"aligned, one word", 8, 4, 0, 2, 1},
        {"count not a multiple of 4", 8, 6, EEPROM_RC_RANGE, 2, 1},
        {"count below one word", 8, 3, EEPROM_RC_RANGE, 0, 0},
        {"unaligned address", 9, 4, EEPROM_RC_RANGE, 0, 0},
        {"last word", 2044, 4, 0, 511, 1},
        {"runs past the end", 2040, 16, EEPROM_RC_RANGE, 510, 2},
        {"starts at the end", 2048, 4, EEPROM_RC_RANGE, 0, 0},
        {"far past the end", 0xFFFFFFFCu, 8, EEPROM_RC_RANGE, 0, 0},
        {"zero count", 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::array<uint32_t, 6> data{};
        data.fill(0x00000042u);
        const std::vector<uint32_t> before = snapshot();
        EXPECT_EQ(EEPROMProgram(data.data(), c.address, c.count), c.rc);
        const std::vector<uint32_t> after = snapshot();
        for (unsigned i = 0; i < WORDS; ++i) {
            const bool written = i >= c.first && i < c.first + c.n;
            EXPECT_EQ(after[i], written ? 0x42u : before[i]) << "word " << i;
        }
        // A read of the same range fills only the words inside the array and
        // leaves the rest of the buffer alone.
        std::array<uint32_t, 6> back{};
        back.fill(0xDEADBEEFu);
        EEPROMRead(back.data(), c.address, c.count);
        for (unsigned k = 0; k < back.size(); ++k)
            EXPECT_EQ(back[k], k < c.n ? 0x42u : 0xDEADBEEFu) << "buffer word " << k;
        for (unsigned i = 0; i < WORDS; ++i) ee.set_word(i, 0xA5000000u | i);
    }
}

TEST_F(EepromTest, ProgramTimeDependsOnWhetherBitsGoBackToOne) {
    ASSERT_EQ(EEPROMInit(), EEPROM_INIT_OK);
    // Clearing bits of an erased word programs in place.
    set(EEBLOCK, 3);
    set(EEOFFSET, 5);
    set(EERDWR, 0x0F0F0F0Fu);
    const sim::Cycles in_place = time_to_idle();
    EXPECT_GE(in_place, sim::Eeprom::kProgramTime - sim::us(2));
    EXPECT_LE(in_place, sim::Eeprom::kProgramTime + sim::us(2));
    EXPECT_EQ(ee.word(3 * 16 + 5), 0x0F0F0F0Fu);

    // Setting a bit back to 1 needs the copy buffer erased and the block copied:
    // WKERASE first, then WKCOPY, then idle.
    set(EERDWR, 0xFF0F0F0Fu);
    EXPECT_EQ(reg(EEDONE) & (EEDONE_WORKING | EEDONE_WKERASE | EEDONE_WKCOPY), EEDONE_WORKING | EEDONE_WKERASE);
    m.advance_idle(sim::Eeprom::kEraseTime + sim::us(10));
    EXPECT_EQ(reg(EEDONE) & (EEDONE_WORKING | EEDONE_WKERASE | EEDONE_WKCOPY), EEDONE_WORKING | EEDONE_WKCOPY);
    const sim::Cycles rest = time_to_idle();
    EXPECT_GT(rest, sim::Eeprom::kCopyTime - sim::us(20));
    EXPECT_EQ(ee.word(3 * 16 + 5), 0xFF0F0F0Fu);
}

TEST_F(EepromTest, WriteWhileBusyIsDroppedAndFlaggedAndTheDriverWaitsOutEachWord) {
    ASSERT_EQ(EEPROMInit(), EEPROM_INIT_OK);
    set(EEBLOCK, 0);
    set(EEOFFSET, 0);
    set(EERDWRINC, 0x12345678u);
    set(EERDWRINC, 0x9ABCDEF0u);  // while the first is still programming
    EXPECT_TRUE(reg(EEDONE) & EEDONE_WRBUSY);
    time_to_idle();
    EXPECT_EQ(ee.word(0), 0x12345678u);
    EXPECT_EQ(ee.word(1), ERASED_WORD) << "the write while busy is dropped";
    EXPECT_EQ(reg(EEOFFSET), 1u);

    // The driver never writes while busy: a 16-word program lands every word.
    std::array<uint32_t, 16> data{};
    for (unsigned i = 0; i < data.size(); ++i) data[i] = i;
    EXPECT_EQ(EEPROMProgram(data.data(), 64, 64), 0u);
    EXPECT_FALSE(reg(EEDONE) & EEDONE_WRBUSY);
    for (unsigned i = 0; i < 16; ++i) EXPECT_EQ(ee.word(16 + i), i);
}

TEST_F(EepromTest, DriverReadWaitsOutAProgramStillRunning) {
    ASSERT_EQ(EEPROMInit(), EEPROM_INIT_OK);
    set(EEBLOCK, 1);
    set(EEOFFSET, 2);
    set(EERDWR, 0x12345678u);
    uint32_t v = 0;
    EEPROMRead(&v, (16 + 2) * 4, 4);
    EXPECT_FALSE(m.stopped()) << m.stop_reason();
    EXPECT_EQ(v, 0x12345678u);
}

TEST_F(EepromTest, ReadOfTheArrayWhileBusyStopsTheCore) {
    ASSERT_EQ(EEPROMInit(), EEPROM_INIT_OK);
    set(EERDWR, 0x12345678u);
    EXPECT_EQ(reg(EEDONE) & EEDONE_WORKING, EEDONE_WORKING) << "EEDONE may be polled while busy";
    EXPECT_FALSE(m.stopped());
    (void)reg(EERDWR);
    EXPECT_TRUE(m.stopped());
    EXPECT_NE(m.stop_reason().find("EEPROM.EERDWR read while EEDONE.WORKING is set"), std::string::npos)
        << m.stop_reason();
}

TEST_F(EepromTest, ReadOnlyBlockRefusesTheProgram) {
    ASSERT_EQ(EEPROMInit(), EEPROM_INIT_OK);
    set(EEBLOCK, 2);
    set(EEPROT, EEPROT_PROT_RO);
    uint32_t v = 0;
    EXPECT_EQ(EEPROMProgram(&v, 2 * 64 + 4, 4), EEPROM_RC_NOPERM);
    EXPECT_EQ(ee.word(2 * 16 + 1), ERASED_WORD);
    EXPECT_EQ(EEPROMProgram(&v, 3 * 64, 4), 0u) << "other blocks stay writable";
}

TEST_F(EepromTest, InterruptedWriteIsRecoveredByTheInitOrReported) {
    struct Case {
        bool erase, recoverable;
        uint32_t init;
    } cases[] = {
        {false, true, EEPROM_INIT_OK},
        {true, true, EEPROM_INIT_OK},
        {false, false, EEPROM_INIT_ERROR},
        {true, false, EEPROM_INIT_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.erase ? "erase" : "program") + (c.recoverable ? ", recoverable" : ", lost"));
        ee.cut_power_during_write(c.erase, c.recoverable);
        EXPECT_EQ(reg(EESUPP) & (EESUPP_PRETRY | EESUPP_ERETRY), c.erase ? EESUPP_ERETRY : EESUPP_PRETRY);
        EXPECT_EQ(EEPROMInit(), c.init);
        uint32_t v = 0;
        // A program on top of an unrecovered write is refused, not attempted.
        EXPECT_EQ(EEPROMProgram(&v, 0, 4), c.recoverable ? 0u : EEPROM_RC_RETRY);
        EXPECT_EQ(ee.word(0), c.recoverable ? 0u : ERASED_WORD);
        ee.cut_power_during_write(false, true);  // cleared by the next reset
        ee.reset();
        ee.set_word(0, ERASED_WORD);
    }
}

TEST_F(EepromTest, MassEraseClearsEveryWordAndTakesItsTime) {
    ASSERT_EQ(EEPROMInit(), EEPROM_INIT_OK);
    for (unsigned i = 0; i < WORDS; ++i) ee.set_word(i, i);
    const sim::Cycles t0 = m.now();
    EXPECT_EQ(EEPROMMassErase(), 0u);
    EXPECT_GE(m.now() - t0, sim::Eeprom::kMassEraseTime);
    for (unsigned i = 0; i < WORDS; ++i) ASSERT_EQ(ee.word(i), ERASED_WORD) << "word " << i;
    EXPECT_FALSE(ee.busy());
    uint32_t v = 7;
    EXPECT_EQ(EEPROMProgram(&v, 0, 4), 0u) << "usable right after the erase";
    EXPECT_EQ(ee.word(0), 7u);
}

TEST_F(EepromTest, ImageFileKeepsTheWordsAcrossRuns) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("qlrt-eeprom-image-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string path = (dir / "eeprom.bin").string();
    ASSERT_EQ(EEPROMInit(), EEPROM_INIT_OK);
    {
        sim::ImageFile image(path, BYTES, 0xFF);
        EXPECT_TRUE(image.created());
        ee.attach_store(image.data());
        uint32_t v = 0x0001C200u;
        EXPECT_EQ(EEPROMProgram(&v, 4, 4), 0u);
        ee.attach_store(nullptr);
    }
    {
        std::ifstream in(path, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_EQ(bytes.size(), BYTES);
        EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0xFF);
        EXPECT_EQ(static_cast<uint8_t>(bytes[4]), 0x00) << "little-endian word 1";
        EXPECT_EQ(static_cast<uint8_t>(bytes[5]), 0xC2);
        EXPECT_EQ(static_cast<uint8_t>(bytes[6]), 0x01);
    }
    {
        sim::ImageFile image(path, BYTES, 0xFF);
        EXPECT_FALSE(image.created());
        ee.attach_store(image.data());
        uint32_t v = 0;
        EEPROMRead(&v, 4, 4);
        EXPECT_EQ(v, 0x0001C200u);
        ee.attach_store(nullptr);
    }
    fs::resize_file(path, 100);
    EXPECT_THROW(sim::ImageFile(path, BYTES, 0xFF), std::runtime_error) << "a file of another size is refused";
    fs::remove_all(dir);
}

}  // namespace
