// qlrt-sim: the virtual QL.R.T. board in real time. Runs the firmware on the
// virtual chip, paced to the wall clock, and exposes the board's USB serial
// link as a pseudo-terminal that any serial program can open.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "sim/board.h"
#include "sim/pty.h"
#include "sim/usb_host.h"

namespace {

const char kUsage[] =
    "Usage: qlrt-sim [OPTIONS]\n"
    "Runs the QL.R.T. firmware on the virtual board, in real time.\n"
    "\n"
    "The virtual PC at the board's USB connector enumerates the board as a CDC serial\n"
    "port and moves its bytes. With --usb, that serial port is a pseudo-terminal: a\n"
    "symlink at PATH leads to it, and bytes a program writes there reach the firmware;\n"
    "bytes the firmware sends come out there unchanged.\n"
    "\n"
    "Options:\n"
    "  --usb PATH        make the USB serial link a pseudo-terminal with a symlink at PATH\n"
    "                    (an old symlink there is replaced; it is removed on exit)\n"
    "  --for SECONDS     stop after SECONDS of virtual time (a decimal number, for example\n"
    "                    2.5); without it, run until interrupted (SIGINT or SIGTERM)\n"
    "  -h, --help        show this help and exit\n"
    "\n"
    "Exit status: 0 on success, 1 if the virtual board stops on a fault or a bridge\n"
    "cannot be set up, 2 on a usage error.\n";

constexpr double kMaxSeconds = 1e7;
// Bytes held for the firmware before the pseudo-terminal stops being read.
constexpr size_t kMaxQueuedForBoard = 64 * 1024;
// Wall-clock lag beyond which pacing gives up catching up.
constexpr auto kMaxLag = std::chrono::milliseconds(200);

std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop.store(true); }

struct Options {
    std::string usb;
    std::optional<double> seconds;
    bool help = false;
};

int usage_error(const std::string& msg) {
    std::fprintf(stderr, "qlrt-sim: %s\nTry 'qlrt-sim --help'.\n", msg.c_str());
    return 2;
}

bool parse_seconds(const std::string& s, double& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(s.c_str(), &end);
    if (errno != 0 || end != s.c_str() + s.size() || !std::isfinite(v) || v < 0 || v > kMaxSeconds) return false;
    out = v;
    return true;
}

// Returns -1 when the arguments are good, else the exit status.
int parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::optional<std::string> value;
        if (arg.rfind("--", 0) == 0) {
            const size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg.resize(eq);
            }
        }
        auto take = [&](std::string& dst) -> int {
            if (!value) {
                if (i + 1 >= argc) return usage_error(arg + " needs a value");
                value = argv[++i];
            }
            dst = *value;
            return -1;
        };
        if (arg == "-h" || arg == "--help") {
            if (value) return usage_error("--help takes no value");
            o.help = true;
        } else if (arg == "--usb") {
            if (!o.usb.empty()) return usage_error("--usb given twice");
            if (int r = take(o.usb); r >= 0) return r;
            if (o.usb.empty()) return usage_error("--usb needs a path");
        } else if (arg == "--for") {
            std::string s;
            if (int r = take(s); r >= 0) return r;
            double v = 0;
            if (!parse_seconds(s, v))
                return usage_error("--for needs a number of seconds from 0 to 1e7, not '" + s + "'");
            o.seconds = v;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage_error("unknown option '" + arg + "'");
        } else {
            return usage_error("unexpected argument '" + arg + "'");
        }
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (int r = parse(argc, argv, opt); r >= 0) return r;
    if (opt.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    sim::Board board;
    sim::UsbHost& host = *board.usb_host;
    std::unique_ptr<sim::PtyBridge> usb_pty;
    try {
        if (!opt.usb.empty()) usb_pty = std::make_unique<sim::PtyBridge>(opt.usb);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qlrt-sim: %s\n", e.what());
        return 1;
    }

    board.power_on();
    using Clock = std::chrono::steady_clock;
    const sim::Cycles t0 = board.machine.now();
    const sim::Cycles limit =
        opt.seconds ? static_cast<sim::Cycles>(std::llround(*opt.seconds * sim::kCyclesPerSecond)) : sim::kNever;
    Clock::time_point wall0 = Clock::now();
    sim::Cycles paced_from = t0;
    bool client_was_open = false;
    int status = 0;

    while (!g_stop.load()) {
        const sim::Cycles done = board.machine.now() - t0;
        if (done >= limit) break;
        if (!board.run_for(std::min<sim::Cycles>(sim::ms(1), limit - done))) {
            status = 1;  // the core stopped; the reason is on stderr already
            break;
        }
        if (usb_pty) {
            const bool open = usb_pty->client_open();
            if (open != client_was_open && host.enumerated()) host.set_control_line_state(open, open);
            client_was_open = open;
            while (host.pending_write() < kMaxQueuedForBoard) {
                const std::string in = usb_pty->read_some();
                if (in.empty()) break;
                host.write(in);
            }
            const std::string out = host.read();
            if (!out.empty()) usb_pty->write(out);
            usb_pty->flush();
        } else {
            (void)host.read();
        }
        // Keep virtual time in step with the wall clock.
        const auto ahead = std::chrono::nanoseconds(
            static_cast<int64_t>((board.machine.now() - paced_from) * (1e9 / sim::kCyclesPerSecond)));
        const Clock::time_point due = wall0 + ahead;
        const Clock::time_point now = Clock::now();
        if (due > now) {
            std::this_thread::sleep_until(due);
        } else if (now - due > kMaxLag) {
            wall0 = now;  // too far behind: carry on from here instead of racing
            paced_from = board.machine.now();
        }
    }
    return status;
}
