// Interrupts at any instruction boundary, USB side: on the instruction core the
// USB0 handler is made to land inside the main loop's work on the USB rings
// while the host streams commands and re-selects the configuration (the
// connect event resets both rings). Every reply line is checked: a ring index
// that a reset did not take leaves old bytes to be run or sent again.
#include <cstdio>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "sim/chip_core.h"
#include "sim/usb_host.h"

namespace {

constexpr int kIntUsb0 = 44;

// EEPROM word indexes from 0x200 are out of range: each command's reply carries
// its own index, so a reply given twice or out of order shows.
constexpr unsigned kFirstIndex = 0x200;
constexpr int kSilent = 3;
std::string command(unsigned i) {
    char text[32];
    std::snprintf(text, sizeof text, "EEPROM.R16Add=%X.", kFirstIndex + i);
    return text;
}
std::string reply(unsigned i) { return "\nEERPOM_Add=" + std::to_string(kFirstIndex + i) + " is out of range\r"; }

class UsbInterruptStress : public BoardTest, public ::testing::WithParamInterface<const char*> {
protected:
    UsbInterruptStress() : BoardTest(test::on_chip_core()) {}
    void SetUp() override {
        if (test::test_core() != sim::CoreKind::Chip) GTEST_SKIP() << "runs in the instruction-core suite";
        BoardTest::SetUp();
    }

    // Every USB0 handler entry waits for a random instruction of `function`.
    void aim_usb0_at(const char* function, uint64_t seed) {
        sim::ChipCore& core = *board.chip_core;
        const elf32::Symbol* f = core.image().find_symbol(function);
        ASSERT_TRUE(f && f->size > 0) << function;
        sim::ChipCore::Jitter j;
        j.spread = f->size / 2;
        j.seed = seed;
        j.irq = kIntUsb0;
        j.from = f->value & ~1u;
        j.to = j.from + f->size;
        j.max_wait = 20000;
        core.set_jitter(j);
    }

    // Each numbered command is followed by silent ones, so that the firmware
    // lags the host and the receive ring stays full.
    void send_commands(unsigned count) {
        std::string burst;
        for (unsigned k = 0; k < count; ++k) {
            burst += test::framed(command(sent_ + k));
            for (int s = 0; s < kSilent; ++s) burst += test::framed("Start.");
        }
        send_raw(burst);
        sent_ += count;
    }

    // Waits for the host's SET_CONFIGURATION to end.
    void reconfigure() {
        board.usb_host->set_configuration();
        for (int i = 0; i < 50 && board.usb_host->control_busy(); ++i) run_ms(1);
        ASSERT_FALSE(board.usb_host->control_busy());
        ++resets_;
    }

    // The replies as they arrived: each whole reply line names its command, and
    // those numbers only rise. A reset may drop replies and cut one line short;
    // after the last reset every command is answered.
    void check(unsigned answered_from) {
        ASSERT_FALSE(board.stopped()) << board.stop_reason();
        const std::string& out = output();
        int last = -1;
        unsigned broken = 0;
        std::vector<bool> seen(sent_, false);
        for (size_t a = out.find('\n'); a != std::string::npos;) {
            const size_t b = out.find('\n', a + 1);
            const std::string line = out.substr(a, b == std::string::npos ? std::string::npos : b - a);
            unsigned n = 0;
            char tail[32] = {};
            const bool whole = std::sscanf(line.c_str(), "\nEERPOM_Add=%u is out of range%31[\r]", &n, tail) == 2 &&
                               n >= kFirstIndex && n - kFirstIndex < sent_ && line == reply(n - kFirstIndex);
            if (!whole) {
                ++broken;
            } else {
                const int i = static_cast<int>(n - kFirstIndex);
                ASSERT_GT(i, last) << "reply to command " << i << " after the one to " << last << " at byte " << a
                                   << ": old ring bytes run or sent again";
                last = i;
                seen[i] = true;
            }
            a = b;
        }
        EXPECT_LE(broken, resets_) << "lines that are no whole reply";
        for (unsigned i = answered_from; i < sent_; ++i) EXPECT_TRUE(seen[i]) << "no reply to command " << i;
        EXPECT_TRUE(board.usb_host->problems().empty()) << board.usb_host->problems().front();
    }

    unsigned sent_ = 0;
    unsigned resets_ = 0;
};

// Bursts that fill the receive ring (and, through the replies, the transmit
// ring), a configuration reset in the middle of each, the USB0 handler held
// until the main loop is inside the function under test. The first bursts
// wrap both rings so that stale bytes lie behind every index.
TEST_P(UsbInterruptStress, ConnectEventsAimedIntoTheRingWork) {
    aim_usb0_at(GetParam(), 5);
    send_commands(120);
    run_ms(40);
    constexpr int kRounds = 12;
    for (int r = 0; r < kRounds; ++r) {
        send_commands(60);
        run_ms(1 + r % 3);
        reconfigure();
        run_ms(15);
    }
    const unsigned last_batch = sent_;
    send_commands(30);
    run_ms(60);
    check(last_batch);
    EXPECT_GE(board.chip_core->aimed_entries(), 300u) << "the handler seldom landed in " << GetParam();
}

// The receive take (UsbRxTake), the transmit pump (USB_Tx_Process) and the
// append (USB_PutChar, reached through every reply).
INSTANTIATE_TEST_SUITE_P(Usb, UsbInterruptStress,
                         ::testing::Values("_ZN12_GLOBAL__N_19UsbRxTakeERh", "_Z14USB_Tx_Processv", "_Z11USB_PutCharh"),
                         [](const auto& info) {
                             const std::string s = info.param;
                             return s.find("Rx") != std::string::npos   ? std::string("ReceiveTake")
                                    : s.find("Tx") != std::string::npos ? std::string("TransmitPump")
                                                                        : std::string("Append");
                         });

}  // namespace
