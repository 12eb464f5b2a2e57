// The flash driver end to end: SFA command lines in, reply lines out, and the
// contents and erase log of the flash part on SSI0.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "hw/regs_ssi.h"
#include "sim/gpio.h"
#include "sim/spi_flash.h"
#include "sim/ssi.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%X", v);
    return buf;
}

class FlashSfaTest : public BoardTest {
protected:
    FlashSfaTest() : BoardTest(test::without_modbus_devices()) {}
    sim::SpiFlash& flash() { return *board.flash; }
    void expect_no_refused_commands() {
        const auto& s = flash().stats();
        EXPECT_EQ(s.ignored_busy, 0u) << "a command reached the part while it was busy";
        EXPECT_EQ(s.no_write_enable, 0u);
        EXPECT_EQ(s.protected_array, 0u);
        EXPECT_EQ(s.bad_length, 0u);
        EXPECT_EQ(s.unknown, 0u);
        EXPECT_EQ(s.garbled, 0u);
    }
};

TEST_F(FlashSfaTest, StartUpConfiguresSsi0AndUnlocksTheFlash) {
    sim::Ssi& ssi = *board.chip.ssi[0];
    EXPECT_TRUE(ssi.enabled());
    EXPECT_EQ(ssi.bit_rate_hz(), 8'000'000u);
    EXPECT_EQ(ssi.read(hw::ssi::CR0, 4) & 0xFF, 0x07u) << "SPI mode 0, 8-bit frames";
    EXPECT_EQ(ssi.read(hw::ssi::CR1, 4) & hw::ssi::CR1_MS, 0u) << "master";
    EXPECT_TRUE(board.chip.port('A').level(3)) << "chip select idles high";
    EXPECT_FALSE(flash().selected());
    EXPECT_FALSE(flash().is_protected());
    EXPECT_FALSE(flash().busy());
    EXPECT_TRUE(flash().erase_log().empty());
    EXPECT_TRUE(flash().program_log().empty());
    expect_no_refused_commands();
}

// Each write programs the bytes of field 5, last pair at the lowest address,
// after the erases its address calls for; everything else keeps its contents.
TEST_F(FlashSfaTest, WriteErasesAheadByAddressThenProgramsTheBytes) {
    struct Case {
        uint32_t addr;
        const char* data;
        std::vector<uint32_t> erased;
    } cases[] = {
        {0x000000, "0102030405060708", {0x0000, 0x1000}},  // first slot: sectors 0 and 1
        {0x000200, "D1D2D3D4", {0x0000, 0x1000}},          // anywhere below 0x400 does the same
        {0x0003FF, "E1", {0x0000, 0x1000}},
        {0x000400, "E2", {}},          // second slot: nothing
        {0x001000, "A1A2", {0x2000}},  // first slot of sector 1: the next sector
        {0x001400, "B1B2", {}},
        {0x002C00, "C1", {}},
        {0x01001000, "F1F2", {0x2000}},  // bits 31-24 count for the rule, not for the device
        {0x7FF000, "CD", {}},            // the last sector: nothing after it, sector 0 kept
        {0xFFF000, "CE", {}},            // the same sector through the device's address wrap
    };
    constexpr uint32_t kRegion = 0x4000;
    constexpr uint8_t kOld = 0x5A;
    for (const Case& c : cases) {
        SCOPED_TRACE("address 0x" + hex(c.addr));
        flash().fill(0, Bytes(kRegion, kOld));
        flash().clear_logs();

        const std::string data = c.data;
        const uint32_t n = static_cast<uint32_t>(data.size() / 2);
        send("SFA.W8Add=" + hex(c.addr) + ".DATA=" + data + ".");
        run_ms(120);
        char n_line[32];
        std::snprintf(n_line, sizeof n_line, " Write N %02X ", n);
        EXPECT_EQ(lines(), (std::vector<std::string>{" Write address " + std::to_string(c.addr) + " ", n_line,
                                                     " SPI Flash A Write done "}));
        take_output();

        std::vector<uint32_t> erased;
        for (const auto& e : flash().erase_log()) erased.push_back(e.sector);
        EXPECT_EQ(erased, c.erased);
        ASSERT_EQ(flash().program_log().size(), 1u);
        const uint32_t at = c.addr % sim::SpiFlash::kSize;  // the device drops bits 31-24 and wraps at its end
        EXPECT_EQ(flash().program_log()[0].addr, at);
        EXPECT_EQ(flash().program_log()[0].length, n);

        unsigned wrong = 0;
        for (uint32_t a = 0; a < kRegion; ++a) {
            const bool was_erased = std::find(c.erased.begin(), c.erased.end(), a & ~0xFFFu) != c.erased.end();
            uint8_t want = was_erased ? 0xFF : kOld;
            if (a >= at && a < at + n) {
                const uint32_t k = a - at;  // byte k is pair n-1-k of field 5
                want &= static_cast<uint8_t>(std::stoul(data.substr(2 * (n - 1 - k), 2), nullptr, 16));
            }
            if (flash().at(a) != want && wrong++ < 4)
                ADD_FAILURE() << "at 0x" << hex(a) << ": 0x" << hex(flash().at(a)) << ", expected 0x" << hex(want);
        }
        EXPECT_EQ(wrong, 0u);
        expect_no_refused_commands();
        EXPECT_TRUE(board.chip.port('A').level(3));
    }
}

TEST_F(FlashSfaTest, ReadListsTheBytesHighestAddressFirst) {
    flash().fill(0x004000, {0x11, 0x22, 0x33});
    flash().fill(sim::SpiFlash::kSize - 1, {0x99});
    flash().fill(0, {0x00});
    struct Case {
        const char* command;
        std::vector<std::string> lines;
    } cases[] = {
        {"SFA.R8Add=4000.DATA=01.", {" Flash_A Data[00] is 11 "}},  // the single-byte path
        {"SFA.R8Add=4000.DATA=02.", {" Flash_A Data[01] is 22 ", " Flash_A Data[00] is 11 "}},
        {"SFA.R8Add=4001.DATA=03.",
         {" Flash_A Data[02] is FF ", " Flash_A Data[01] is 33 ", " Flash_A Data[00] is 22 "}},
        {"SFA.R8Add=7FFFFF.DATA=02.", {" Flash_A Data[01] is 00 ", " Flash_A Data[00] is 99 "}},  // device wraps
        {"SFA.R8Add=4000.DATA=00.", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        send(c.command);
        run_ms(20);
        EXPECT_EQ(lines(), c.lines);
        take_output();
    }
    EXPECT_TRUE(flash().erase_log().empty());
    EXPECT_TRUE(flash().program_log().empty());
    expect_no_refused_commands();
}

TEST_F(FlashSfaTest, ReadBackWhatWasWritten) {
    send("SFA.W8Add=3000.DATA=CAFE.");
    run_ms(60);
    take_output();
    send("SFA.R8Add=3000.DATA=02.");
    run_ms(20);
    EXPECT_EQ(lines(), (std::vector<std::string>{" Flash_A Data[01] is CA ", " Flash_A Data[00] is FE "}));
}

TEST_F(FlashSfaTest, EraseClearsTheSectorHoldingTheAddressSilently) {
    flash().fill(0x4FFF, Bytes(0x1002, 0x00));
    send("SFA.EraseES=5123.");
    run_ms(40);
    EXPECT_EQ(output(), "");
    ASSERT_EQ(flash().erase_log().size(), 1u);
    EXPECT_EQ(flash().erase_log()[0].sector, 0x5000u);
    EXPECT_FALSE(flash().busy()) << "the command waited for the end of the erase";
    EXPECT_EQ(flash().at(0x4FFF), 0x00);
    EXPECT_EQ(flash().bytes(0x5000, 0x1000), Bytes(0x1000, 0xFF));
    EXPECT_EQ(flash().at(0x6000), 0x00);
    expect_no_refused_commands();
}

// A device that never reports ready (absent, its data line reading ones)
// holds a command only for the bounded poll; the board then carries on.
TEST_F(FlashSfaTest, AbsentDeviceDelaysTheCommandButDoesNotHangTheBoard) {
    board.chip.ssi[0]->peer = {};
    send("SFA.R8Add=0.DATA=01.");
    run_ms(450);
    EXPECT_EQ(output(), "") << "still polling";
    run_ms(300);
    EXPECT_EQ(lines(), (std::vector<std::string>{" Flash_A Data[00] is FF "}));
    take_output();
    send("Who?.");
    run_ms(20);
    EXPECT_EQ(output(), test::framed("I am Torvik QL.R.T."));
}

}  // namespace
