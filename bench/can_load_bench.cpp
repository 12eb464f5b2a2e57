// qlrt-can-bench: CAN receive under load. Another node sends frames of one
// shape, evenly spaced to fill the bus to a given share (100 %: back to back),
// while the board reports them on the USB link to the virtual PC; optionally
// both Modbus devices answer the board's polls (the board logs every answer in
// the SPI flash) and the PC sends commands all along. Each run is a process of
// its own (the firmware's state lives in its statics); the figures of a run on
// the instruction core are exact for an image, so the table compares commits.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CAN0.h"
#include "qlrt/board_link.h"
#include "qlrt/options.h"
#include "sim/board.h"
#include "sim/can_bus.h"
#include "sim/instruction_core.h"
#include "sim/usb_host.h"
#include "usb_dev_serial.h"

namespace {

// The ranges and defaults stated in this text are set a second time in RunSetup and in main's
// option table, so a change to one needs the same change in the other.
const char kUsage[] =
    "Usage: qlrt-can-bench [OPTIONS]\n"
    "CAN receive under load: a node on the bus sends frames of one shape, evenly spaced\n"
    "to the chosen bus load, while the board reports them to the virtual PC. Prints a\n"
    "table with one row per run (each run a process of its own).\n"
    "\n"
    "Without --shape, --rate, --load, --devices or --commands: the goal rows, on the\n"
    "instruction core, every shape at 100 % load at 1 Mbit/s, bare and with both\n"
    "devices logging and commands flowing (10 runs of 2 s of virtual time; a few\n"
    "minutes). Any of those options picks one run; options left out take the\n"
    "defaults below. --sweep runs every shape at every load and both rates, bare and\n"
    "with devices and commands (100 runs: long on the instruction core; use --jobs).\n"
    "\n"
    "Options:\n"
    "  --core chip|host   what runs the firmware: the chip image on the instruction core\n"
    "                     (default; cycle figures are the core's) or the host build (the\n"
    "                     cycle columns are then '-')\n"
    "  --image ELF        with --core chip: the image (default: the built one)\n"
    "  --cycles MODEL     with --core chip: the instruction core's cycle model, m4 (the\n"
    "                     Cortex-M4's documented timings and the flash's wait states;\n"
    "                     the default where the core has it) or simple (one cycle an\n"
    "                     instruction, one more for a taken branch)\n"
    "  --shape SHAPE      std0, std8 (standard identifier, 0 or 8 data bytes), ext0,\n"
    "                     ext8 (extended identifier), rtr (standard remote frames, which\n"
    "                     the board's receive object does not take: none is reported);\n"
    "                     default std0\n"
    "  --rate BPS         bus bit rate: 1000000 (default) or 500000\n"
    "  --load PCT         share of the bus the frames fill, 1 to 100 (default 100)\n"
    "  --seconds S        virtual seconds of load per run, 0.01 to 600 (default 2)\n"
    "  --devices          both Modbus devices answer the board's polls (logging)\n"
    "  --commands         the PC sends a command (Who?., CANBus.Status., UART1.Status.\n"
    "                     in turn) every 5 ms once the last one is answered\n"
    "  --sweep            the full sweep described above\n"
    "  --jobs N           runs at a time, 1 to 64 (default 1; more runs at once make\n"
    "                     speed_x lower, the other figures stay)\n"
    "  --tsv              tab-separated output: a header line, then one row per run\n"
    "  -h, --help         show this help and exit\n"
    "      --version      show the version and exit\n"
    "\n"
    "Columns: frames on the bus (the load and what was still queued then); report lines\n"
    "the PC got with a good CRC; frames the board counted as lost; frames neither\n"
    "reported nor counted (unacc, must be 0); lines with a bad CRC; the board's busy\n"
    "cycles (handlers, and main-loop passes beyond an idle pass) per reported frame and\n"
    "as a share of the run; the worst interrupt latency and the longest stretch with\n"
    "interrupts masked, in cycles; the highest fill of the CAN receive ring (frames;\n"
    "the USB transmit ring in bytes in the table); how fast the core ran (virtual over\n"
    "wall time). In the devices column: none, logging, cmds, logging+cmds. In the\n"
    "table, cmds: commands answered/sent and the slowest reply. '-' where the core\n"
    "gives no such figure.\n"
    "\n"
    "Exit status: 0 when every run completed, 1 if a run failed (the board stopped,\n"
    "the PC did not enumerate it, a frame was neither reported nor counted lost),\n"
    "2 on a usage error.\n";

// Counted in 1 ms steps of virtual time. The drain loop ends sooner once the node's queue is empty
// and the frames are accounted for.
constexpr uint64_t kDrainLimitMs = 2000;  // after the load: what waits in the rings goes out
// Least time between the sending of two commands; the earlier one must be answered as well, so a
// slow reply stretches the gap.
constexpr uint64_t kCommandGap = sim::ms(5);

struct Shape {
    const char* key;
    const char* name;
    bool extended, remote;
    uint8_t length;
};
// RunSetup keeps pointers into this table, which is static and so still valid in a forked child.
// The order here is the order of the rows, and the first entry is the default shape.
constexpr Shape kShapes[] = {
    {"std0", "standard, 0 bytes", false, false, 0}, {"std8", "standard, 8 bytes", false, false, 8},
    {"ext0", "extended, 0 bytes", true, false, 0},  {"ext8", "extended, 8 bytes", true, false, 8},
    {"rtr", "remote, standard", false, true, 0},
};
constexpr unsigned kLoads[] = {100, 90, 75, 50, 25};
constexpr uint32_t kRates[] = {1000000, 500000};

// Default takes the M4 model where the core offers a choice and accepts the simple one elsewhere,
// while an explicit M4 fails the run if the core lacks it.
enum class Cycles { Default, Simple, M4 };

// LoadNode holds a reference to the setup it is given, so a setup must outlive the board of its
// run.
struct RunSetup {
    bool chip = true;
    std::string image;
    Cycles cycles = Cycles::Default;
    const Shape* shape = &kShapes[0];
    uint32_t rate = 1000000;
    unsigned load = 100;
    bool devices = false, commands = false;
    double seconds = 2;
};

// One run's figures, passed from the run's process to the table.
struct Result {
    bool completed = false;  // the run went to its end (a row to print)
    bool ok = false;         // and every frame is accounted for
    uint64_t on_bus = 0, reported = 0, lost = 0, bad = 0;
    int64_t unaccounted = 0;
    bool cycles_known = false;  // instruction core: the busy-cycle columns hold
    // Both in cycles of the load window; the CPU column is 100 * busy / window.
    uint64_t busy = 0, window = 0;
    int64_t worst_latency = -1, longest_masked = -1;  // -1: no figure
    // 0 means that the core did not say which vector it was; latency() then prints the bare
    // number.
    unsigned worst_latency_vector = 0;
    int64_t max_ring = -1, max_usb_ring = -1;
    double speed_x = 0;
    uint64_t commands_sent = 0, commands_answered = 0;
    uint64_t worst_reply = 0;  // cycles from a command's frame to its reply
    // A fixed array and not a std::string, because the whole struct crosses the pipe as raw bytes.
    // Any new member must likewise be plain data without pointers.
    char error[160] = {};
};

// Lines from the board: CAN report lines, and the first line of each command's reply.
struct Tally {
    uint64_t reports = 0, bad = 0, replies = 0;
    qlrt::LineSplitter lines;
    void take(const std::string& s) {
        lines.feed(s, [this](const std::string& line) {
            // rfind with position 0 tests the start of the line alone, so the same words further
            // along do not match.
            if (line.rfind("CANBus.SDID=", 0) == 0 || line.rfind("CANBus.EXID=", 0) == 0) {
                ++(qlrt::line_crc(line) == qlrt::LineCrc::Ok ? reports : bad);
            } else if (line.rfind("I am Torvik", 0) == 0 || line.rfind("CANBus Speed is", 0) == 0 ||
                       line.rfind("UART1 baud rate is", 0) == 0) {
                // These prefixes belong to the commands run() sends in turn. One match per reply
                // is what lets it compare commands sent with replies, so a new command there needs
                // its first reply line here.
                ++replies;
            }
        });
    }
};

// A firmware variable: the host build's own, or the chip image's of that name.
class Firmware {
public:
    explicit Firmware(sim::Board& b) : board_(b) {}
    // On the chip image `host` gives just the type and size to read, so the variable must have the
    // same layout in both builds. Empty when the image lacks the symbol or the memory cannot be
    // read.
    template <class T>
    std::optional<T> get(const volatile T& host, const char* symbol) {
        if (!board_.instruction_core) return const_cast<const T&>(host);
        const auto addr = board_.instruction_core->symbol(symbol);
        T v{};
        if (!addr || !board_.instruction_core->read_memory(*addr, &v, sizeof v)) return std::nullopt;
        return v;
    }

private:
    sim::Board& board_;
};

// Busy cycles on the instruction core: every handler's, and each main-loop pass
// beyond an idle one. The core tells each pass's start, and the idle passes it
// skipped whole, so the skipping and the block-wise running stay on.
class ChipMeter {
public:
    // Needs a board with an instruction core. The callbacks capture `this`, so the meter must stay
    // at one address while the core runs; run() builds it in place inside an optional.
    explicit ChipMeter(sim::Board& b) : board_(b), core_(*b.instruction_core) {
        core_.on_exception = [this](unsigned, bool entry) { exception(entry); };
        core_.on_main_loop = [this](uint64_t skipped, sim::Cycles each) { pass(skipped, each); };
    }
    // The median thread cycles of the passes since the last call (0: none).
    uint64_t take_median_pass() {
        // Taking the list out leaves it empty, so the next call covers just the passes noted after
        // this one.
        auto p = std::exchange(passes_, {});
        std::sort(p.begin(), p.end());
        uint64_t total = 0;
        for (const auto& [cycles, n] : p) total += n;
        // Median weighted by the pass counts. With 40 cycles x7, 90 x2 and 100 x1 the total is 10,
        // and the first entry already brings `seen` to 7, above 5, so 40 is returned. An even
        // split, 40 x5 and 90 x5, gives the longer, 90.
        uint64_t seen = 0;
        for (const auto& [cycles, n] : p)
            if ((seen += n) > total / 2) return cycles;
        return 0;
    }
    // From here on note() charges what a pass takes beyond `c`. Recording stops so that the list
    // does not grow through the whole load.
    void set_idle_pass(uint64_t c) {
        idle_pass_ = c;
        recording_ = false;
    }
    // Clears the two reported sums and leaves handler_all_ and last_pass_ alone: they form the
    // running thread clock, and zeroing handler_all_ would make the next pass look longer by all
    // the handler time so far.
    void reset() {
        handler_total_ = 0;
        busy_thread_ = 0;
    }
    uint64_t busy() const { return handler_total_ + busy_thread_; }

private:
    // Time outside handlers since the start: the machine's clock less the finished handlers. The
    // difference of two readings is therefore main-loop time, whatever interrupts came in between.
    uint64_t thread_cycles() const { return board_.machine.now() - handler_all_; }
    // Times the outermost handler from entry to exit, so nested ones are not counted twice. Entry
    // at 100, a nested one from 120 to 150 and exit at 200 add 100 cycles.
    void exception(bool entry) {
        if (entry) {
            if (depth_++ == 0) entered_ = board_.machine.now();
            return;
        }
        // An exit at depth 0 belongs to a handler entered before the meter was attached and is
        // ignored; an exit that leaves the depth above 0 ends a nested handler.
        if (depth_ == 0 || --depth_ > 0) return;
        const uint64_t c = board_.machine.now() - entered_;
        handler_all_ += c;
        handler_total_ += c;
    }
    // Covers the stretch since the last call: one pass that was run and `skipped` idle ones of
    // `each` cycles. With 500 thread cycles gone by, 4 skipped and 80 each, it notes one pass of
    // 500 - 320 = 180 and four of 80.
    void pass(uint64_t skipped, uint64_t each) {
        const uint64_t t = thread_cycles();
        // 0 means no earlier pass start is known; the first call just sets the mark.
        if (last_pass_ != 0) {
            note(t - skipped * each - last_pass_, 1);
            if (skipped != 0) note(each, skipped);
        }
        last_pass_ = t;
    }
    void note(uint64_t cycles, uint64_t n) {
        if (recording_) passes_.emplace_back(cycles, n);
        // No charge before the idle length is set. The comparison also keeps the unsigned
        // difference from wrapping for a pass shorter than the idle one. With idle at 80, a pass
        // of 180 adds 100.
        if (idle_pass_ != 0 && cycles > idle_pass_) busy_thread_ += n * (cycles - idle_pass_);
    }
    sim::Board& board_;
    sim::InstructionCore& core_;
    unsigned depth_ = 0;
    uint64_t entered_ = 0, handler_all_ = 0, handler_total_ = 0, busy_thread_ = 0;
    uint64_t last_pass_ = 0, idle_pass_ = 0;
    std::vector<std::pair<uint64_t, uint64_t>> passes_;  // thread cycles, passes of that length
    bool recording_ = true;
};

// The node that loads the bus: frames of one shape, each started `100 / load`
// frame times after the last (back to back at 100 %), until `stop`.
class LoadNode : public sim::CanQueueNode {
public:
    LoadNode(sim::Machine& m, const RunSetup& s, std::function<void()> on_each)
        : CanQueueNode(s.rate), m_(m), setup_(s), on_each_(std::move(on_each)) {}
    // The pending event captures `this`, so it must be cancelled before the node goes. An id of 0
    // means that none is pending.
    ~LoadNode() override {
        if (event_) m_.sched().cancel(event_);
    }
    const char* name() const override { return "load"; }
    // Two ways to pace the frames: at 100 % the end of one own frame queues the next, with no
    // timer; below that a scheduler event starts each frame at its computed time.
    void start(sim::Cycles stop) {
        stop_ = stop;
        if (setup_.load >= 100) {
            top_up();
        } else {
            next_at_ = m_.now();
            schedule();
        }
    }
    // The base class handles the frame first, before top_up() looks at the queue length.
    // `on_each_` runs for other nodes' frames too, while the refill follows own frames alone.
    void on_frame(const sim::CanFrame& f, sim::Cycles at, bool own) override {
        CanQueueNode::on_frame(f, at, own);
        if (on_each_) on_each_();
        if (own && setup_.load >= 100) top_up();
    }

private:
    sim::CanFrame make() {
        sim::CanFrame f;
        const Shape& s = *setup_.shape;
        f.extended = s.extended;
        f.remote = s.remote;
        // Both multipliers are odd, so the identifiers run through the whole masked range before
        // one repeats. Standard: 1 gives 7, 2 gives 14, and 293 gives 2051, which the mask turns
        // into 3.
        f.id = (s.extended ? 0x12345u * id_ : 7u * id_) & (s.extended ? 0x1FFFFFFFu : 0x7FFu);
        f.dlc = s.length;
        // Data differs from frame to frame and byte to byte, cut to 8 bits: for `id_` 9 the first
        // byte is 279 - 256 = 23.
        for (uint8_t i = 0; i < s.length; ++i) f.data[i] = static_cast<uint8_t>(id_ * 31 + i);
        ++id_;
        return f;
    }
    // Two are kept queued so that the next is ready when one ends and the bus has no gap. Nothing
    // is added from `stop_` on, but what is queued by then still goes out, and run() waits for it.
    void top_up() {
        while (queued() < 2 && m_.now() < stop_) send(make());
    }
    // One event is pending at a time, and each sets up the next until the planned start reaches
    // `stop_`.
    void schedule() {
        if (next_at_ >= stop_) return;
        event_ = m_.sched().at(next_at_, [this] {
            // This event is being spent; clearing the id first keeps the destructor from
            // cancelling it later.
            event_ = 0;
            const sim::CanFrame f = make();
            send(f);
            const uint64_t bits = sim::can_frame_bits(f).total;
            // Counted from the planned start and not from the present time, so delays do not add
            // up. At 25 % a frame of 60 bits gives 6000 / 25 = 240 bit times from start to start,
            // a quarter of them filled. Multiplying by 100 before the divisions keeps the
            // fraction, and the bit count is that of the frame just sent.
            next_at_ += sim::can_bit_cycles(bits * 100, setup_.rate) / setup_.load;
            schedule();
        });
    }
    sim::Machine& m_;
    const RunSetup& setup_;
    std::function<void()> on_each_;
    sim::Cycles stop_ = 0, next_at_ = 0;
    sim::Scheduler::Id event_ = 0;
    uint32_t id_ = 1;
};

// The instruction core's cycle model, where it offers a choice; false when the
// one asked for is not there.
template <class Core>
constexpr bool kHasM4 = requires(Core& core) {
    // Checked at compile time for being valid and not executed, so the bench also builds with a
    // core that has no choice of model.
    core.set_cycle_model(Core::CycleModel::CortexM4);
};

template <class Core>
bool set_cycles(Core& core, Cycles c) {
    // The branch not taken is discarded in a template, so its names need not exist in such a core.
    if constexpr (kHasM4<Core>) {
        core.set_cycle_model(c == Cycles::Simple ? Core::CycleModel::Simple : Core::CycleModel::CortexM4);
        return true;
    } else {
        // Without a choice, Default and Simple are both met by the one model there is; an explicit
        // M4 is refused.
        return c != Cycles::M4;
    }
}
// The core's own load counters (worst interrupt latency, longest masked
// stretch), where this core has them.
template <class Core>
void reset_load(Core& core) {
    if constexpr (requires { core.reset_counters(); }) core.reset_counters();
}
template <class Core>
void take_load(Core& core, Result& r) {
    // A core without these counters leaves both fields at -1, which the table prints as '-'. The
    // vector is tested for separately below, as a core may have the latency without it.
    if constexpr (requires {
                      core.load().worst_latency;
                      core.load().longest_masked;
                  }) {
        const auto l = core.load();
        r.worst_latency = static_cast<int64_t>(l.worst_latency);
        r.longest_masked = static_cast<int64_t>(l.longest_masked);
        if constexpr (requires { l.worst_latency_vector; }) r.worst_latency_vector = l.worst_latency_vector;
    }
}

// `completed` keeps its value, false for a run that stopped early, so main prints the reason but
// no row. A longer text is cut to 159 characters.
Result fail(Result r, const std::string& why) {
    std::snprintf(r.error, sizeof r.error, "%s", why.c_str());
    r.ok = false;
    return r;
}

// One run from power-on to figures: enumerate, set the CAN port up, measure an idle pass, load the
// bus for the window, then drain and balance the frames. Busy cycles and latency are read at the
// end of the window; the frame counts are read after the drain, since frames still wait in the
// rings when the load stops.
Result run(const RunSetup& setup) {
    Result r;
    sim::BoardOptions options;
    options.modbus_uart0 = setup.devices;
    options.modbus_uart1 = setup.devices;
    if (setup.chip) {
        options.core = sim::CoreKind::Instruction;
        options.image = setup.image;
    }
    sim::Board board(options);
    board.power_on();
    if (board.stopped()) return fail(r, "the board did not start: " + board.stop_reason());
    if (board.instruction_core && !set_cycles(*board.instruction_core, setup.cycles))
        return fail(r, "this instruction core has only the simple cycle model");
    sim::UsbHost& link = *board.usb_host;
    Firmware fw(board);
    Tally t;
    // Time is advanced through this after power-on, so the PC's input is split into lines and
    // tallied after every step. False means the board stopped.
    auto step = [&](sim::Cycles c) {
        if (!board.run_for(c)) return false;
        t.take(link.read());
        return true;
    };
    for (int ms = 0; ms < 2000 && !link.enumerated(); ++ms)
        if (!step(sim::ms(1))) break;
    if (!link.enumerated()) return fail(r, "the virtual PC did not enumerate the board: " + link.error());

    // Attached after enumeration, so the board's start-up is not metered.
    std::optional<ChipMeter> meter;
    if (board.instruction_core) meter.emplace(board);

    // The highest fill of the rings, looked at after every frame on the bus and
    // every millisecond.
    auto sample = [&] {
        // If either pointer cannot be read the fill is left as it was, -1 at first, which prints
        // as '-'.
        const auto ci = fw.get(CAN0_RxCommandInPointer, "CAN0_RxCommandInPointer");
        const auto co = fw.get(CAN0_RxCommandOutPointer, "CAN0_RxCommandOutPointer");
        if (ci && co) {
            const int64_t n = *ci >= *co ? *ci - *co : CAN0_RING_SIZE - *co + *ci;
            r.max_ring = std::max(r.max_ring, n);
        }
        const auto ui = fw.get(UsbTxInPointer, "UsbTxInPointer");
        const auto uo = fw.get(UsbTxOutPointer, "UsbTxOutPointer");
        if (ui && uo) {
            // The fill of a ring whose write position may have wrapped: with in 10 and out 2040 of
            // 2048, it is 2048 - 2040 + 10 = 18.
            const int64_t n = *ui >= *uo ? *ui - *uo : USB_RING_SIZE - *uo + *ui;
            r.max_usb_ring = std::max(r.max_usb_ring, n);
        }
    };
    // Held false through the set-up and the drain so that the node's callback samples nothing
    // outside the load.
    bool sampling = false;
    // The board takes the node over and hands back a reference, through which the run starts it
    // and watches its queue. The callback refers to `sampling` and `sample`, both declared before
    // it.
    auto& peer = dynamic_cast<LoadNode&>(board.add_can_node(std::make_unique<LoadNode>(board.machine, setup, [&] {
        if (sampling) sample();
    })));
    char rate_command[40];
    // The command carries the rate in hexadecimal: 1000000 goes out as F4240 and 500000 as 7A120.
    std::snprintf(rate_command, sizeof rate_command, "CANBus.Initial=%X.", unsigned(setup.rate));
    // Chooses the command for the identifier kind of the shape; remote frames go with the standard
    // one.
    link.write(qlrt::frame_command(setup.shape->extended ? "CANBus.CANEXID=1." : "CANBus.CANID=1."));
    link.write(qlrt::frame_command(rate_command));
    if (!step(sim::ms(30))) return fail(r, board.stop_reason());

    // An idle pass with the CAN port on, for the busy cycles.
    if (meter) {
        (void)meter->take_median_pass();
        // The passes recorded so far have just been thrown away, so the median comes from these 20
        // ms alone, with no load on the bus yet.
        if (!step(sim::ms(20))) return fail(r, board.stop_reason());
        // 0 means no pass was seen. The cycle columns then stay '-' instead of showing busy cycles
        // with no idle length to subtract.
        if (const uint64_t idle = meter->take_median_pass(); idle != 0) {
            meter->set_idle_pass(idle);
            r.cycles_known = true;
        }
    }

    const char* const kCommands[] = {"Who?.", "CANBus.Status.", "UART1.Status."};
    // `command_at` is the time of the command awaiting its reply, 0 when there is none left to
    // time.
    sim::Cycles command_at = 0, next_command = board.machine.now();
    bool sending = true;
    // Called after a step: first times a reply that has come in, then sends the next command if
    // one is due. At most one is outstanding. Reply times are as coarse as the steps, 100 us under
    // load and 1 ms in the drain.
    auto commands = [&] {
        if (!setup.commands) return;
        const sim::Cycles now = board.machine.now();
        if (r.commands_sent > t.replies) return;  // the last one not answered yet
        if (r.commands_sent > 0 && command_at != 0) {
            r.worst_reply = std::max(r.worst_reply, now - command_at);
            command_at = 0;
        }
        // Comes after the timing above, so with `sending` off the last reply is still measured.
        if (!sending || now < next_command) return;
        // The count before the increment picks the command: 0, 1, 2, then 3 % 3 = 0 starts over.
        link.write(qlrt::frame_command(kCommands[r.commands_sent % 3]));
        ++r.commands_sent;
        command_at = now;
        next_command = now + kCommandGap;
    };

    // Starting values, so that lines and frames from the set-up do not count towards the load.
    const uint64_t bus0 = board.can_bus->frames(), reports0 = t.reports, replies0 = t.replies;
    const sim::Cycles window = static_cast<sim::Cycles>(std::llround(setup.seconds * sim::kCyclesPerSecond));
    const sim::Cycles v0 = board.machine.now();
    // Meter and core counters are cleared together just before the load, so that their figures
    // cover the same window.
    if (meter) {
        meter->reset();
        reset_load(*board.instruction_core);
    }
    // Must precede start(), which at 100 % queues its first frames at once.
    sampling = true;
    peer.start(v0 + window);
    const auto w0 = std::chrono::steady_clock::now();
    // Steps of 100 us: the PC's 1 ms frames still set the pace of the link.
    constexpr sim::Cycles kStep = sim::us(100);
    while (board.machine.now() - v0 < window) {
        // The last step is cut to what is left: 10.05 ms takes 100 steps of 100 us and one of 50
        // us.
        if (!step(std::min(kStep, window - (board.machine.now() - v0)))) return fail(r, board.stop_reason());
        commands();
        sample();
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    // Virtual over wall seconds: 2 s that took 8 s give 0.25.
    r.speed_x = wall > 0 ? setup.seconds / wall : 0;
    if (meter) {
        // Read before the drain, whose cycles would otherwise be set against a window that does
        // not include them.
        r.busy = meter->busy();
        r.window = window;
        take_load(*board.instruction_core, r);
    }

    // What the node still queued goes out; the rings drain. Remote frames are
    // not reported (the receive object takes data frames).
    sending = false;
    const bool reportable = !setup.shape->remote;
    // True once reports and counted losses reach the frames seen on the bus. For remote frames the
    // target is 0, so the drain waits for the node's queue alone. A loss counter that cannot be
    // read counts as 0.
    auto accounted = [&] {
        const uint64_t lost = fw.get(CAN0_RxLost, "CAN0_RxLost").value_or(0);
        return t.reports - reports0 + lost >= (reportable ? board.can_bus->frames() - bus0 : 0);
    };
    // On reaching the limit the run goes on regardless, and frames still missing then show up in
    // `unaccounted`.
    for (uint64_t ms = 0; ms < kDrainLimitMs && (peer.queued() > 0 || !accounted()); ++ms) {
        if (!step(sim::ms(1))) return fail(r, board.stop_reason());
        commands();
    }
    // The last command's reply.
    for (uint64_t ms = 0; setup.commands && ms < 200 && r.commands_sent > t.replies; ++ms)
        if (!step(sim::ms(1))) return fail(r, board.stop_reason());
    // Records the time of a reply that arrived in the last step of the loop above.
    commands();
    sampling = false;

    r.on_bus = board.can_bus->frames() - bus0;
    r.reported = t.reports - reports0;
    r.bad = t.bad;
    r.lost = fw.get(CAN0_RxLost, "CAN0_RxLost").value_or(0);
    r.commands_answered = t.replies - replies0;
    // 1000 frames on the bus, 990 reported and 8 lost leave 2. Signed, because more reports than
    // frames must show as a negative number and not wrap.
    r.unaccounted = static_cast<int64_t>(reportable ? r.on_bus : 0) - static_cast<int64_t>(r.reported + r.lost);
    // Set even if the balance below fails: the row is still printed, and main adds the error and
    // exit status 1.
    r.completed = true;
    r.ok = r.unaccounted == 0 && r.bad == 0;
    if (!r.ok)
        std::snprintf(r.error, sizeof r.error, "%lld frames neither reported nor counted lost, %llu bad lines",
                      static_cast<long long>(r.unaccounted), static_cast<unsigned long long>(r.bad));
    return r;
}

const char* devices_word(const RunSetup& s) {
    return s.devices ? (s.commands ? "logging+cmds" : "logging") : (s.commands ? "cmds" : "none");
}

std::string figure(int64_t v) { return v < 0 ? "-" : std::to_string(v); }

// The worst latency and whose it was.
std::string latency(const Result& r) {
    // Without a figure (-1) or without a vector there is no name to add.
    if (r.worst_latency < 0 || r.worst_latency_vector == 0) return figure(r.worst_latency);
    const char* name = nullptr;
    // Cortex-M exception numbers: 15 is SysTick, and interrupt n has number 16 + n, so CAN0's 39
    // is 55. One not listed prints as its number, for example "120 v40".
    switch (r.worst_latency_vector) {
        case 15: name = "SysTick"; break;
        case 16 + 5: name = "UART0"; break;
        case 16 + 6: name = "UART1"; break;
        case 16 + 39: name = "CAN0"; break;
        case 16 + 44: name = "USB0"; break;
        case 16 + 63: name = "UART7"; break;
        default: break;
    }
    // Built by appending (GCC 12's -Wrestrict false positive on "v" + a string).
    std::string s = std::to_string(r.worst_latency) + " ";
    if (name) s += name;
    else s.append("v").append(std::to_string(r.worst_latency_vector));
    return s;
}

std::string fixed(double v, int decimals) {
    char b[32];
    std::snprintf(b, sizeof b, "%.*f", decimals, v);
    return b;
}

// Follows the same rule as set_cycles, so the heading names the model the runs use.
const char* cycles_name(Cycles c) {
    const bool m4 = c == Cycles::M4 || (c == Cycles::Default && kHasM4<sim::InstructionCore>);
    return m4 ? "Cortex-M4 cycle model" : "simple cycle model";
}

void print_header(bool tsv, bool chip, Cycles cycles) {
    // These 13 columns must keep the order of print_row's tab-separated line. Unaccounted frames,
    // bad lines, the USB ring and the commands are in the table alone.
    if (tsv) {
        std::printf(
            "shape\trate\tload\tdevices\ton_bus\treported\tlost\tcycles_per_frame\tcpu_pct\t"
            "worst_latency_cycles\tlongest_masked_cycles\tmax_ring\tspeed_x\n");
        return;
    }
    if (chip) std::printf("CAN receive under load, instruction core, %s\n\n", cycles_name(cycles));
    else std::printf("CAN receive under load, host core\n\n");
    std::printf(
        "| %-5s | %-7s | %4s | %-12s | %8s | %8s | %7s | %5s | %4s | %9s | %5s | %14s | %8s | %4s | %5s | %6s | %-18s |\n",
        "shape", "rate", "load", "devices", "on bus", "reported", "lost", "unacc", "bad", "cyc/frame", "CPU %",
        "latency", "masked", "ring", "USB", "speed", "cmds (worst)");
    std::printf(
        "|-------|---------|------|--------------|----------|----------|---------|-------|------|-----------|-------|"
        "----------------|----------|------|-------|--------|--------------------|\n");
}

void print_row(bool tsv, const RunSetup& s, const Result& r) {
    // The test for 0 avoids a division by zero, as with remote frames, of which none is reported.
    // Example: 4000000 busy cycles over 10000 reports print 400.
    const std::string per_frame = r.cycles_known && r.reported > 0 ? fixed(double(r.busy) / double(r.reported), 0)
                                                                   : "-";
    const std::string cpu = r.cycles_known && r.window > 0 ? fixed(100.0 * double(r.busy) / double(r.window), 1) : "-";
    if (tsv) {
        // Prints the latency through figure() and not latency(), so that the column stays a plain
        // number.
        std::printf("%s\t%u\t%u\t%s\t%llu\t%llu\t%llu\t%s\t%s\t%s\t%s\t%s\t%.2f\n", s.shape->key, unsigned(s.rate),
                    s.load, devices_word(s), static_cast<unsigned long long>(r.on_bus),
                    static_cast<unsigned long long>(r.reported), static_cast<unsigned long long>(r.lost),
                    per_frame.c_str(), cpu.c_str(), figure(r.worst_latency).c_str(), figure(r.longest_masked).c_str(),
                    figure(r.max_ring).c_str(), r.speed_x);
        return;
    }
    std::string cmds = "-";
    if (s.commands)
        cmds = std::to_string(r.commands_answered) + "/" + std::to_string(r.commands_sent) + " (" +
               fixed(sim::to_ms(r.worst_reply), 1) + " ms)";
    // The strings made in the argument list live until printf returns, so their c_str() pointers
    // hold for the call.
    std::printf(
        "| %-5s | %-7s | %3u%% | %-12s | %8llu | %8llu | %7llu | %5lld | %4llu | %9s | %5s | %14s | %8s | %4s | %5s | %5.2fx | %-18s |\n",
        s.shape->key,
        s.rate == 1000000  ? "1 Mbit"
        : s.rate == 500000 ? "500 k"
                           : std::to_string(s.rate).c_str(),
        s.load, devices_word(s), static_cast<unsigned long long>(r.on_bus), static_cast<unsigned long long>(r.reported),
        static_cast<unsigned long long>(r.lost), static_cast<long long>(r.unaccounted),
        static_cast<unsigned long long>(r.bad), per_frame.c_str(), cpu.c_str(), latency(r).c_str(),
        figure(r.longest_masked).c_str(), figure(r.max_ring).c_str(), figure(r.max_usb_ring).c_str(), r.speed_x,
        cmds.c_str());
}

constexpr char kTool[] = "qlrt-can-bench";
int usage_error(const std::string& msg) { return qlrt::usage_error(kTool, msg); }

// A run in a child process; its result comes back through a pipe.
struct Child {
    // Stays -1 when the pipe or the fork failed; main then skips finish() and reports the run.
    pid_t pid = -1;
    int fd = -1;
};

// The child runs the firmware and writes its Result as raw bytes; the parent gets the pid and the
// read end at once and collects them in finish(). Both are the same program image, so the struct's
// layout agrees.
Child start(const RunSetup& s) {
    int p[2];
    if (pipe(p) != 0) return {};
    // Text still buffered would be copied into the child along with the rest of memory; flushed
    // first, it cannot come out twice.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(p[0]);
        close(p[1]);
        return {};
    }
    if (pid == 0) {
        close(p[0]);
        const Result r = run(s);
        const char* b = reinterpret_cast<const char*>(&r);
        // write may take fewer bytes than asked for, so it goes on from `done` until the whole
        // struct is out.
        for (size_t done = 0; done < sizeof r;) {
            const ssize_t n = write(p[1], b + done, sizeof r - done);
            if (n <= 0) _exit(1);
            done += size_t(n);
        }
        // _exit leaves without running the exit handlers and stdio flushes inherited from the
        // parent.
        _exit(0);
    }
    // With this end open in the parent, finish() would not see the end of file if the child died
    // early. Closing it here also keeps children forked later from inheriting it.
    close(p[1]);
    return {pid, p[0]};
}

// Blocks until the child has sent its result or ended, then reaps it. The owner of the descriptor
// from here on, it closes it on both outcomes.
std::optional<Result> finish(const Child& c) {
    Result r;
    char* b = reinterpret_cast<char*>(&r);
    size_t done = 0;
    while (done < sizeof r) {
        const ssize_t n = read(c.fd, b + done, sizeof r - done);
        // A read broken off by a signal is tried again; 0 bytes, the end of file, means that the
        // child ended before sending everything.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    close(c.fd);
    int st = 0;
    waitpid(c.pid, &st, 0);
    // Both a whole struct and a normal exit with 0 are needed. A run that failed inside run()
    // still passes here and carries its reason in `error`.
    if (done != sizeof r || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return std::nullopt;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    RunSetup base;
    // `one` is set by the options that describe a single run. --seconds, --core, --image and
    // --cycles do not set it, so alone they change the goal rows and do not replace them.
    bool one = false, sweep = false, tsv = false;
    unsigned jobs = 1;
    // An option that picks one run.
    auto picks = [&one](qlrt::Option::Take take) {
        // Wraps an option's parser and sets `one` after the value has been accepted. The parser is
        // moved into the returned function, since the parameter is gone by the time options are
        // read.
        return [&one, take = std::move(take)](const std::string& v, std::string& why) {
            if (!take(v, why)) return false;
            one = true;
            return true;
        };
    };
    const int opts = qlrt::read_options(
        {kTool, kUsage}, argc, argv,
        {
            qlrt::value(0, "core", "chip or host",
                        [&](const std::string& v, std::string&) {
                            if (v != "chip" && v != "host") return false;
                            base.chip = v == "chip";
                            return true;
                        }),
            qlrt::text(0, "image", "a file name", base.image),
            qlrt::value(0, "cycles", "m4 or simple",
                        [&](const std::string& v, std::string&) {
                            if (v != "m4" && v != "simple") return false;
                            base.cycles = v == "m4" ? Cycles::M4 : Cycles::Simple;
                            return true;
                        }),
            qlrt::value(0, "shape", "std0, std8, ext0, ext8 or rtr", picks([&](const std::string& v, std::string&) {
                            for (const Shape& k : kShapes)
                                if (v == k.key) {
                                    base.shape = &k;
                                    return true;
                                }
                            return false;
                        })),
            qlrt::value(0, "rate", "1000000 or 500000 (bit/s)", picks([&](const std::string& v, std::string&) {
                            const auto n = qlrt::parse_whole(v, 0, 1000000);
                            // An empty optional, from text that is no number in range, differs
                            // from both values, so it is refused here before `*n` is reached.
                            if (n != 1000000u && n != 500000u) return false;
                            base.rate = static_cast<uint32_t>(*n);
                            return true;
                        })),
            qlrt::value(0, "load", "a whole percentage from 1 to 100", picks(qlrt::whole(1, 100, base.load))),
            qlrt::value(0, "seconds", "a number of virtual seconds from 0.01 to 600",
                        qlrt::decimal(0.01, 600, base.seconds)),
            qlrt::flag(0, "devices", [&] { base.devices = one = true; }),
            qlrt::flag(0, "commands", [&] { base.commands = one = true; }),
            qlrt::flag(0, "sweep", sweep),
            qlrt::value(0, "jobs", "a whole number from 1 to 64", qlrt::whole(1, 64, jobs)),
            qlrt::flag(0, "tsv", tsv),
        });
    // 0 or more is an exit status to return at once, as after --help or a bad option; a negative
    // value means carry on.
    if (opts >= 0) return opts;
    // Tested after all options are read, so their order on the command line does not matter.
    if (!base.image.empty() && !base.chip) return usage_error("--image needs --core chip");
    if (base.cycles != Cycles::Default && !base.chip) return usage_error("--cycles needs --core chip");
    if (sweep && one)
        return usage_error(
            "--sweep runs every shape, rate and load: leave out --shape, --rate, --load, --devices and --commands");

    std::vector<RunSetup> runs;
    if (one) {
        runs.push_back(base);
    } else {
        const std::vector<uint32_t> rates = sweep ? std::vector<uint32_t>(std::begin(kRates), std::end(kRates))
                                                  : std::vector<uint32_t>{1000000};
        const std::vector<unsigned> loads = sweep ? std::vector<unsigned>(std::begin(kLoads), std::end(kLoads))
                                                  : std::vector<unsigned>{100};
        // Goal rows: 2 x 1 rate x 1 load x 5 shapes = 10 runs. Sweep: 2 x 2 x 5 x 5 = 100.
        for (bool loaded : {false, true})
            for (uint32_t rate : rates)
                for (unsigned load : loads)
                    for (const Shape& shape : kShapes) {
                        // Copying `base` carries the core, image, cycle model and seconds into
                        // each run; the other fields are set below.
                        RunSetup s = base;
                        s.shape = &shape;
                        s.rate = rate;
                        s.load = load;
                        s.devices = s.commands = loaded;
                        runs.push_back(s);
                    }
    }

    print_header(tsv, base.chip, base.cycles);
    std::fflush(stdout);
    int status = 0;
    std::vector<Child> children(runs.size());
    size_t started = 0;
    for (size_t next = 0; next < runs.size(); ++next) {
        // Keeps up to `jobs` runs going from `next` on. With 4 jobs, runs 0 to 3 start first, and
        // run 4 starts once run 0 has been collected. Results are taken in list order, so rows
        // keep that order even if a later run ends sooner.
        while (started < runs.size() && started < next + jobs) {
            children[started] = start(runs[started]);
            ++started;
        }
        const std::optional<Result> r = children[next].pid > 0 ? finish(children[next]) : std::nullopt;
        if (!r) {
            std::fprintf(stderr, "qlrt-can-bench: run %s %u %u %% %s did not complete\n", runs[next].shape->key,
                         unsigned(runs[next].rate), runs[next].load, devices_word(runs[next]));
            status = 1;
            // A lost run does not stop the rest; the exit status remembers it.
            continue;
        }
        if (r->completed) print_row(tsv, runs[next], *r);
        // Shows each row as soon as its run is collected, also when the output goes to a file or a
        // pipe.
        std::fflush(stdout);
        if (!r->ok) {
            std::fprintf(stderr, "qlrt-can-bench: %s %u %u %% %s: %s\n", runs[next].shape->key,
                         unsigned(runs[next].rate), runs[next].load, devices_word(runs[next]), r->error);
            status = 1;
        }
    }
    return status;
}
