// The instruction core: executes the chip image (an ARM ELF file) on Debian's
// libunicorn in Cortex-M4 mode, against the same bus, models and clock as the
// host core. The library runs instructions only; the M-profile exception model
// (stacking, vector fetch through VTOR, tail-chaining, priorities and PRIMASK,
// exception return, faults) is done here, with the system control space model.
//
// Virtual time (set_cycle_model): the Cortex-M4's own instruction timings
// (thumb::decode, the figures in instruction_core.cpp) with the flash's wait states
// above 40 MHz, 12 cycles per exception entry and return, 6 for a tail-chained
// entry, a higher-priority interrupt that arrives during an entry's stacking
// the one entered (late arrival); or a simple model of one cycle an
// instruction. Both add Machine::kAccessCycles - 1 wait cycles per peripheral
// access. Interrupts are taken at instruction boundaries (set_precise).
// Passes of the main loop that repeat exactly (same registers, same SRAM, same
// values read, no write to a peripheral, no event, no exception), and the turns
// of a delay loop (`subs rN, #1; bne`), are skipped whole up to the next event:
// time, the registers and the instruction count advance as if they ran
// (set_idle_skip).
//
// Debug interface (for a GDB stub and for tests):
//   reg(n) / set_reg(n, v)       n = 0..15 (r0..r12, sp, lr, pc), 16 = xPSR,
//                                17 = MSP, 18 = PSP, 19 = PRIMASK, 20 = CONTROL
//   read_memory / write_memory   flash, SRAM and ROM only (no peripheral side effects)
//   add_breakpoint / remove_breakpoint   stop before the instruction at an address
//   add_watchpoint / remove_watchpoint   stop after an instruction that reads or
//                                writes memory in a range (flash and SRAM)
//   step()                       executes one instruction (or takes one exception entry),
//                                and an exception entry due after it: it stops at the
//                                next instruction to run (after an exception return, the
//                                interrupted one or a tail-chained handler's first)
//   request_halt()               the running run_until returns at the next boundary
//   stop_reason()                why the last run_until returned
// The core halts (a breakpoint, a step, a halt request) without stopping the
// board: run_until resumes from where it halted.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hw/memmap.h"
#include "sim/core.h"
#include "sim/elf32.h"
#include "sim/machine.h"

struct uc_struct;
struct uc_context;

namespace sim {

namespace thumb {
// Timing class of a Thumb instruction, from its halfwords (h2: the second of a
// 32-bit instruction).
enum Kind : uint8_t {
    kPlain,      // fixed cost
    kLoad,       // load single: one cycle less right after a load/store single
    kStore,      // store single with a register offset: likewise
    kLiteral,    // load through the PC (from flash: a wait state above 40 MHz)
    kBranchImm,  // may branch to a target known at decode: refill 1
    kBranchReg,  // branches to a target known late (BX, POP/LDR/MOV to the PC, TBB): refill 2
    kUdiv,       // 2-12 by operand
    kSdiv,
    kMask,  // CPSID/CPSIE, MSR of PRIMASK/BASEPRI/FAULTMASK
};
struct Timing {
    uint8_t cycles = 0;  // at zero wait states, not taken, not pipelined (0: not decoded)
    Kind kind = kPlain;
    uint8_t size = 2;    // bytes
    bool ls = false;     // a load/store single: a following one pipelines with it
    uint8_t regs = 0;    // divide: Rn << 4 | Rm; delay loop: its counter
    bool delay = false;  // `subs rN, #1` followed by `bne` back to it: a delay loop's head
};
Timing decode(uint16_t h1, uint16_t h2);
}  // namespace thumb

class InstructionCore : public Core {
public:
    // Loads the image; on failure error() says why and the core cannot run.
    InstructionCore(Machine& m, const std::string& elf_path);
    ~InstructionCore() override;
    InstructionCore(const InstructionCore&) = delete;
    InstructionCore& operator=(const InstructionCore&) = delete;

    const char* name() const override { return "chip"; }
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const elf32::Image& image() const { return *image_; }

    // Takes the reset vector: SP and PC from the first two words of flash.
    void reset();
    bool run_until(Cycles t) override;

    // Memory map of the TM4C123GH6PM (hw/memmap.h).
    static constexpr uint32_t kFlashBase = FLASH_BASE, kFlashSize = FLASH_SIZE;
    // Exception entry (stacking, vector fetch, refill), return (unstacking,
    // refill) and a tail-chained entry, at zero wait states.
    static constexpr Cycles kEntryCycles = 12, kReturnCycles = 12, kTailChainCycles = 6;

    // The cycle model: CortexM4 (the default) charges the processor's documented
    // timings and the flash's wait states (above); Simple, for comparison, one
    // cycle an instruction, one more where the one before branched, 12 per
    // exception entry and 12 per return (a tail-chained entry too), no wait states.
    enum class CycleModel { Simple, CortexM4 };
    void set_cycle_model(CycleModel m) {
        model_ = m;
        block_len_.fill({});
    }
    CycleModel cycle_model() const { return model_; }
    static constexpr uint32_t kSramBase = SRAM_BASE, kSramSize = SRAM_SIZE;
    static constexpr uint32_t kRomBase = ROM_BASE,
                              kRomSize = 0x1000;  // the part of the ROM modelled: its tables and stubs

    // Address of a symbol of the image (a function's without its Thumb bit).
    std::optional<uint32_t> symbol(const std::string& name) const;
    template <class T>
    T read(uint32_t addr) {
        T v{};
        read_memory(addr, &v, sizeof v);
        return v;
    }

    // Debug interface ------------------------------------------------------------
    enum class StopReason { None, Target, Breakpoint, Watchpoint, Step, HaltRequest, Stopped, CallReturned };
    enum Reg : unsigned {
        R0 = 0,
        SP = 13,
        LR = 14,
        PC = 15,
        XPSR = 16,
        MSP = 17,
        PSP = 18,
        PRIMASK = 19,
        CONTROL = 20,
        kNumRegs = 21
    };
    uint32_t reg(unsigned n);
    void set_reg(unsigned n, uint32_t value);
    bool read_memory(uint32_t addr, void* out, size_t n);
    bool write_memory(uint32_t addr, const void* in, size_t n);
    void add_breakpoint(uint32_t addr);
    void remove_breakpoint(uint32_t addr);
    // Data watchpoints, as a probe's comparators: the core halts after the
    // instruction whose access touched [addr, addr + len), before the next one
    // (an access inside an IT block halts at the block's end).
    enum class Watch { Write, Read, Access };
    bool add_watchpoint(uint32_t addr, uint32_t len, Watch kind);
    bool remove_watchpoint(uint32_t addr, uint32_t len, Watch kind);
    struct WatchHit {
        Watch kind;     // what the access was (Read or Write)
        uint32_t addr;  // its first byte
    };
    // The access that halted the core, after StopReason::Watchpoint.
    const WatchHit& watch_hit() const { return watch_hit_; }
    // Executes one instruction, or one exception entry when one is due; false when stopped.
    bool step();
    void request_halt();
    // Calls `fn` each time the core is about to run the instruction at `addr`,
    // without halting (a trace point; turns on every-instruction boundaries).
    void add_probe(uint32_t addr, std::function<void()> fn);
    StopReason stop_reason() const { return reason_; }

    // Every instruction boundary is a boundary where events run and interrupts
    // are taken (the default). Off, that happens at the start of each translated
    // block only, and time advances a block at a time (faster where the image
    // runs long blocks; peripheral accesses then see the time at the block's
    // end). Stepping, breakpoints, probes and interrupt injection need every
    // boundary and keep it on.
    void set_precise(bool on);
    bool precise() const { return precise_; }

    // Calls a function of the image as firmware code would (AAPCS: up to four
    // word arguments in r0-r3) from wherever the core is paused, with the clock,
    // the models and interrupts running, and returns its r0; the core's registers
    // are restored afterwards. nullopt when the core stops or the function does
    // not return within `limit`.
    std::optional<uint32_t> call(uint32_t function, const std::vector<uint32_t>& args, Cycles limit = seconds(10));
    // Places bytes below the stack for the next call (an argument that points to
    // data); returns their address, valid until that call returns.
    uint32_t push_scratch(const void* bytes, size_t n);

    // Guest stores into SRAM skip the library's check for translated code there
    // while no code has run from SRAM, and after the first the page's stores take
    // the library's inline path (on by default where the library allows it; off
    // shows the library's own store path, for comparison).
    void set_fast_stores(bool on);
    bool fast_stores() const { return fast_stores_; }
    // Guest stores whose check was skipped (zero where the library's store path changed).
    uint64_t skipped_store_checks() const { return skipped_store_checks_; }
    // For the library's store path (instruction_core.cpp): true when the check of
    // [start, end) is one the running core may skip.
    static bool skips_store_check(const void* uc, uint64_t start, uint64_t end);

    // Snapshot and coverage (instruction_core_snapshot.cpp) -------------------------------------
    // The core between runs, for a board snapshot: the library's CPU state
    // (every register, the M-profile ones too), SRAM and the core's own run
    // state. restore puts a saved core back into the core it was taken of.
    struct Saved {
        Saved();
        ~Saved();
        Saved(const Saved&) = delete;
        Saved& operator=(const Saved&) = delete;
        uc_context* cpu = nullptr;
        std::vector<uint8_t> sram;
        std::vector<uint32_t> regs;  // reg(0) .. reg(kNumRegs - 1), for comparisons
        struct RunState;
        std::shared_ptr<RunState> run;
        bool same_run_state(const Saved& other) const;
    };
    bool save(Saved& to);
    void restore(const Saved& from);
    // Coverage of the image, which is not instrumented: every translated block
    // the core runs counts in counters[a hash of its address % n] (a fuzzer's
    // extra counters); nullptr turns it off.
    void set_block_counters(uint8_t* counters, size_t n);

    // Counters ----------------------------------------------------------------------
    uint64_t instructions() const { return instructions_; }
    uint64_t exceptions_taken() const { return exceptions_; }
    // For a load benchmark, since the last reset_counters() (or the core's start):
    struct Load {
        Cycles cycles = 0;          // virtual cycles run (the machine clock's advance)
        Cycles handler_cycles = 0;  // of those, in handler mode: from the first exception entry
                                    // out of thread mode to the return to thread mode (entries,
                                    // nested and tail-chained handlers, returns included)
        Cycles sleep_cycles = 0;    // of those, asleep in WFI/WFE
        Cycles worst_latency = 0;   // longest from an enabled interrupt becoming pending (or
                                    // pending again while active) to its handler's first instruction
        unsigned worst_latency_vector = 0;
        Cycles longest_masked = 0;       // longest stretch with PRIMASK set (an open one counts so far)
        uint32_t longest_masked_pc = 0;  // the instruction after the one that set PRIMASK then
        uint64_t instructions = 0;
        uint64_t exceptions = 0;
        uint64_t skipped_passes = 0;  // idle main-loop passes skipped whole (counted in the rest)
    };
    Load load() const;
    void reset_counters();
    // Skipping of idle main-loop passes (on by default; off runs every pass,
    // with the same results: for comparison). Also off while anything watches
    // single instructions or memory (probes, breakpoints, watchpoints,
    // injection, jitter, Machine::on_access).
    void set_idle_skip(bool on);
    bool idle_skip() const { return idle_skip_; }
    // Called at the start of every main-loop pass (the main loop's first
    // instruction), just after `skipped` idle passes of `each` cycles were
    // skipped there (0 when none). Unlike a probe it leaves the skipping and
    // the block-wise running on.
    std::function<void(uint64_t skipped, Cycles each)> on_main_loop;
    // Called at every exception entry and return (vector number, entry or return).
    std::function<void(unsigned vector, bool entry)> on_exception;

    // Interrupt injection (test modes; both turn on every-instruction boundaries):
    // - inject: the line `irq` is pended at random instruction boundaries, on
    //   average every `every` cycles (seeded, reproducible). Zero turns it off.
    // - set_jitter: an exception that becomes due is taken at a random boundary
    //   up to `spread` instructions later (seeded), so that over a run handlers
    //   land at every kind of boundary of the interrupted code; with a code range,
    //   it waits (at most `max_wait` boundaries) until the PC is inside it, which
    //   aims the handler at a chosen function. Zero spread turns it off.
    struct Jitter {
        uint32_t spread = 0;
        uint64_t seed = 1;
        int irq = -1;                // only this IRQ's entries are moved (-1: every exception)
        uint32_t from = 0, to = 0;   // code range [from, to) to wait for (empty: anywhere)
        uint64_t max_wait = 200000;  // boundaries at most
    };
    void inject(unsigned irq, uint32_t every, uint64_t seed);
    void set_jitter(const Jitter& j);
    // Exception entries the jitter moved into its code range.
    uint64_t aimed_entries() const { return aimed_; }

private:
    auto run_state();  // the members a run changes, as references (instruction_core_snapshot.cpp)
    static void cover_block(uc_struct* uc, uint64_t addr, uint32_t size, void* self);
    uint8_t* cover_ = nullptr;
    size_t cover_size_ = 0;
    size_t cover_hook_ = 0;
    static void hook_code(uc_struct* uc, uint64_t addr, uint32_t size, void* self);
    [[gnu::noinline]] void hook_code_slow(uint32_t addr);
    static void hook_block(uc_struct* uc, uint64_t addr, uint32_t size, void* self);
    struct BlockLength;
    const BlockLength& block_timing(uint32_t addr, uint32_t size);
    void update_mode();
    class HostWrite;
    int run_guest(uint32_t pc);
    void watch_sram_code(uint32_t addr) {
        if ((addr & 0xFF000000u) == kSramBase && !code_in_sram_) code_runs_from_sram();
    }
    void code_runs_from_sram();
    void flush_tlb();
    void drop_translations();
    static void hook_intr(uc_struct* uc, uint32_t intno, void* self);
    static void hook_watch(uc_struct* uc, int type, uint64_t addr, int size, int64_t value, void* self);
    static bool hook_unmapped(uc_struct* uc, int type, uint64_t addr, int size, int64_t value, void* self);
    template <uint32_t Base>
    static uint64_t mmio_read(uc_struct* uc, uint64_t off, unsigned size, void* self);
    template <uint32_t Base>
    static void mmio_write(uc_struct* uc, uint64_t off, unsigned size, uint64_t value, void* self);
    uint64_t bus_read(uint32_t addr, unsigned size);
    void bus_write(uint32_t addr, uint32_t value, unsigned size);

    // True when the instruction at `addr` must not run now (stop, halt, or an
    // exception entry that moved the PC).
    bool boundary(uint32_t addr);
    bool take_exception(uint32_t return_addr);
    bool step_takes_exception(uint32_t addr);  // at the boundary after a step's instruction
    bool jitter_defers(uint32_t addr);
    void exception_entry(unsigned vector, uint32_t return_addr, Cycles entry_cycles);
    void exception_return(uint32_t exc_return);
    void fault(const std::string& what);
    void halt_here(StopReason r);
    void update_slow();
    bool maybe_in_it_block(uint32_t addr);
    bool halt_waits_for_it_block(uint32_t addr);
    uint32_t rd(int reg);
    void wr(int reg, uint32_t v);
    void read_regs(int* regs, uint32_t* out, size_t n);  // n <= 16
    void write_regs(int* regs, const uint32_t* in, size_t n);
    uint8_t* stack_bytes(uint32_t addr, uint32_t n);
    uint32_t load32(uint32_t addr);
    void store32(uint32_t addr, uint32_t v);
    Cycles next_check() const;
    Cycles insn_cycles(uint32_t addr, const thumb::Timing& d);
    thumb::Timing timing_at(uint32_t addr);
    bool read_code(uint32_t addr, void* out, uint32_t n);
    Cycles refill(uint32_t to, const thumb::Timing& d) const;
    void mask_changed();
    void set_primask(bool on);
    void note_pending();
    void entered(unsigned vector, Cycles started);
    void update_clock();
    void main_loop_pass();
    uint64_t idle_pass();
    void skip_delay(uint32_t addr, const thumb::Timing& d);
    bool idle_state_repeats();
    void idle_reset() {
        idle_.quiet = false;
        idle_.last_quiet = false;
        idle_.snapshot = false;
    }

    Machine& m_;
    uc_struct* uc_ = nullptr;
    std::unique_ptr<elf32::Image> image_;
    std::string error_;

    uint32_t pc_ = 0;  // where the next run starts
    Cycles target_ = 0;
    Cycles check_at_ = 0;     // next boundary that looks at events and interrupts
    bool poll_irqs_ = false;  // an interrupt waits for PRIMASK or priority: look every boundary
    unsigned it_waits_ = 0;   // boundaries a halt has waited for the end of an IT block
    bool precise_ = false;    // the per-instruction hook is installed
    bool fast_stores_possible_ = false;
    bool dirty_pages_ = false;  // a skipped check also lets the page's next stores take the fast path
    bool fast_stores_ = false;
    bool code_in_sram_ = false;
    uint64_t skipped_store_checks_ = 0;
    // The library release whose store path is known, and where it places SRAM in
    // its RAM (after flash, the first block mapped).
    static constexpr unsigned kStoreCheckRelease = 0x020001FFu;
    static constexpr uint64_t kSramRamOffset = kFlashSize;
    bool force_precise_ = true;
    size_t code_hook_ = 0;
    size_t block_hook_ = 0;
    struct BlockLength {
        uint32_t addr = 1, size = 0, n = 0;  // addr 1: no block (blocks start at even addresses)
        Cycles cycles = 0;                   // run straight through, entered without a branch
        thumb::Timing first{};
        thumb::Kind last_kind = thumb::kPlain;
        bool last_ls = false;
        bool masks = false;  // holds an instruction that may change PRIMASK
        uint32_t last_addr = 0;
    };
    static constexpr size_t kBlockCacheSize = 4096;
    std::array<BlockLength, kBlockCacheSize> block_len_{};  // instructions per translated block, by address
    bool slow_ = false;                                     // some boundary work is due at every instruction
    bool halt_requested_ = false;
    static constexpr uint32_t kNoSkip = 1;
    uint32_t skip_bp_ = kNoSkip;  // a breakpoint address that the resumed run steps over
    bool stepping_ = false;
    unsigned step_count_ = 0;
    StopReason reason_ = StopReason::None;
    std::set<uint32_t> breakpoints_;
    std::map<uint32_t, std::function<void()>> probes_;
    struct Watchpoint {
        uint32_t addr, len;
        Watch kind;
        size_t hook;
    };
    std::vector<Watchpoint> watchpoints_;
    WatchHit watch_hit_{Watch::Access, 0};
    bool watch_pending_ = false;  // a watched access happened: halt at the next boundary
    uint32_t scratch_sp_ = 0;     // lowest scratch byte for the next call (0: none)
    uint64_t instructions_ = 0;
    uint64_t exceptions_ = 0;

    // Cycle model state and load counters (plain values; a snapshot copies them whole).
    struct Timing {
        uint32_t next_seq = 0;   // address after the last instruction
        uint32_t last_addr = 0;  // the last instruction
        thumb::Kind last_kind = thumb::kPlain;
        bool last_ls = false;
        bool flash_waits = false;  // the system clock is above 40 MHz
        bool primask = false;      // PRIMASK as the last look saw it
        bool in_handler = false;
        Cycles handler_since = 0, mask_since = 0;
        uint32_t mask_pc = 0;
        // Counters (Load) and where their window began.
        Cycles window_start = 0, handler_cycles = 0, sleep_cycles = 0, worst_latency = 0, longest_masked = 0;
        unsigned worst_latency_vector = 0;
        uint32_t longest_masked_pc = 0;
        uint64_t window_instructions = 0, window_exceptions = 0, skipped_passes = 0;
        std::array<uint32_t, 5> pend_seen{};  // IRQs seen pending (enabled), by word
        bool systick_seen = false;
        std::array<Cycles, 160> pending_since{};  // by vector
        bool operator==(const Timing&) const = default;
    };
    Timing t_;
    CycleModel model_ = CycleModel::CortexM4;
    std::vector<thumb::Timing> flash_insns_;  // decoded flash, by halfword
    std::vector<uint8_t> flash_copy_;         // the flash's bytes as the library holds them
    // Idle main-loop passes: the anchor is the main loop's first instruction.
    struct IdleWatch {
        uint32_t anchor = 0;  // 0: none found
        bool quiet = false;   // the pass so far: no event, exception or peripheral write
        uint64_t reads = 0;   // hash of the pass's peripheral reads
        uint64_t start_instr = 0;
        Cycles start = 0;
        bool last_quiet = false;  // the pass before
        uint64_t last_reads = 0, last_instr = 0;
        Cycles last_cycles = 0;
        bool snapshot = false;  // regs/sram hold the state at this pass's start
        std::array<uint32_t, 19> regs{};
        std::vector<uint8_t> sram;
    };
    IdleWatch idle_;
    bool idle_skip_ = true;
    bool idle_ok_ = false;     // skipping allowed now
    uint8_t* sram_ = nullptr;  // the SRAM's bytes (mapped from here)
    std::vector<uint8_t> sram_storage_;

    Jitter jitter_;
    uint32_t jitter_spread_ = 0;
    uint64_t jitter_rng_ = 0;
    uint64_t jitter_waited_ = 0;
    uint64_t aimed_ = 0;
    int64_t jitter_wait_ = -1;  // boundaries still to pass before a due interrupt is taken (-1: none drawn)
    unsigned inject_irq_ = 0;
    uint32_t inject_every_ = 0;
    uint64_t inject_rng_ = 0;
    uint64_t inject_next_ = 0;
};

}  // namespace sim
