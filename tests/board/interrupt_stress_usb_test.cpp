// Interrupts at any instruction boundary, USB side: on the instruction core the
// USB0 handler is made to land inside the main loop's work on the USB rings
// while the host streams commands and re-selects the configuration (the
// connect event resets both rings). Every reply line is checked: a ring index
// that a reset did not take leaves old bytes to be run or sent again.
// The tick flags: the second's tick is made to land inside the main loop's
// clear of a flag, and every second's test record line is checked.
#include <cstdio>
#include <string>
#include <vector>

#include "System.h"
#include "board_fixture.h"
#include "driverlib/systick.h"
#include "sim/instruction_core.h"
#include "sim/usb_host.h"
#include "uart_log.h"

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

// A function of the ring work the USB0 handler is aimed into, and the aimed
// entries a run gives at least (a function the main loop enters seldom
// catches fewer).
struct AimCase {
    const char* symbol;
    const char* name;
    unsigned min_entries;
};

void PrintTo(const AimCase& c, std::ostream* os) { *os << c.symbol; }

class UsbInterruptStress : public InstructionCoreTest, public ::testing::WithParamInterface<AimCase> {
protected:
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
    ASSERT_TRUE(aim_irq_at(kIntUsb0, GetParam().symbol, 7, 20000));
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
    // Every command of the last batch is answered: wait for the last reply.
    const std::string last_reply = reply(sent_ - 1);
    for (int ms = 0; ms < 500 && output().find(last_reply) == std::string::npos; ++ms) run_ms(1);
    run_ms(5);
    check(last_batch);
    EXPECT_GE(board.instruction_core->aimed_entries(), GetParam().min_entries)
        << "the handler seldom landed in " << GetParam().symbol;
}

// The receive run (USB_Rx_Process: bytes taken in place) and the publication
// of its read index (UsbRxCommit, if no reset came meanwhile), the transmit
// pump (USB_Tx_Process), the append (TxWrite, reached through every reply)
// and the publication of its write index (TxPublish).
const AimCase kAimCases[] = {
    {"_Z14USB_Rx_Processv", "ReceiveRun", 250},
    {"_ZN12_GLOBAL__N_111UsbRxCommitEht", "ReceiveCommit", 250},
    {"_Z14USB_Tx_Processv", "TransmitPump", 250},
    {"_ZN12_GLOBAL__N_17TxWriteEPKht", "Append", 200},
    {"_ZN12_GLOBAL__N_19TxPublishEht", "AppendPublish", 100},
};
INSTANTIATE_TEST_SUITE_P(Usb, UsbInterruptStress, ::testing::ValuesIn(kAimCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The tick flags ----------------------------------------------------------------------

// SysTick sets the due flags; the main loop takes them one at a time, each with
// an atomic clear of its own bit. The test records (Stop.) give one line a
// second, so a second whose flag a clear wiped out shows as a missing line.
class TickFlagStress : public InstructionCoreTest {
protected:
    // No log records: Flash_Data_SN counts the test records alone.
    TickFlagStress() : InstructionCoreTest(test::without_modbus_devices()) {}
};

// The tick runs 20 times faster and the host streams commands without replies,
// so that main-loop passes span many ticks and flags stay due across them. The
// second's tick is held until the main loop is inside the flag clear: a clear
// that lost the bits set meanwhile would lose that second's record and line.
TEST_F(TickFlagStress, SecondsTickAimedIntoTheFlagClear) {
    constexpr uint32_t kFastTick = 4000;  // cycles: a "second" is 50 ms, longer than a sector erase
    constexpr int kMs = 1000;
    sim::InstructionCore& core = *board.instruction_core;
    // The clear: SysTick_Flag_Take, or Tick_Process where the compiler inlined it.
    const elf32::Symbol* take = core.image().find_symbol("_Z17SysTick_Flag_Takeh");
    if (!take) take = core.image().find_symbol("_ZN12_GLOBAL__N_112Tick_ProcessEv");
    ASSERT_TRUE(take && take->size > 0);
    const auto handler = core.symbol("SysTick_Handler");
    const auto counter = core.symbol("SysTickCounter");
    ASSERT_TRUE(handler && counter);

    ASSERT_EQ(exchange("Stop."), "\n Test is 255 \r");
    FW_CALL(SysTickPeriodSet, kFastTick);
    const DBYTE first = FW(Flash_Data_SN);
    sim::InstructionCore::Jitter aim;
    aim.spread = take->size / 2;
    aim.irq = -1;  // SysTick is no IRQ line: every exception waits, for one tick period
    aim.from = take->value & ~1u;
    aim.to = aim.from + take->size;
    aim.max_wait = 100000;
    unsigned seconds = 0;
    bool counting = true;
    DBYTE last = 0xFFFF;  // the probe runs again when an exception comes before the handler's first instruction
    core.add_probe(*handler, [&] {
        const DBYTE count = core.read<DBYTE>(*counter);
        if (!counting || count == last) return;
        last = count;
        if (count == 998) {  // the next entry is the second's
            aim.seed = seconds + 1;
            core.set_jitter(aim);
        } else if (count == 999) {
            ++seconds;
            core.set_jitter(sim::InstructionCore::Jitter{});
        }
    });
    std::string burst;
    for (int k = 0; k < 20; ++k) burst += test::framed("Start.");
    for (int ms = 0; ms < kMs; ++ms) {
        send_raw(burst);
        run_ms(1);
    }
    counting = false;
    FW_CALL(SysTickIntDisable);  // no further tick: the last second's line comes out
    run_ms(30);
    ASSERT_FALSE(board.stopped()) << board.stop_reason();

    ASSERT_GE(seconds, 15u);
    std::string want;
    DBYTE sn = first;
    for (unsigned i = 0; i < seconds; ++i, sn = uart_log::next_serial(sn))
        want += "\n Write Data Address " + std::to_string(uart_log::slot_address(sn)) + "\r";
    EXPECT_EQ(output(), want) << seconds << " seconds, " << (FW(Flash_Data_SN) - first) << " records";
    EXPECT_GE(core.aimed_entries(), seconds / 2) << "the second's tick seldom landed in the clear";
}

}  // namespace
