// qlrt-icount: instruction counts of the chip image, from the instruction core.
// Runs the image on the virtual board through a fixed scenario and writes a
// table: instructions and cycles per handler entry, per main-loop idle pass,
// per command from frame in to reply out, and per CAN frame from the bus to its
// report line (frames back to back at 1 Mbit/s, one run per shape). The CAN port
// is on throughout, so the idle pass that is taken off is the one the board runs
// while it listens on the bus. The figures are exact for a given image, so the table compares
// across commits.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qlrt/board_link.h"
#include "qlrt/options.h"
#include "sim/board.h"
#include "sim/can_bus.h"
#include "sim/instruction_core.h"
#include "sim/usb_host.h"

namespace {

const char kUsage[] =
    "Usage: qlrt-icount [--image ELF] [--out FILE] [--cycles m4|simple] [--profile] [--speed]\n"
    "Runs the chip image on the instruction core through a fixed scenario and writes a\n"
    "table of instruction and cycle counts (per handler entry, per idle main-loop pass,\n"
    "per command, per received CAN frame) to FILE, or to standard output. The CAN port\n"
    "is on throughout (1 Mbit/s); each frame shape runs 100 frames back to back.\n"
    "--cycles picks the cycle model of the table: m4 (default: the Cortex-M4's documented\n"
    "timings and the flash's wait states) or simple (one cycle an instruction, one more for\n"
    "a taken branch).\n"
    "--profile adds, for each measured window (the idle pass, each command, each frame\n"
    "shape), the image's functions (from the ELF symbols) by their cycles: calls,\n"
    "instructions and cycles per pass, per command or per reported frame, the window's\n"
    "idle passes included; exception entries and returns are a line of their own.\n"
    "--speed measures instead how fast the instruction core runs the board on this machine\n"
    "(wall clock: not for comparing commits), with the Cortex-M4 cycle model: idle, with\n"
    "interrupts at block starts (with the emulator library's own store path, and without)\n"
    "and at every instruction (the default); then, at every instruction, under a fully\n"
    "loaded 1 Mbit/s CAN bus with both Modbus devices logging. The last column: guest\n"
    "stores to SRAM that skipped the library's translated-code check.\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "Exit status: 0 on success, 1 if the image cannot run, 2 on a usage error.\n";

constexpr char kTool[] = "qlrt-icount";

// Totals for one exception vector, summed over its entries. Time spent in a handler that
// interrupted it is not in here but in that other handler's own row.
struct Counts {
    uint64_t entries = 0, instructions = 0, cycles = 0;
};

// Splits the core's running totals into thread mode and handlers, and thread mode into main-loop
// passes. It works from two hooks: one on exception entry and return, one on each arrival at
// USB_Rx_Process, which serves as the pass boundary. Both hooks capture this, so the object must
// stay at its address while the board runs.
class Meter {
public:
    explicit Meter(sim::Board& b) : board_(b), core_(*b.instruction_core) {
        // Plain assignment replaces any hook set before. Profile chains to this one instead, so
        // the Meter has to be constructed first.
        core_.on_exception = [this](unsigned v, bool entry) { exception(v, entry); };
        // An image without this symbol yields no passes, and the idle figures in the table then
        // come out as 0.
        if (const auto rx = core_.symbol("USB_Rx_Process")) core_.add_probe(*rx, [this] { pass(); });
    }
    // The handler sums grow only when the outermost handler returns. In the middle of a handler
    // this still counts that handler's instructions as thread work, so the value is meaningful at
    // thread-mode points such as pass().
    uint64_t thread_instructions() const { return core_.instructions() - handler_instr_; }
    uint64_t thread_cycles() const { return board_.machine.now() - handler_cycles_; }
    std::map<unsigned, Counts> handlers;
    struct Pass {
        uint64_t instructions, cycles;  // thread mode, one main-loop pass
    };
    std::vector<Pass> passes;
    uint64_t handler_instructions() const { return handler_instr_; }
    uint64_t handler_cycles() const { return handler_cycles_; }
    // Closes the pass that ends here and opens the next. Handler time is already taken out, so an
    // interrupt in the middle of a pass does not lengthen it.
    void pass() {
        const uint64_t t = thread_instructions(), c = thread_cycles();
        if (t == last_pass_) return;  // the same boundary again, after an exception taken at it
        // Zero in last_pass_ means no boundary seen yet, so the first arrival only sets the mark.
        // Clearing passes from outside does not reset the mark: the first pass stored after a
        // clear may have begun before it.
        if (last_pass_) passes.push_back({t - last_pass_, c - last_pass_cycles_});
        last_pass_ = t;
        last_pass_cycles_ = c;
    }

private:
    // An exception in progress: the totals at its entry, and what the handlers nested in it have
    // used so far, their own nested ones included.
    struct Frame {
        unsigned vector;
        uint64_t instr, cycles, nested_instr = 0, nested_cycles = 0;
    };
    // Pairs each return with the latest entry, as nested exceptions unwind in reverse order.
    // Example: a handler spans 100 instructions, 30 of them in a handler that interrupted it. The
    // inner row gets 30, the outer row 70, and handler_instr_ grows by 100 once, when the outer
    // one returns.
    void exception(unsigned v, bool entry) {
        if (entry) {
            stack_.push_back({v, core_.instructions(), board_.machine.now()});
            return;
        }
        // A return whose entry was not recorded has no starting totals, so it is left out.
        if (stack_.empty()) return;
        const Frame f = stack_.back();
        stack_.pop_back();
        const uint64_t instr = core_.instructions() - f.instr, cycles = board_.machine.now() - f.cycles;
        Counts& c = handlers[f.vector];
        ++c.entries;
        c.instructions += instr - f.nested_instr;
        c.cycles += cycles - f.nested_cycles;
        // Only the outermost handler adds to the overall sums. A nested one reports its whole span
        // to its parent, whose span contains it already; adding both would count the inner time
        // twice.
        if (!stack_.empty()) {
            stack_.back().nested_instr += instr;
            stack_.back().nested_cycles += cycles;
        } else {
            handler_instr_ += instr;
            handler_cycles_ += cycles;
        }
    }
    sim::Board& board_;
    sim::InstructionCore& core_;
    std::vector<Frame> stack_;
    uint64_t handler_instr_ = 0, handler_cycles_ = 0, last_pass_ = 0, last_pass_cycles_ = 0;
};

// Cycles and instructions by function of the image: a probe at every halfword
// of every function symbol charges the time since the last boundary to the
// function that ran then; exception entries and returns have a bucket of their own.
class Profile {
public:
    // Running totals for one function since the Profile was made. Rows has the same indexes as
    // funcs_, so a function's row, name and idle baseline are all found by one number.
    struct Row {
        uint64_t calls = 0, instructions = 0, cycles = 0;
    };
    using Rows = std::vector<Row>;

    Profile(sim::Board& b, Meter& meter) : board_(b), core_(*b.instruction_core) {
        for (const elf32::Symbol& s : core_.image().symbols()) {
            // Thumb function symbols carry bit 0 set; clearing it gives the address of the first
            // instruction.
            const uint32_t at = s.value & ~1u;
            if (s.type() != elf32::STT_FUNC || s.size == 0 || at + s.size > sim::InstructionCore::kFlashSize) continue;
            funcs_.push_back({demangled(s.name), at, s.size});
        }
        // The probes below capture indexes into funcs_, so sorting has to come before them and the
        // order must not change afterwards.
        std::sort(funcs_.begin(), funcs_.end(), [](const Func& a, const Func& b) { return a.start < b.start; });
        // These two buckets must stay last and in this order: the probe loop stops two short of
        // the end, and the code picks them as size() - 2 and size() - 1.
        funcs_.push_back({"(exception entry and return)", 0, 0});
        funcs_.push_back({"(outside any function)", 0, 0});
        rows_.resize(funcs_.size());
        const auto pass_at = core_.symbol("USB_Rx_Process");
        for (size_t i = 0; i + 2 < funcs_.size(); ++i) {
            const Func& f = funcs_[i];
            // Thumb instructions are two or four bytes long and start on even addresses, so a step
            // of 2 reaches every possible start, including the point in a caller where a call
            // returns.
            for (uint32_t a = f.start; a < f.start + f.size; a += 2) {
                // At the pass boundary one probe does both jobs, so passes are still counted
                // whichever way the core treats a second probe at one address. If the Meter's own
                // probe fires too, pass() sees an unchanged thread count and drops the repeat.
                if (pass_at && a == *pass_at)
                    core_.add_probe(a, [this, i, a, &meter] {
                        at(i, a);
                        meter.pass();
                    });
                else core_.add_probe(a, [this, i, a] { at(i, a); });
            }
        }
        // The Meter's hook is kept and called from the new one; without that, handler counts would
        // stop and their time would be taken for main-loop work.
        auto before = core_.on_exception;
        core_.on_exception = [this, before](unsigned v, bool entry) {
            // Charge first, so the time up to here goes to the function that was running. Whatever
            // is counted from now until the next probe fires falls in the exception bucket.
            charge();
            current_ = funcs_.size() - 2;
            if (before) before(v, entry);
        };
        // Start from the present totals, so nothing that ran before the Profile existed is charged
        // to a row. Until the first probe or exception, time counts as outside any function.
        current_ = funcs_.size() - 1;
        last_cycles_ = board_.machine.now();
        last_instr_ = core_.instructions();
    }
    // The counts so far (the current instruction's charged).
    Rows snapshot() {
        charge();
        return rows_;
    }
    // Window [from, to) by function, per `units`, and beyond `passes` idle
    // passes (`idle`: one pass's counts; empty for the idle window itself),
    // sorted by the cycles beyond idle.
    void print(std::FILE* f, const char* title, const Rows& from, const Rows& to, double units, double passes,
               const std::vector<double>& idle) const {
        struct Line {
            size_t func;
            double calls, instructions, cycles, beyond;
        };
        // Idle time is taken off per function. Example: a function costs 40 cycles in an idle pass
        // and the window holds 50 passes and 100 frames; 50 * 40 / 100 = 20 cycles per frame are
        // subtracted from its figure. The result is negative if the function ran less than it does
        // when idle.
        std::vector<Line> lines;
        Line total{};
        for (size_t i = 0; i < funcs_.size(); ++i) {
            const double cycles = double(to[i].cycles - from[i].cycles) / units;
            const Line l{i, double(to[i].calls - from[i].calls) / units,
                         double(to[i].instructions - from[i].instructions) / units, cycles,
                         idle.empty() ? cycles : cycles - passes * idle[i] / units};
            total.instructions += l.instructions;
            total.cycles += l.cycles;
            total.beyond += l.beyond;
            // Functions that differ from idle by no more than 0.05 cycles a unit get no line, but
            // they are in the totals already, so the printed lines need not add up to the total.
            // The idle window lists every function that used cycles.
            if (l.cycles != 0 && (l.beyond > 0.05 || l.beyond < -0.05 || idle.empty())) lines.push_back(l);
        }
        std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.beyond > b.beyond; });
        std::fprintf(f, "\nprofile: %s\n%-44s %8s %10s %10s %12s\n", title, "function", "calls", "instr", "cycles",
                     "beyond idle");
        for (const Line& l : lines)
            std::fprintf(f, "%-44.44s %8.2f %10.1f %10.1f %12.1f\n", funcs_[l.func].name.c_str(), l.calls,
                         l.instructions, l.cycles, l.beyond);
        std::fprintf(f, "%-44s %8s %10.1f %10.1f %12.1f\n", "total", "", total.instructions, total.cycles,
                     total.beyond);
    }
    // One pass's cycles by function, from the idle window.
    std::vector<double> per_pass(const Rows& from, const Rows& to, double passes) const {
        // Divides by 1 when no pass was seen, so the result stays finite. The vector has an entry
        // for each row, the two buckets included, as print() indexes it by function.
        std::vector<double> v(funcs_.size());
        for (size_t i = 0; i < v.size(); ++i) v[i] = double(to[i].cycles - from[i].cycles) / (passes != 0 ? passes : 1);
        return v;
    }

private:
    // Names that are not mangled C++ make the demangler fail and are returned as they are. The
    // buffer it returns comes from malloc and belongs to the caller; free() accepts the null of a
    // failed call.
    static std::string demangled(const std::string& name) {
        int status = 0;
        char* d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
        std::string out = status == 0 && d ? d : name;
        std::free(d);
        return out;
    }
    struct Func {
        std::string name;
        uint32_t start, size;
    };
    // Moves everything since the last charge into the current row. Since each change of current_
    // is preceded by a charge, every cycle lands in exactly one row and the rows of a window add
    // up to its length.
    void charge() {
        const uint64_t now = board_.machine.now(), instr = core_.instructions();
        rows_[current_].cycles += now - last_cycles_;
        rows_[current_].instructions += instr - last_instr_;
        last_cycles_ = now;
        last_instr_ = instr;
    }
    // The charge has to come before current_ changes, or the previous function's last instruction
    // would go to the new one.
    void at(size_t func, uint32_t a) {
        charge();
        current_ = func;
        // A call is an arrival at the first instruction, so a branch back to the function's start
        // counts as well.
        if (a == funcs_[func].start) ++rows_[func].calls;
    }
    sim::Board& board_;
    sim::InstructionCore& core_;
    std::vector<Func> funcs_;
    Rows rows_;
    size_t current_ = 0;
    uint64_t last_cycles_ = 0, last_instr_ = 0;
};

// Cortex-M exception numbers: 15 is SysTick, and device interrupt n is 16 + n, so UART0's
// interrupt 5 arrives as vector 21. For null the caller prints the bare number.
const char* vector_name(unsigned v) {
    switch (v) {
        case 15: return "SysTick";
        case 16 + 5: return "UART0";
        case 16 + 6: return "UART1";
        case 16 + 39: return "CAN0";
        case 16 + 44: return "USB0";
        case 16 + 63: return "UART7";
        default: return nullptr;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string image, out, cycles = "m4";
    bool speed = false, profile = false;
    // A result of 0 or more is an exit status and ends the program here; a negative one means go
    // on.
    const int r = qlrt::read_options({kTool, kUsage}, argc, argv,
                                     {
                                         qlrt::text(0, "image", "a file name", image),
                                         qlrt::text(0, "out", "a file name", out),
                                         qlrt::value(0, "cycles", "m4 or simple",
                                                     [&](const std::string& v, std::string&) {
                                                         // Returning false refuses the value and leaves the
                                                         // choice as it was.
                                                         if (v != "m4" && v != "simple") return false;
                                                         cycles = v;
                                                         return true;
                                                     }),
                                         qlrt::flag(0, "profile", profile),
                                         qlrt::flag(0, "speed", speed),
                                     });
    if (r >= 0) return r;
    sim::BoardOptions o;
    o.core = sim::CoreKind::Instruction;
    o.image = image;
    sim::Board board(o);
    board.power_on();
    if (board.stopped()) return 1;
    sim::InstructionCore& core = *board.instruction_core;
    // The speed run returns before any Meter or Profile exists, so their hooks and probes do not
    // slow what it measures.
    if (speed) {
        struct Mode {
            const char* name;
            bool precise, fast_stores;
        };
        const Mode modes[] = {
            {"block starts, library stores:", false, false},
            {"block starts:", false, true},
            {"every instruction (default):", true, true},
        };
        auto run_ms = [&](sim::Board& b, int n, auto&& each_ms) {
            for (int i = 0; i < n && !b.stopped(); ++i) {
                each_ms();
                b.run_for(sim::ms(1));
                (void)b.usb_host->read();
            }
        };
        // Measures one run by differences of the core's totals and of the steady clock. The
        // real-time factor is virtual seconds over wall seconds: 1 s of virtual time done in 0.5 s
        // prints 2.00.
        auto row = [](const char* name, sim::Board& b, auto&& run) {
            sim::InstructionCore& c = *b.instruction_core;
            const uint64_t i0 = c.instructions(), s0 = c.skipped_store_checks();
            const sim::Cycles c0 = b.machine.now();
            const auto t0 = std::chrono::steady_clock::now();
            run();
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            const uint64_t instructions = c.instructions() - i0;
            std::printf("%-30s %6.1f M instructions/s  %5.2f x real time  %5.2f stores unchecked/instr\n", name,
                        double(instructions) / wall / 1e6, double(b.machine.now() - c0) / sim::kCyclesPerSecond / wall,
                        double(c.skipped_store_checks() - s0) / double(instructions ? instructions : 1));
            // Each row takes a while to measure; flushing shows it at once even when the output is
            // a pipe.
            std::fflush(stdout);
        };
        std::printf("idle board, 1 s of virtual time:\n");
        run_ms(board, 200, [] {});  // past enumeration, every block of the idle loop translated
        core.set_cycle_model(sim::InstructionCore::CycleModel::CortexM4);
        // All modes share one board and the settings persist on it, so each round sets both.
        for (const Mode& m : modes) {
            core.set_precise(m.precise);
            core.set_fast_stores(m.fast_stores);
            // Asks the core whether the setting took hold; if not, the row would only repeat a run
            // with the library's stores.
            if (m.fast_stores && !core.fast_stores()) {
                std::printf("%-30s (not with this library release)\n", m.name);
                continue;
            }
            row(m.name, board, [&] { run_ms(board, 1000, [] {}); });
        }
        if (board.stopped()) return 1;
        // A fully loaded bus: another node sends back to back at 1 Mbit/s while
        // both Modbus devices answer the board's polls, which it logs.
        std::printf("CAN at 1 Mbit/s, bus 100 %% loaded, both Modbus devices logging, 1 s of virtual time:\n");
        struct Load {
            const char* name;
            bool extended;
            uint8_t length;
        };
        // Each load gets a board of its own, so the second does not inherit queued frames or logs
        // from the first.
        for (const Load& l : {Load{"standard, 0 bytes:", false, 0}, Load{"extended, 8 bytes:", true, 8}}) {
            sim::Board loaded(o);
            loaded.power_on();
            if (loaded.stopped()) return 1;
            loaded.instruction_core->set_cycle_model(sim::InstructionCore::CycleModel::CortexM4);
            sim::UsbHost& link = *loaded.usb_host;
            for (int i = 0; i < 2000 && !link.enumerated() && !loaded.stopped(); ++i) loaded.run_for(sim::ms(1));
            if (!link.enumerated()) return 1;
            auto& peer = dynamic_cast<sim::CanQueueNode&>(loaded.add_can_node("ack", 1000000));
            // The identifier kind goes first, then the command that carries the rate: F4240 is
            // 1000000 in hexadecimal, the rate the other node was added with.
            link.write(qlrt::frame_command(l.extended ? "CANBus.CANEXID=1." : "CANBus.CANID=1."));
            link.write(qlrt::frame_command("CANBus.Initial=F4240."));
            uint32_t id = 0;
            // Runs before each virtual millisecond and tops the queue up to 64 frames. The
            // shortest standard frame takes about 47 bits with its gap, so at 1 Mbit/s some 21 fit
            // in a millisecond and the queue does not run dry between calls.
            auto feed = [&] {
                while (peer.queued() < 64) {
                    sim::CanFrame f;
                    f.extended = l.extended;
                    // The masks keep the identifier within 29 or 11 bits; a standard one starts
                    // again at 0 after 0x7FF.
                    f.id = id++ & (l.extended ? 0x1FFFFFFFu : 0x7FFu);
                    f.dlc = l.length;
                    for (uint8_t k = 0; k < l.length; ++k) f.data[k] = static_cast<uint8_t>(id + k);
                    peer.send(f);
                }
            };
            // 200 ms under load before the clock starts, so the row shows the steady state and not
            // the start of the traffic.
            run_ms(loaded, 200, feed);
            row(l.name, loaded, [&] { run_ms(loaded, 1000, feed); });
            if (loaded.stopped()) return 1;
        }
        return board.stopped() ? 1 : 0;
    }
    // Interrupts must be taken at every instruction here. Taken only at block starts they would
    // arrive late, and the counts would depend on how the library cuts the code into blocks.
    core.set_precise(true);
    const bool m4 = cycles == "m4";
    core.set_cycle_model(m4 ? sim::InstructionCore::CycleModel::CortexM4 : sim::InstructionCore::CycleModel::Simple);
    Meter meter(board);
    std::unique_ptr<Profile> prof;
    // Made after the Meter, whose exception hook it wraps, and declared after it, so it is
    // destroyed first.
    if (profile) prof = std::make_unique<Profile>(board, meter);
    // Profiles of the measured windows: title, counts before and after, units.
    struct Window {
        std::string title;
        Profile::Rows from, to;
        double units, passes;
    };
    std::vector<Window> windows;
    // Without --profile this gives empty rows and window_end() does nothing, so the measuring code
    // below needs no checks of its own.
    auto window_start = [&] { return prof ? prof->snapshot() : Profile::Rows{}; };
    // Must run before meter.passes is next cleared, since it stores the number of passes in the
    // window for the idle subtraction. Zero units become 1 to keep the later divisions finite.
    auto window_end = [&](std::string title, Profile::Rows from, double units) {
        if (prof)
            windows.push_back({std::move(title), std::move(from), prof->snapshot(), units != 0 ? units : 1,
                               double(meter.passes.size())});
    };
    sim::UsbHost& host = *board.usb_host;
    auto run_ms = [&](int n) {
        for (int i = 0; i < n && !board.stopped(); ++i) {
            board.run_for(sim::ms(1));
            (void)host.read();
        }
    };
    // Allows up to 1000 ms of virtual time for enumeration; the check after the start-up run
    // reports a board that did not make it.
    for (int i = 0; i < 1000 && !host.enumerated(); ++i) run_ms(1);
    // Another node on the bus, the port on: the board listens from here on.
    constexpr uint32_t kCanRate = 1000000;
    sim::CanQueueNode& peer = dynamic_cast<sim::CanQueueNode&>(board.add_can_node("ack", kCanRate));
    host.write(qlrt::frame_command("CANBus.CANID=1."));
    host.write(qlrt::frame_command("CANBus.Initial=F4240."));
    run_ms(1200);  // past the first Modbus poll
    if (board.stopped() || !host.enumerated()) {
        std::fprintf(stderr, "qlrt-icount: the board did not come up\n");
        return 1;
    }

    // Idle passes: 20 ms with nothing sent.
    meter.passes.clear();
    Profile::Rows idle_from = window_start();
    run_ms(20);
    window_end("main loop idle pass, per pass", std::move(idle_from), double(meter.passes.size()));
    std::vector<uint64_t> idle, idle_cycles;
    for (const Meter::Pass& p : meter.passes) {
        idle.push_back(p.instructions);
        idle_cycles.push_back(p.cycles);
    }
    // The two lists are sorted apart, so the minimum or median of instructions and that of cycles
    // may come from different passes.
    std::sort(idle.begin(), idle.end());
    std::sort(idle_cycles.begin(), idle_cycles.end());
    const uint64_t idle_min = idle.empty() ? 0 : idle.front();
    // The middle element, or the upper of the two middle ones for an even count. Occasional long
    // passes barely move it, so it stands for a pass with nothing to do.
    const uint64_t idle_median = idle.empty() ? 0 : idle[idle.size() / 2];
    const uint64_t idle_cycles_median = idle_cycles.empty() ? 0 : idle_cycles[idle_cycles.size() / 2];

    // Main-loop work beyond idle passes, and every handler's, over a window.
    struct Work {
        uint64_t thread = 0, handlers = 0, thread_cycles = 0, handler_cycles = 0;
        uint64_t cycles() const { return thread_cycles + handler_cycles; }
    };
    // Runs the action, then steps the board 0.1 ms at a time until done() holds. The limit counts
    // those steps: 500 allows 50 ms of virtual time. At the limit the work so far is returned
    // without an error, and the caller's reply size or frame count shows that something is
    // missing.
    auto measure = [&](auto&& action, auto&& done, int limit_ms) {
        meter.passes.clear();
        const uint64_t h0 = meter.handler_instructions(), hc0 = meter.handler_cycles();
        action();
        for (int i = 0; i < limit_ms && !done(); ++i) board.run_for(sim::ms(1) / 10);
        Work w;
        for (const Meter::Pass& p : meter.passes) {
            // Only the excess over the median counts. With a median of 400, passes of 390, 400 and
            // 1000 give 0 + 0 + 600. The test also keeps the unsigned subtraction from wrapping on
            // a pass shorter than the median.
            w.thread += p.instructions > idle_median ? p.instructions - idle_median : 0;
            w.thread_cycles += p.cycles > idle_cycles_median ? p.cycles - idle_cycles_median : 0;
        }
        w.handlers = meter.handler_instructions() - h0;
        w.handler_cycles = meter.handler_cycles() - hc0;
        return w;
    };

    struct CommandRow {
        std::string command;
        Work work;
        size_t reply_bytes;
    };
    std::vector<CommandRow> commands;
    for (const char* cmd : {"Who?.", "Debug.", "UART1.Status.", "SFA.R8Add=0.DATA=01.", "UART7.Sent=Hi."}) {
        std::string got;
        Profile::Rows from = window_start();
        const Work w = measure([&] { host.write(qlrt::frame_command(cmd)); },
                               [&] {
                                   // A reply may arrive in pieces, so the text is gathered across
                                   // polls. It counts as complete once it ends in a carriage
                                   // return and is longer than 8 bytes.
                                   got += host.read();
                                   return !got.empty() && got.back() == '\r' && got.size() > 8;
                               },
                               500);
        window_end(std::string(cmd) + " per command", std::move(from), 1);
        commands.push_back({cmd, w, got.size()});
        // Output that still trails in is read and discarded here, so it cannot be taken for the
        // next command's reply.
        run_ms(5);
    }

    // CAN: frames from the node on the bus to report lines on the link, back to back.
    struct CanShape {
        const char* name;
        bool extended;
        uint8_t length;
    };
    constexpr CanShape kCanShapes[] = {
        {"standard, 0 bytes", false, 0},
        {"standard, 8 bytes", false, 8},
        {"extended, 0 bytes", true, 0},
        {"extended, 8 bytes", true, 8},
    };
    constexpr int kFrames = 100;
    struct CanRow {
        const char* name;
        Work work;
        uint64_t reported, lost;
    };
    std::vector<CanRow> can_rows;
    // Reads the image's own loss counter from memory. An image without the symbol gives a steady
    // 0, and a run that drops frames then ends at the step limit.
    const auto lost_now = [&] {
        const auto at = core.symbol("CAN0_RxLost");
        return at ? core.read<uint32_t>(*at) : 0u;
    };
    for (const CanShape& shape : kCanShapes) {
        host.write(qlrt::frame_command(shape.extended ? "CANBus.CANEXID=1." : "CANBus.CANID=1."));
        host.write(qlrt::frame_command("CANBus.Initial=F4240."));
        // Gives the board time to act on both commands, and reads away their output before the
        // window opens.
        run_ms(20);
        // The counter runs on across shapes, so each shape works with the difference from its own
        // start.
        const uint32_t lost0 = lost_now();
        const char* report = shape.extended ? "CANBus.EXID=" : "CANBus.SDID=";
        std::string can_out;
        uint64_t reported = 0;
        Profile::Rows from = window_start();
        const Work w = measure(
            [&] {
                // All frames are queued before the board runs again, so the node has the next one
                // ready as soon as the bus is free. Identifiers run from 0x100 to 0x163, which
                // fits both kinds.
                for (int i = 0; i < kFrames; ++i) {
                    sim::CanFrame fr;
                    fr.id = 0x100u + static_cast<uint32_t>(i);
                    fr.extended = shape.extended;
                    fr.dlc = shape.length;
                    for (int k = 0; k < shape.length; ++k) fr.data[k] = static_cast<uint8_t>(i + k);
                    peer.send(fr);
                }
            },
            [&] {
                can_out += host.read();
                size_t p;
                while ((p = can_out.find(report)) != std::string::npos) {
                    ++reported;
                    // Erasing through the first character of the match is enough to keep it from
                    // being found again. What follows stays, so a report cut off at the end of one
                    // read is completed by the next.
                    can_out.erase(0, p + 1);
                }
                // Lost frames never produce a report, so they count towards the end: 97 reported
                // and 3 lost finish the run. Waiting for 100 reports would run into the limit.
                return reported + (lost_now() - lost0) >= static_cast<uint64_t>(kFrames);
            },
            4000);
        window_end(std::string("CAN ") + shape.name + ", per reported frame", std::move(from), double(reported));
        can_rows.push_back({shape.name, w, reported, lost_now() - lost0});
        run_ms(5);
    }

    // Opened after the measurements, so a path that cannot be written shows up only at the end of
    // the run.
    std::FILE* f = out.empty() ? stdout : std::fopen(out.c_str(), "w");
    if (!f) {
        std::fprintf(stderr, "qlrt-icount: cannot write %s: %s\n", out.c_str(), std::strerror(errno));
        return 1;
    }
    std::fprintf(f, "# qlrt-icount: instruction core, %s\n",
                 image.empty() ? "build/tm4c123/qlrt-firmware.elf" : image.c_str());
    if (m4)
        std::fprintf(f,
                     "# Cortex-M4 cycle model: documented instruction timings, flash wait states above 40 MHz,\n"
                     "# +3 a peripheral access, 12 an exception entry or return, 6 a tail-chained entry\n\n");
    else
        std::fprintf(f,
                     "# simple cycle model: one cycle an instruction, +1 a taken branch, +3 a peripheral access,\n"
                     "# +12 an exception entry or return\n\n");
    std::fprintf(f, "%-10s %9s %14s %14s\n", "handler", "entries", "instr/entry", "cycles/entry");
    // These totals cover everything since the Meter was made, start-up included, and not just the
    // measured windows. A vector gets its row when a return is counted, so entries is at least 1
    // and the divisions hold.
    for (const auto& [v, c] : meter.handlers) {
        const char* name = vector_name(v);
        char other[16];
        std::snprintf(other, sizeof other, "vector %u", v);
        std::fprintf(f, "%-10s %9llu %14.1f %14.1f\n", name ? name : other, static_cast<unsigned long long>(c.entries),
                     double(c.instructions) / double(c.entries), double(c.cycles) / double(c.entries));
    }
    std::fprintf(f, "\n%-28s %12s %12s\n", "main loop idle pass", "min", "median");
    std::fprintf(f, "%-28s %12llu %12llu\n", "instructions", static_cast<unsigned long long>(idle_min),
                 static_cast<unsigned long long>(idle_median));
    std::fprintf(f, "%-28s %12llu %12llu\n", "cycles",
                 static_cast<unsigned long long>(idle_cycles.empty() ? 0 : idle_cycles.front()),
                 static_cast<unsigned long long>(idle_cycles_median));
    std::fprintf(f, "\n%-24s %14s %14s %10s %8s\n", "command", "main instr", "handler instr", "cycles", "reply B");
    for (const CommandRow& r : commands)
        std::fprintf(f, "%-24s %14llu %14llu %10llu %8zu\n", r.command.c_str(),
                     static_cast<unsigned long long>(r.work.thread), static_cast<unsigned long long>(r.work.handlers),
                     static_cast<unsigned long long>(r.work.cycles()), r.reply_bytes);
    std::fprintf(f, "\n%-24s %8s %8s %5s %12s %14s %12s\n", "CAN frames, 1 Mbit/s", "frames", "reported", "lost",
                 "main instr", "handler instr", "cycles");
    for (const CanRow& r : can_rows) {
        // With no frame reported the divisor is 1, so the row shows the whole window's work
        // instead of a division by zero.
        const double n = double(r.reported ? r.reported : 1);
        std::fprintf(f, "%-24s %8d %8llu %5llu %12.1f %14.1f %12.1f\n", r.name, kFrames,
                     static_cast<unsigned long long>(r.reported), static_cast<unsigned long long>(r.lost),
                     double(r.work.thread) / n, double(r.work.handlers) / n, double(r.work.cycles()) / n);
    }
    std::fprintf(f,
                 "# main instr: main-loop instructions beyond idle passes until the reply (or the last\n"
                 "# report) reached the host; handler instr: every handler's in that window, SysTick's too;\n"
                 "# cycles: both, in cycles; for CAN frames each figure is per reported frame\n");
    // The list is empty without --profile, so prof is not touched when it is null. The idle window
    // has to be the first one stored, because it is the baseline for all the others.
    for (size_t i = 0; i < windows.size(); ++i) {
        const Window& w = windows[i];  // the first: the idle passes
        prof->print(f, w.title.c_str(), w.from, w.to, w.units, w.passes,
                    i == 0 ? std::vector<double>{} : prof->per_pass(windows[0].from, windows[0].to, windows[0].passes));
    }
    if (f != stdout) std::fclose(f);
    // The table is written even if the board stopped during the measurements; the exit status is
    // then what tells.
    return board.stopped() ? 1 : 0;
}
