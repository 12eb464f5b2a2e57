// qlrt-soak: the virtual board for a long stretch of virtual time with
// everything running at once, checked as it goes. Both built-in Modbus
// devices are polled and logged, a device sends text lines on UART7, the PC
// sends commands, and a node on the CAN bus sends frames. It checks that the
// log's serial numbers run without a gap across the wraps of the flash, that
// every UART7 line and every CAN frame is reported, that every command is
// answered, and that nothing gets stuck. Not part of make test: run it by
// hand (see --help); it prints a summary and exits 1 on any loss.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "System.h"
#include "board_limits.h"
#include "crc.h"
#include "qlrt/options.h"
#include "sim/board.h"
#include "sim/can_bus.h"
#include "sim/can_frame.h"
#include "sim/spi_flash.h"
#include "sim/usb_host.h"

namespace {

// Feeds the board from self-repeating events on the virtual clock and compares what comes back
// with what went in. The UART7 and CAN events queue the exact report they expect; take_lines()
// cuts the USB stream into lines, and line() checks each one and takes the matching report off its
// queue. check_log() follows the firmware's own slot counter through the flash. All of them add to
// one set of counters, from which run() derives the losses and the exit status. start() must
// succeed first, as it opens the ports and throws away the start-up output.
const char kUsage[] =
    "Usage: qlrt-soak [--hours H] [--can-load FRACTION] [--quiet]\n"
    "Runs the virtual board for H hours of virtual time (default 24) as fast as the host\n"
    "allows, with both Modbus devices logging, a text line on UART7 every 250 ms, host\n"
    "commands every 2 s, and CAN frames from another node at FRACTION of the 500 kbit/s\n"
    "bus (default 0.5; 0 for none). Prints progress every virtual hour (unless --quiet)\n"
    "and a summary at the end.\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "Exit status: 0 when nothing was lost, 1 on a loss or a stuck board, 2 on a usage error.\n";

constexpr unsigned kLogSlots = LOG_SLOTS;
constexpr size_t kSlot = LOG_SLOT_SIZE;

// Losses are not counted as they happen: they are sent minus reported, or commands minus answers,
// at the end. The three counters bad_lines, log_faults and stuck each fail the run by themselves
// when not zero.
struct Counts {
    uint64_t commands = 0, answers = 0;
    uint64_t uart7_sent = 0, uart7_reported = 0;
    uint64_t can_sent = 0, can_reported = 0;
    uint64_t records = 0, wraps = 0;
    uint64_t bad_lines = 0, log_faults = 0, stuck = 0;
    uint64_t usb_bytes = 0;
};

class Soak {
public:
    Soak(double hours, double can_load, bool quiet) : hours_(hours), can_load_(can_load), quiet_(quiet) {}
    int run();

private:
    void take_lines();
    void line(const std::string& l);
    void check_log();
    bool start();
    void fault(const char* what, const std::string& detail);

    double hours_, can_load_;
    bool quiet_;
    sim::Board board_;
    Counts n_;
    // Text since the last line feed. It is kept between calls of take_lines(), since a chunk from
    // USB may end in the middle of a line.
    std::string partial_;
    bool in_line_ = false;
    unsigned next_slot_ = 0;  // the next slot the log must fill
    // Reports due, oldest first. Only the front is compared, so the order of the reports is
    // checked along with their content.
    std::deque<std::string> uart7_expected_;
    std::deque<std::string> can_expected_;
    uint64_t faults_printed_ = 0;
};

// Prints the first 20 faults, so that a broken run does not flood the terminal. It only prints: a
// caller that wants the fault to count must raise a counter itself.
void Soak::fault(const char* what, const std::string& detail) {
    if (faults_printed_++ < 20)
        std::fprintf(stderr, "qlrt-soak: %.1f h: %s: %s\n", sim::to_ms(board_.machine.now()) / 3.6e6, what,
                     detail.substr(0, 200).c_str());
}

// A framed line is a body that ends in a dot, followed by four CRC digits, so the dot is the fifth
// character from the end. The CRC covers the body with its dot: in "Who?." plus four digits, the
// body is the first five characters.
void Soak::line(const std::string& l) {
    // The text between the line feed and the carriage return.
    if (l.size() >= 5 && l[l.size() - 5] == '.') {
        const std::string body = l.substr(0, l.size() - 4);
        if (l.compare(l.size() - 4, 4, test::crc_digits(body)) != 0) {
            ++n_.bad_lines;
            fault("a line with a wrong CRC", l);
            return;
        }
        if (body == "I am Torvik QL.R.T.") {
            ++n_.answers;
            return;
        }
        if (body.rfind("UART7Rx=", 0) == 0) {
            // A mismatch raises no counter here. The expected line stays at the front of the queue
            // and shows up in the summary as sent but not reported.
            if (!uart7_expected_.empty() && uart7_expected_.front() == body) {
                uart7_expected_.pop_front();
                ++n_.uart7_reported;
            } else {
                fault("a UART7 report out of order or unknown", body);
            }
            return;
        }
        if (body.rfind("CANBus.", 0) == 0) {
            if (!can_expected_.empty() && can_expected_.front() == body) {
                can_expected_.pop_front();
                ++n_.can_reported;
            } else {
                fault("a CAN report out of order or unknown", body);
            }
            return;
        }
    }
    // This answer carries no CRC. Its fifth character from the end is the "b" of "bit/s", so it
    // skips the framed branch above.
    if (l == "UART1 baud rate is 115200 bit/s") {
        ++n_.answers;
        return;
    }
    fault("an unexpected line", l);
    ++n_.bad_lines;
}

// A line feed opens a line and a carriage return closes it. A second line feed before the return
// means the line was broken off, and the new one starts at once. Bytes between a return and the
// next line feed are faults.
void Soak::take_lines() {
    const std::string got = board_.usb_received();
    n_.usb_bytes += got.size();
    for (char c : got) {
        if (c == '\n') {
            if (in_line_) {
                ++n_.bad_lines;
                fault("a line broken off", partial_);
            }
            partial_.clear();
            in_line_ = true;
        } else if (c == '\r' && in_line_) {
            line(partial_);
            partial_.clear();
            in_line_ = false;
        } else if (in_line_) {
            partial_.push_back(c);
        } else {
            ++n_.bad_lines;
            fault("a byte outside a line", std::string(1, c));
        }
    }
}

// The records written since the last look: each in the next slot, with the
// next serial number, whole.
void Soak::check_log() {
    const uint8_t* flash = board_.flash->contents();
    // The counter is read once, so the loop has a fixed end even if the firmware moves on. Equal
    // numbers mean nothing new, so calls must come well before the log gets all the way round.
    const unsigned firmware_next = Flash_Data_SN;
    while (next_slot_ != firmware_next) {
        const uint8_t* r = flash + size_t(next_slot_) * kSlot;
        char where[48];
        std::snprintf(where, sizeof where, "slot %u", next_slot_);
        // The serial number is the slot number, high byte first: slot 300 must begin with 01 2C.
        if ((unsigned(r[0]) << 8 | r[1]) != next_slot_) {
            ++n_.log_faults;
            fault("a record with another serial number", where);
        }
        // After the serial number and the device number comes a Modbus answer: address, function
        // 3, byte count 72, the data and a CRC. That is 3 + 72 + 2 = 77 bytes from offset 3, so
        // the closing dot is at offset 80.
        if ((r[2] != 1 && r[2] != 2) || r[3] != 0xAA || r[4] != 0x03 || r[5] != 72 || r[3 + 77] != '.') {
            ++n_.log_faults;
            fault("a record that is not a whole device answer", where);
        }
        ++n_.records;
        next_slot_ = next_slot_ + 1 == kLogSlots ? 0 : next_slot_ + 1;
        if (next_slot_ == 0) ++n_.wraps;
    }
}

bool Soak::start() {
    board_.power_on();
    // Allows 500 steps of 4 ms, two virtual seconds, for the PC to enumerate the board.
    for (int i = 0; i < 500 && !board_.usb_host->enumerated() && !board_.stopped(); ++i) board_.run_for(sim::ms(4));
    if (!board_.usb_host->enumerated()) return false;
    board_.run_until_idle();
    (void)board_.usb_received();
    // The rates are in hex: 1C200 is 115200 and 7A120 is 500000, the rate the CAN node sends at.
    // The answers are discarded below because these commands are not in the counts.
    board_.usb_send(test::framed("UART7.Initial=1C200."));
    if (can_load_ > 0) board_.usb_send(test::framed("CANBus.Initial=7A120."));
    board_.run_until_idle();
    (void)board_.usb_received();
    return true;
}

int Soak::run() {
    if (!start()) {
        std::fprintf(stderr, "qlrt-soak: the board did not come up: %s\n", board_.stop_reason().c_str());
        return 1;
    }
    using Clock = std::chrono::steady_clock;
    const auto wall0 = Clock::now();
    const sim::Cycles t0 = board_.machine.now();
    const sim::Cycles end = t0 + static_cast<sim::Cycles>(hours_ * 3600.0 * sim::kCyclesPerSecond);
    // An extended data frame of 8 bytes is about 150 bits: at 500 kbit/s, 300 us.
    const sim::Cycles can_gap = can_load_ > 0 ? static_cast<sim::Cycles>(sim::us(300) / can_load_) : sim::kNever;
    // The inputs come from events on the virtual clock, at their exact times;
    // the loop below only collects and checks.
    sim::Scheduler& sched = board_.machine.sched();
    bool ending = false;  // the last stretch: no new inputs, what is in flight arrives
    std::function<void()> uart7 = [&] {
        if (ending) return;
        const std::string text = "soak line " + std::to_string(n_.uart7_sent);
        board_.uart_send(7, text + "\r\n");
        uart7_expected_.push_back("UART7Rx=" + text + ".");
        ++n_.uart7_sent;
        sched.after(sim::ms(250), uart7);
    };
    std::function<void()> command = [&] {
        if (ending) return;
        // Even counts send "Who?.", odd ones "UART1.Status."; line() accepts either answer without
        // matching it to its command.
        board_.usb_send(test::framed(n_.commands % 2 ? "UART1.Status." : "Who?."));
        ++n_.commands;
        sched.after(sim::seconds(2), command);
    };
    uint64_t k = 0;
    // k has already been raised when the data is filled in: the first frame has identifier 0 and
    // data 01 00 00 00 twice, the second identifier 1E3779B1 and data 02 00 00 00 twice. The
    // multiplier is odd, so identifiers repeat only after 2^29 frames.
    std::function<void()> can = [&] {
        if (ending) return;
        sim::CanFrame f;
        // Extended identifiers: the mode the board starts in reports them as EXID.
        f.id = static_cast<uint32_t>((k++ * 0x9E3779B1u) & 0x1FFFFFFFu);
        f.extended = true;
        f.dlc = 8;
        for (unsigned i = 0; i < 8; ++i) f.data[i] = static_cast<uint8_t>(k >> (i % 4 * 8));
        board_.can_send(f, 500000);
        char text[80];
        std::snprintf(text, sizeof text, "CANBus.EXID=%08X.DATA=%02X%02X%02X%02X%02X%02X%02X%02X.", f.id, f.data[0],
                      f.data[1], f.data[2], f.data[3], f.data[4], f.data[5], f.data[6], f.data[7]);
        can_expected_.push_back(text);
        ++n_.can_sent;
        // The gap runs from start to start: at a load of 0.5 it is 600 us.
        sched.after(can_gap, can);
    };
    sched.after(sim::ms(50), uart7);
    sched.after(sim::ms(100), command);
    if (can_load_ > 0) sched.after(sim::ms(10), can);
    sim::Cycles next_log = t0 + sim::seconds(1), next_hour = t0 + sim::seconds(3600);
    uint64_t last_records = 0;
    sim::Cycles last_progress = t0;
    while (board_.machine.now() < end) {
        // The last slice is cut to what remains, so the run ends exactly at the requested time.
        if (!board_.run_for(std::min<sim::Cycles>(sim::ms(50), end - board_.machine.now()))) {
            std::fprintf(stderr, "qlrt-soak: the core stopped: %s\n", board_.stop_reason().c_str());
            ++n_.stuck;
            break;
        }
        take_lines();
        if (board_.machine.now() >= next_log) {
            check_log();
            next_log += sim::seconds(1);
            // Two records a second: a minute without one is a stuck log.
            if (board_.machine.now() - last_progress > sim::seconds(60)) {
                // Records are compared about once a minute, not timed singly. A log that stops
                // just after a comparison still passes the next one and is caught by the one
                // after, so detection can take about two minutes.
                if (n_.records == last_records) {
                    ++n_.stuck;
                    fault("no record for a minute", "");
                }
                last_records = n_.records;
                last_progress = board_.machine.now();
            }
        }
        if (board_.machine.now() >= next_hour && !quiet_) {
            const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
            std::printf("%.0f h virtual, %.0f s wall: %llu records, %llu UART7 lines, %llu CAN frames, %llu commands\n",
                        sim::to_ms(board_.machine.now() - t0) / 3.6e6, wall,
                        static_cast<unsigned long long>(n_.records), static_cast<unsigned long long>(n_.uart7_reported),
                        static_cast<unsigned long long>(n_.can_reported), static_cast<unsigned long long>(n_.answers));
            std::fflush(stdout);
            next_hour += sim::seconds(3600);
        }
    }
    // Let what is in flight arrive.
    ending = true;
    // With ending set, events still queued return without sending or queuing again, so the board
    // can fall idle. The last lines and records are then collected before anything is subtracted.
    board_.run_until_idle(sim::ms(20), sim::seconds(2));
    take_lines();
    check_log();
    const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    const double vh = sim::to_ms(board_.machine.now() - t0) / 3.6e6;
    // The reported counts rise only when an expected entry leaves its queue, so they cannot exceed
    // what was sent.
    const uint64_t lost_cmd = n_.commands - n_.answers, lost_u7 = n_.uart7_sent - n_.uart7_reported,
                   lost_can = n_.can_sent - n_.can_reported;
    std::printf("soak: %.2f h virtual in %.0f s wall (%.0fx real time)\n", vh, wall, vh * 3600 / wall);
    std::printf("  log: %llu records, serial numbers gapless through %llu wraps of %u slots; %llu faults\n",
                static_cast<unsigned long long>(n_.records), static_cast<unsigned long long>(n_.wraps), kLogSlots,
                static_cast<unsigned long long>(n_.log_faults));
    std::printf("  host commands: %llu sent, %llu answered, %llu lost\n", static_cast<unsigned long long>(n_.commands),
                static_cast<unsigned long long>(n_.answers), static_cast<unsigned long long>(lost_cmd));
    std::printf("  UART7 lines: %llu sent, %llu reported, %llu lost\n", static_cast<unsigned long long>(n_.uart7_sent),
                static_cast<unsigned long long>(n_.uart7_reported), static_cast<unsigned long long>(lost_u7));
    std::printf("  CAN frames: %llu sent, %llu reported, %llu lost\n", static_cast<unsigned long long>(n_.can_sent),
                static_cast<unsigned long long>(n_.can_reported), static_cast<unsigned long long>(lost_can));
    std::printf("  USB link: %llu bytes, %llu bad lines; stuck: %llu\n", static_cast<unsigned long long>(n_.usb_bytes),
                static_cast<unsigned long long>(n_.bad_lines), static_cast<unsigned long long>(n_.stuck));
    // The record count must be above zero because a log that never started leaves log_faults at 0,
    // and runs under a minute never reach the stuck check.
    const bool ok = lost_cmd == 0 && lost_u7 == 0 && lost_can == 0 && n_.bad_lines == 0 && n_.log_faults == 0 &&
                    n_.stuck == 0 && n_.records > 0;
    std::printf("  %s\n", ok ? "nothing lost" : "LOSSES");
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    double hours = 24, can_load = 0.5;
    bool quiet = false;
    const int r = qlrt::read_options(
        {"qlrt-soak", kUsage}, argc, argv,
        {
            qlrt::value(0, "hours", "hours from 0.001 to 1000", qlrt::decimal(0.001, 1000, hours)),
            qlrt::value(0, "can-load", "a fraction from 0 to 0.9", qlrt::decimal(0, 0.9, can_load)),
            qlrt::flag(0, "quiet", quiet),
        });
    // A result of zero or more is an exit status; a negative one means the run goes ahead.
    if (r >= 0) return r;
    Soak soak(hours, can_load, quiet);
    return soak.run();
}
