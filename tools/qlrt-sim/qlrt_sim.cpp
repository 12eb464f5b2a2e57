// qlrt-sim: the virtual QL.R.T. board in real time (or a multiple of it). Runs
// the firmware on the virtual chip, paced to the wall clock, and exposes the board's USB serial
// link as a pseudo-terminal that any serial program can open.
#include <algorithm>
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
#include <utility>
#include <vector>

#include "qlrt/can_lines.h"
#include "qlrt/options.h"
#include "qlrt/stop_signals.h"
#include "sim/board.h"
#include "sim/gdb_stub.h"
#include "sim/pty.h"
#include "sim/socketcand_node.h"
#include "sim/uart_line.h"
#include "sim/uart_pty.h"
#include "sim/usb_host.h"
#include "sim/usb_redir.h"

namespace {

// The text repeats values that live in the code: the default bit rate (kDefaultCanRate),
// boot-loader status 3 (kExitBootLoader), the UART defaults in Options and the option rules in
// parse(). A change to one of those needs the same change here.
const char kUsage[] =
    "Usage: qlrt-sim [OPTIONS]\n"
    "Runs the QL.R.T. firmware on the virtual board, in real time (or faster, see --speed).\n"
    "\n"
    "The virtual PC at the board's USB connector enumerates the board as a CDC serial\n"
    "port and moves its bytes. With --usb, that serial port is a pseudo-terminal: a\n"
    "symlink at PATH leads to it, and bytes a program writes there reach the firmware;\n"
    "bytes the firmware sends come out there unchanged. A program that stops reading\n"
    "holds the board off, as a PC's serial driver does: nothing is dropped on the way.\n"
    "\n"
    "Options:\n"
    "  --usb PATH        make the USB serial link a pseudo-terminal with a symlink at PATH\n"
    "                    (an old symlink there is replaced; it is removed on exit)\n"
    "  --usbredir PORT   serve the board's USB device to a usbredir client on\n"
    "                    127.0.0.1:PORT (QEMU: -chardev socket,id=u,host=127.0.0.1,port=PORT\n"
    "                    -device usb-redir,chardev=u) in place of the virtual PC: the\n"
    "                    client's connection plugs the board in, its host stack enumerates\n"
    "                    and drives it (a Linux guest sees /dev/ttyACM0); closing it\n"
    "                    unplugs the board. 0 picks a free port, named on standard error.\n"
    "                    Not with --usb\n"
    "  --for SECONDS     stop after SECONDS of virtual time (a decimal number, for example\n"
    "                    2.5); without it, run until interrupted (SIGINT or SIGTERM)\n"
    "  --speed N|max     run at N times real time (a decimal number above 0, default 1), or\n"
    "                    as fast as the host allows; the pseudo-terminals are served about\n"
    "                    every millisecond of wall time either way. A run that cannot keep\n"
    "                    N times real time says so once on standard error (how far behind)\n"
    "                    and goes on as fast as it can\n"
    "  --flash FILE      keep the 8 MiB SPI flash (the device log) in the image FILE: created\n"
    "                    erased when missing, used and kept across runs when present; a\n"
    "                    file of another size is refused. Without it the flash starts\n"
    "                    erased and lives in memory only\n"
    "  --eeprom FILE     keep the chip's 2 KiB EEPROM (the bit-rate settings) in the image\n"
    "                    FILE, in the same way: a word written in one run is there in the\n"
    "                    next. To restart the board with its settings and log, end a run\n"
    "                    (--for, or SIGINT) and start a new one on the same files\n"
    "  --strap-low       hold the boot-loader strap PC7 low at reset: the firmware hands\n"
    "                    the board to the ROM USB boot loader, and qlrt-sim says so and\n"
    "                    exits with status 3\n"
    "  --uart0 DEVICE    what is wired to UART0 (the Modbus device the board polls):\n"
    "                      modbus    the built-in Modbus RTU device (default): address 0xAA,\n"
    "                                36 holding registers that change over time, 115200 bit/s\n"
    "                      pty:PATH  a pseudo-terminal with a symlink at PATH, for a device\n"
    "                                program outside (a libmodbus slave, for example); bytes\n"
    "                                it writes go out at the port's current rate, the\n"
    "                                board's bytes come out unchanged\n"
    "                      none      nothing: the line is open\n"
    "  --uart1 DEVICE    the same for UART1\n"
    "  --uart7 DEVICE    what is wired to UART7 (the text port): pty:PATH or none (default)\n"
    "  --core CORE       what runs the firmware:\n"
    "                      host      the firmware built for this computer (default)\n"
    "                      chip      the chip image itself, instruction by instruction\n"
    "                                (slower than the host core: qlrt-icount --speed\n"
    "                                measures it here)\n"
    "  --image ELF       with --core chip: the image to run (default: the built image,\n"
    "                    build/tm4c123/qlrt-firmware.elf)\n"
    "  --can NODES       the other nodes on the board's CAN bus (CAN0), a comma-separated\n"
    "                    list of:\n"
    "                      echo      acknowledges every frame and sends it back one frame\n"
    "                                time later (a remote frame is answered with a data\n"
    "                                frame of the announced length)\n"
    "                      ack       acknowledges every frame, sends nothing\n"
    "                      socketcand:PORT\n"
    "                                a socketcand server (raw mode) on 127.0.0.1:PORT whose\n"
    "                                clients (python-can's 'socketcand' interface,\n"
    "                                socketcandcl, ...) are nodes on the bus, bus name can0\n"
    "                      none      no other node (default): the board alone sees\n"
    "                                acknowledge errors when it sends\n"
    "  --can-rate BPS    bit rate of those nodes in bit/s, a whole number from 1 to\n"
    "                    1M, with k or M for thousands or millions (500000, 500k, 1M;\n"
    "                    default 500k); a board at another rate sees errors\n"
    "  --gdb PORT        with --core chip: a GDB server on 127.0.0.1:PORT (0 picks a free\n"
    "                    port; the port is named on standard error). The board waits\n"
    "                    halted at reset until gdb-multiarch connects and continues:\n"
    "                      gdb-multiarch build/tm4c123/qlrt-firmware.elf -ex 'target remote :PORT'\n"
    "                    Virtual time stands still while gdb holds the board; gdb's kill\n"
    "                    ends qlrt-sim\n"
    "  -h, --help        show this help and exit\n"
    "      --version     show the version and exit\n"
    "\n"
    "Exit status: 0 on success, 1 if the virtual board stops on a fault or an image\n"
    "file or a bridge cannot be set up, 2 on a usage error, 3 when the board entered\n"
    "the ROM USB boot loader.\n";

// Upper limit for --for and also for a numeric --speed.
constexpr double kMaxSeconds = 1e7;
constexpr uint32_t kDefaultCanRate = 500000;
// Kept apart from 1 (fault or failed set-up) and 2 (usage error), so a calling script can tell the
// hand-over to the boot loader from a failure.
constexpr int kExitBootLoader = 3;
// Bytes held for the firmware before the pseudo-terminal stops being read.
constexpr size_t kMaxQueuedForBoard = 64 * 1024;
// Wall-clock lag beyond which pacing gives up catching up (and says so).
constexpr auto kMaxLag = std::chrono::milliseconds(200);

// What is wired to one UART.
struct UartWiring {
    // Only Pty gives path a meaning. The kind also decides who makes the device: main passes
    // Modbus on to the board's own options, builds a UartPty for Pty, and does nothing further for
    // None.
    enum class Kind { Modbus, Pty, None };
    explicit UartWiring(Kind k) : kind(k) {}
    Kind kind;
    std::string path;  // pty:PATH
};

// One node on the CAN bus besides the board.
struct CanNodeOption {
    // A node that is not socketcand has this text handed unchanged to Board::add_can_node, so the
    // spellings parse_can accepts must be ones the board knows.
    std::string kind;   // echo, ack, socketcand
    uint16_t port = 0;  // socketcand
};

// An optional without a value means the option was not given. The defaults are mostly filled in by
// main with value_or, which lets parse() still tell a missing option from one set to its default.
// For the ports of --usbredir and --gdb this matters because 0 is a valid request there.
struct Options {
    std::string usb;
    std::optional<uint16_t> usbredir;
    std::optional<double> seconds;
    // The 0 comes only from the word max: parse() refuses a number that is not above 0, so the two
    // cannot be confused.
    std::optional<double> speed;  // times real time; 0: as fast as the host allows
    std::optional<std::string> flash;
    std::optional<std::string> eeprom;
    bool strap_low = false;
    UartWiring uart0{UartWiring::Kind::Modbus};
    UartWiring uart1{UartWiring::Kind::Modbus};
    UartWiring uart7{UartWiring::Kind::None};
    std::optional<std::string> core;
    std::optional<std::string> image;
    std::optional<std::vector<CanNodeOption>> can;
    std::optional<uint32_t> can_rate;
    std::optional<uint16_t> gdb;
    bool answered = false;  // --help or --version printed
};

constexpr char kTool[] = "qlrt-sim";
int usage_error(const std::string& msg) { return qlrt::usage_error(kTool, msg); }

// Turns an option value into a wiring; on a refusal it returns false and leaves out as it was.
// UART7 passes modbus_allowed as false, so "modbus" falls through to the refusal there.
bool parse_uart(const std::string& s, bool modbus_allowed, UartWiring& out) {
    if (s == "none") {
        out.kind = UartWiring::Kind::None;
    } else if (s == "modbus" && modbus_allowed) {
        // Reached only where the caller allows it; the board creates the Modbus device itself from
        // the flags main sets, so nothing but the kind is kept.
        out.kind = UartWiring::Kind::Modbus;
    } else if (s.rfind("pty:", 0) == 0 && s.size() > 4) {
        // The size test refuses a bare "pty:", which is 4 characters long and has no path.
        // "pty:/tmp/u0" gives the path "/tmp/u0".
        out.kind = UartWiring::Kind::Pty;
        out.path = s.substr(4);
    } else {
        return false;
    }
    return true;
}

// "echo,ack,socketcand:29536"; "none" alone for no node. Empty string: fine.
std::string parse_can(const std::string& s, std::vector<CanNodeOption>& out) {
    // Matches only when none is the whole text; out stays empty, which adds no node. Inside a
    // list, none is an error further down.
    if (s == "none") return {};
    size_t from = 0;
    for (;;) {
        // For "echo,ack" the first turn finds the comma at 4, takes "echo" and sets from to 5; the
        // second finds no comma, takes "ack" and returns. After a trailing comma, from equals the
        // length, which substr still allows, and the empty item is refused as unknown.
        const size_t comma = s.find(',', from);
        const std::string item = s.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        CanNodeOption n;
        if (item == "echo" || item == "ack") {
            n.kind = item;
        } else if (item.rfind("socketcand:", 0) == 0) {
            const std::string p = item.substr(11);
            const auto port = qlrt::parse_whole(p, 1, 65535);
            if (!port) return "--can: socketcand needs a port from 1 to 65535, not " + qlrt::quoted(p);
            // Two servers cannot listen on one port, so a repeated port is reported here as a
            // usage error rather than failing later in set-up. The parsed numbers are compared.
            // Repeated echo or ack items are accepted and each becomes a node.
            for (const CanNodeOption& o : out)
                if (o.kind == "socketcand" && o.port == *port) return "--can: two socketcand servers on port " + p;
            n.kind = "socketcand";
            // The cast loses nothing, since parse_whole has already limited the value to 65535.
            n.port = static_cast<uint16_t>(*port);
        } else if (item == "none") {
            return "--can: none cannot be combined with other nodes";
        } else {
            return "--can needs a list of echo, ack, socketcand:PORT or none, not " + qlrt::quoted(item);
        }
        out.push_back(n);
        if (comma == std::string::npos) return {};
        from = comma + 1;
    }
}

// Returns -1 when the arguments are good (o.answered: --help or --version was
// printed, and the program ends with status 0), else the exit status (2 on a
// usage error, with its message on standard error).
int parse(int argc, char** argv, Options& o) {
    // What is wired to a UART, given once.
    auto uart = [](const char* name, UartWiring& u, bool modbus) {
        // u is captured by reference and refers to a member of the caller's Options, so it is
        // still alive when read_options runs the check. The flag modbus steers both the wording of
        // the expected value and what parse_uart accepts, which keeps the two in step.
        return qlrt::value(
            0, name, modbus ? "modbus, pty:PATH or none" : "pty:PATH or none",
            [&u, modbus](const std::string& v, std::string&) { return parse_uart(v, modbus, u); }, true);
    };
    // The result has three meanings for the code below: negative to go on with the parsed options,
    // 0 when help or version was printed, positive for an exit status.
    const int r = qlrt::read_options(
        {kTool, kUsage}, argc, argv,
        {
            qlrt::text(0, "usb", "a path", o.usb, true),
            qlrt::value(0, "usbredir", "a TCP port from 0 to 65535", qlrt::whole(0, 65535, o.usbredir), true),
            qlrt::value(0, "for", "a number of seconds from 0 to 1e7", qlrt::decimal(0, kMaxSeconds, o.seconds)),
            qlrt::value(
                0, "speed", "a number above 0 or max",
                [&](const std::string& v, std::string&) {
                    // max is stored as 0, which Pacer reads as no pacing at all.
                    if (v == "max") {
                        o.speed = 0;
                        return true;
                    }
                    // The range given here includes 0, so 0 is excluded separately below. Pacer
                    // divides by the speed, and 0 is already taken by max.
                    const auto x = qlrt::parse_decimal(v, 0, kMaxSeconds);
                    if (x && *x > 0) o.speed = *x;
                    return x && *x > 0;
                },
                true),
            qlrt::text(0, "flash", "a file name", o.flash, true),
            qlrt::text(0, "eeprom", "a file name", o.eeprom, true),
            qlrt::flag(0, "strap-low", o.strap_low),
            uart("uart0", o.uart0, true),
            uart("uart1", o.uart1, true),
            uart("uart7", o.uart7, false),
            qlrt::value(
                0, "core", "host or chip",
                [&](const std::string& v, std::string&) {
                    // With the spelling settled here, later code need only compare with "chip" and
                    // can take anything else as the host core.
                    if (v != "host" && v != "chip") return false;
                    o.core = v;
                    return true;
                },
                true),
            qlrt::text(0, "image", "a file name", o.image, true),
            qlrt::value(
                0, "can", "a list of echo, ack, socketcand:PORT or none",
                [&](const std::string& v, std::string& why) {
                    // The message from parse_can goes out through why, since it names the faulty
                    // item and so says more than the general description of the option. An empty
                    // message means the list was good.
                    std::vector<CanNodeOption> nodes;
                    why = parse_can(v, nodes);
                    o.can = std::move(nodes);
                    return why.empty();
                },
                true),
            qlrt::value(
                0, "can-rate", "a bit rate from 1 to 1M bit/s (500000, 500k, 1M)",
                [&](const std::string& v, std::string&) { return bool(o.can_rate = qlrt::parse_can_bit_rate(v)); },
                true),
            qlrt::value(0, "gdb", "a TCP port from 0 to 65535", qlrt::whole(0, 65535, o.gdb), true),
        });
    // This function returns -1 both for good arguments and for a printed help text, so the flag is
    // what tells main to end with status 0 instead of starting a board.
    if (r == 0) o.answered = true;
    // A result of 0 or above skips the checks below: after --help or an error, conflicts between
    // options no longer matter.
    if (r >= 0) return r == 0 ? -1 : r;
    // A missing --core counts as host, so --image alone is refused too.
    if (o.image && o.core.value_or("host") != "chip") return usage_error("--image needs --core chip");
    // usbredir takes the place of the virtual PC, and it is that PC's serial port that --usb would
    // expose.
    if (o.usbredir && !o.usb.empty()) return usage_error("--usb and --usbredir exclude each other");
    // Each pseudo-terminal needs a path of its own.
    std::vector<std::string> paths;
    // An old symlink at a path is replaced, so without this check a second pseudo-terminal with
    // the same path would take the link away from the first.
    if (!o.usb.empty()) paths.push_back(o.usb);
    for (const UartWiring* u : {&o.uart0, &o.uart1, &o.uart7})
        if (u->kind == UartWiring::Kind::Pty) paths.push_back(u->path);
    // Compares each pair once. There are at most four paths: USB and three UARTs.
    for (size_t i = 0; i < paths.size(); ++i)
        for (size_t j = i + 1; j < paths.size(); ++j)
            if (paths[i] == paths[j]) return usage_error("two pseudo-terminals at " + paths[i]);
    return -1;
}

using Clock = std::chrono::steady_clock;

// Turns of the run loop: a slice of virtual time, then the bridges. A slice is
// as long as the core runs in about kTurn of wall time (measured as it runs,
// so a slow core still serves the pseudo-terminals every millisecond or so),
// and at most a millisecond of wall time at the chosen speed. Paced runs sleep
// until the wall clock catches up; a run that cannot keep up says so once.
class Pacer {
public:
    // Only the pointer to the core's name is kept, so the text must outlive the Pacer; main passes
    // string literals.
    Pacer(double speed, const char* core) : speed_(speed), core_(core) {}

    // Makes this moment the common origin of wall time and virtual time. wall0_ and paced_from_
    // must be set together, because pace() compares the distances from both. main calls it before
    // the loop and on each turn the debugger holds the board, and pace() calls it after a large
    // lag. The settling point is set on the first call only, or later calls would keep pushing the
    // warning away.
    void start(sim::Cycles now) {
        wall0_ = Clock::now();
        paced_from_ = now;
        if (!began_) {
            began_ = true;
            settled_at_ = now + kSettle;
        }
    }
    sim::Cycles slice() const {
        // At speed 1 the cap is 1 ms of virtual time, at speed 10 it is 10 ms. At speed 100 it
        // would be 100 ms, but the clamp below holds it to 50 ms.
        const double cap = speed_ == 0 ? double(kMaxSlice) : double(sim::ms(1)) * speed_;
        // Virtual time the core gets through in 0.5 ms of wall time. A core measured at 10 times
        // real time fits 5 ms, so at speed 1 the 1 ms cap decides; one at half real time fits 0.25
        // ms, and that decides.
        const double fits = rate_ * std::chrono::duration<double>(kTurn).count();
        // The lower bound keeps the run moving with a very slow core or a tiny speed: at 0.01
        // times real time only 5 us would fit, and 20 us are run.
        return static_cast<sim::Cycles>(std::clamp(std::min(cap, fits), double(kMinSlice), double(kMaxSlice)));
    }
    // A slice of `virt` cycles took `wall`.
    void ran(sim::Cycles virt, Clock::duration wall) {
        // The floor prevents a division by zero when the clock shows no time between two readings.
        const double s = std::max(std::chrono::duration<double>(wall).count(), 1e-7);
        // Cycles per wall second, smoothed over a few turns.
        rate_ += (double(virt) / s - rate_) * 0.25;
    }
    void pace(sim::Cycles now) {
        if (speed_ == 0) return;  // as fast as it goes
        // Keep virtual time in step with the wall clock (times the speed).
        const auto ahead = std::chrono::nanoseconds(
            static_cast<int64_t>(double(now - paced_from_) * (1e9 / sim::kCyclesPerSecond) / speed_));
        // Ten milliseconds of virtual time at speed 2 are due 5 ms after the origin. Since the due
        // time is counted from the origin and not from the previous turn, a sleep that lasts too
        // long is made up by shorter sleeps afterwards.
        const Clock::time_point due = wall0_ + ahead;
        const Clock::time_point t = Clock::now();
        if (due > t) {
            // A lag of up to kMaxLag takes neither branch: the next slice then starts at once and
            // the run catches up without sleeping.
            std::this_thread::sleep_until(due);
        } else if (t - due > kMaxLag) {
            // Must come before start(), which overwrites the two origins this report is computed
            // from.
            behind(now, t);
            start(now);  // too far behind: carry on from here instead of racing
        }
    }

private:
    // The stretch since the last catch-up fell kMaxLag behind: its pace, once
    // the start-up (the instruction core translating the image) is past.
    void behind(sim::Cycles now, Clock::time_point t) {
        // A lag before the settling point leaves warned_ false, so a later one is still reported.
        if (warned_ || now < settled_at_) return;
        warned_ = true;
        const double virt = double(now - paced_from_) / sim::kCyclesPerSecond;
        const double wall = std::chrono::duration<double>(t - wall0_).count();
        // With speed 1, 0.3 s of virtual time in 0.6 s of wall time gives 0.5, reported as 50 %
        // behind. At speed 2 the same stretch is 75 % behind. The division by speed_ in the
        // message holds because pace() returns early for speed 0.
        const double x = wall > 0 ? virt / wall : 0;
        std::fprintf(stderr,
                     "qlrt-sim: the %s core cannot keep %g x real time here: %.3f s of virtual time took %.3f s "
                     "(%.2f x real time, %.0f %% behind); it runs as fast as it can\n",
                     core_, speed_, virt, wall, x, 100.0 * (1.0 - x / speed_));
    }

    // Half the millisecond of wall time that the cap in slice() allows, which leaves a paced run
    // time for the bridges and for catching up.
    static constexpr auto kTurn = std::chrono::microseconds(500);
    static constexpr sim::Cycles kMinSlice = sim::us(20);
    static constexpr sim::Cycles kMaxSlice = sim::ms(50);
    double speed_;
    const char* core_;
    double rate_ = double(sim::kCyclesPerSecond);  // real time, until the first slice is measured
    // Counted in virtual time from the first start(), so a slow core takes longer than a second of
    // wall time to reach it.
    static constexpr sim::Cycles kSettle = sim::seconds(1);
    Clock::time_point wall0_{};
    sim::Cycles paced_from_ = 0;
    bool began_ = false;
    sim::Cycles settled_at_ = 0;
    bool warned_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    // Here -1 means carry on, and anything else is the exit status.
    if (int r = parse(argc, argv, opt); r >= 0) return r;
    if (opt.answered) return 0;

    // A stop request is only looked at between turns of the loop below, so main returns in the
    // normal way and the destructors run, which is how the symlinks get removed.
    qlrt::catch_stop_signals({.hangup = true, .ignore_pipe = true});

    sim::BoardOptions board_options;
    board_options.flash_image = opt.flash.value_or("");
    board_options.eeprom_image = opt.eeprom.value_or("");
    board_options.strap_low = opt.strap_low;
    board_options.modbus_uart0 = opt.uart0.kind == UartWiring::Kind::Modbus;
    board_options.modbus_uart1 = opt.uart1.kind == UartWiring::Kind::Modbus;
    // A missing --core compares unequal to "chip", so the board then keeps its default core.
    if (opt.core == "chip") board_options.core = sim::CoreKind::Instruction;
    board_options.image = opt.image.value_or("");
    board_options.usb_attached = !opt.usbredir;  // a usbredir client plugs the board in
    // The order of these declarations matters: locals are destroyed in reverse, so the bridges and
    // servers, which were given the board's machine or its lines, go before the board. They are
    // declared outside the try block so that they live for the whole run.
    std::unique_ptr<sim::Board> board_holder;
    std::unique_ptr<sim::PtyBridge> usb_pty;
    std::unique_ptr<sim::UsbRedirServer> usbredir;
    std::vector<std::unique_ptr<sim::UartPty>> uart_ptys;      // go before the board's lines
    // These pointers are used once more after the loop, for the dropped-frame report, while the
    // board still exists.
    std::vector<const sim::SocketcandNode*> socketcand_nodes;  // owned by the board
    try {
        board_holder = std::make_unique<sim::Board>(board_options);
        if (!opt.usb.empty()) usb_pty = std::make_unique<sim::PtyBridge>(opt.usb);
        if (opt.usbredir) {
            usbredir = std::make_unique<sim::UsbRedirServer>(board_holder->machine, *board_holder->chip.usb,
                                                             *opt.usbredir);
            usbredir->on_note = [](const std::string& s) { std::fprintf(stderr, "qlrt-sim: %s\n", s.c_str()); };
            // Prints the port the server reports and not the option's value, which may be 0 for a
            // free port.
            std::fprintf(stderr, "qlrt-sim: usbredir server on 127.0.0.1:%u\n", unsigned(usbredir->port()));
        }
        // The first number is the index into uart_line as well as the UART's number, hence 7 for
        // the third entry.
        const std::pair<unsigned, const UartWiring*> uarts[] = {{0, &opt.uart0}, {1, &opt.uart1}, {7, &opt.uart7}};
        for (const auto& [index, wiring] : uarts) {
            if (wiring->kind != UartWiring::Kind::Pty) continue;
            // Each UartPty sits in its own heap object because the line is given a raw pointer to
            // it; growing the vector moves the unique_ptrs but not the objects.
            uart_ptys.push_back(std::make_unique<sim::UartPty>(board_holder->machine, wiring->path));
            board_holder->uart_line[index]->attach(uart_ptys.back().get());
        }
        const uint32_t can_rate = opt.can_rate.value_or(kDefaultCanRate);
        // value_or returns a copy of the list, which the range-for keeps alive until the loop
        // ends.
        for (const CanNodeOption& n : opt.can.value_or(std::vector<CanNodeOption>{})) {
            if (n.kind == "socketcand") {
                auto node = std::make_unique<sim::SocketcandNode>(board_holder->machine, n.port, can_rate);
                // The pointer has to be taken before the move on the next line, which leaves node
                // empty.
                socketcand_nodes.push_back(node.get());
                board_holder->add_can_node(std::move(node));
            } else {
                // Only echo and ack get here, since parse_can lets no other kind through.
                board_holder->add_can_node(n.kind, can_rate);
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qlrt-sim: %s\n", e.what());
        return 1;
    }
    sim::Board& board = *board_holder;
    sim::UsbHost& host = *board.usb_host;

    board.power_on();
    if (board.stopped()) return 1;  // the image could not be loaded; the reason is on stderr
    // --for is measured from this point, so any virtual time that power_on() used is not counted.
    const sim::Cycles t0 = board.machine.now();
    // Rounding to the nearest cycle avoids losing one when the product lands just below a whole
    // number. With --for 0 the limit is 0 and the loop ends before running a slice.
    const sim::Cycles limit = opt.seconds ? static_cast<sim::Cycles>(std::llround(*opt.seconds * sim::kCyclesPerSecond))
                                          : sim::kNever;
    Pacer pacer(opt.speed.value_or(1.0), board.instruction_core ? "chip" : "host");
    bool client_was_open = false;
    int status = 0;
    std::unique_ptr<sim::GdbStub> gdb;
    if (opt.gdb) {
        if (!board.instruction_core) return usage_error("--gdb needs --core chip");
        try {
            // Created before the first run_for(), so the debugger can hold the board before the
            // loop has run any of it. The callback refers to board, which outlives the stub.
            gdb = std::make_unique<sim::GdbStub>(*board.instruction_core, *opt.gdb, [&board] { board.system_reset(); });
        } catch (const std::exception& e) {
            std::fprintf(stderr, "qlrt-sim: %s\n", e.what());
            return 1;
        }
        std::fprintf(stderr, "qlrt-sim: gdb server on 127.0.0.1:%u, the board waits for it\n", unsigned(gdb->port()));
    }

    // The origin is set as late as possible, so the time spent on set-up does not count as lag.
    pacer.start(board.machine.now());
    while (!qlrt::stop_requested()) {
        const sim::Cycles done = board.machine.now() - t0;
        if (done >= limit) break;
        if (gdb) {
            // The argument is 0 while the board runs, so polling does not hold up the slice, and
            // 10 while it is held, when there is nothing else to do.
            gdb->poll(gdb->running() ? 0 : 10);
            if (gdb->kill_requested()) break;
            if (!gdb->running()) {  // held by the debugger: virtual time stands still
                // Moves the origin along on each held turn. Otherwise the wall time spent at a
                // breakpoint would look like lag once the board continues, and could set off the
                // warning. The continue also passes over the USB bridges while the board is held.
                pacer.start(board.machine.now());
                continue;
            }
        }
        // The last slice is shortened to end at the limit. The subtraction cannot go below zero,
        // because done >= limit has just left the loop.
        const sim::Cycles slice = std::min<sim::Cycles>(pacer.slice(), limit - done);
        const Clock::time_point turn = Clock::now();
        const bool ran = board.run_for(slice);
        // Only run_for() is timed; including the bridges or the sleep in pace() would make the
        // core look slower than it is and shrink the slices.
        pacer.ran(slice, Clock::now() - turn);
        // The board cannot go on after a false result, so each path here leaves the loop, and the
        // boot-loader case is split off only to choose the status.
        if (!ran) {
            if (board.machine.in_boot_loader()) {
                // The PC has seen the board's USB device disconnect.
                std::fprintf(stderr, "qlrt-sim: the board entered the ROM USB boot loader\n");
                status = kExitBootLoader;
            } else {
                status = 1;  // the core stopped; the reason is on stderr already
            }
            break;
        }
        if (gdb) gdb->after_run();
        if (usbredir) {
            usbredir->poll();
        } else if (usb_pty) {
            // A request goes to the virtual PC only when the client opens or closes the
            // pseudo-terminal, not on each turn; both line states follow the client together.
            const bool open = usb_pty->client_open();
            if (open != client_was_open && host.enumerated()) host.set_control_line_state(open, open);
            client_was_open = open;
            // The limit is tested before each read, so the queue can pass it by one chunk. Beyond
            // it, bytes stay in the pseudo-terminal and the writing program is slowed down instead
            // of losing data.
            while (host.pending_write() < kMaxQueuedForBoard) {
                const std::string in = usb_pty->read_some();
                if (in.empty()) break;
                host.write(in);
            }
            const std::string out = host.read();
            if (!out.empty()) usb_pty->write(out);
            // Called even when nothing new came from the board, so that bytes left over from
            // earlier turns still get out to a slow reader.
            usb_pty->flush();
            // A program that stops reading holds the board off, as a PC's
            // serial driver does: no bulk IN polls while its buffer is full.
            host.set_reading(!usb_pty->full());
        } else {
            (void)host.read();
        }
        // Comes last, so the time the bridges took is part of the turn and shortens the sleep.
        pacer.pace(board.machine.now());
    }
    // Runs however the loop ended; frames dropped for slow clients are only reported and do not
    // change the exit status.
    for (const sim::SocketcandNode* n : socketcand_nodes)
        if (const uint64_t lost = n->server().dropped_frames(); lost != 0)
            std::fprintf(stderr, "qlrt-sim: socketcand:%u: %llu frames dropped for clients that did not read\n",
                         unsigned(n->port()), static_cast<unsigned long long>(lost));
    // Still 0 after a stop signal, a reached --for limit or a kill from gdb.
    return status;
}
