// The instruction core: executes the chip image (an ARM ELF file) on Debian's
// libunicorn in Cortex-M4 mode, against the same bus, models and clock as the
// host core. The library runs instructions only; the M-profile exception model
// (stacking, vector fetch through VTOR, tail-chaining, priorities and PRIMASK,
// exception return, faults) is done here, with the system control space model.
//
// Virtual time: one cycle per instruction, one more for a taken branch (so the
// delay loop's subs/bne costs 3 cycles), Machine::kAccessCycles - 1 wait cycles
// per peripheral access and Machine::kExceptionEntryCycles per exception entry
// and return. Interrupts are taken at instruction boundaries (set_precise).
//
// Debug interface (for a GDB stub and for tests):
//   reg(n) / set_reg(n, v)       n = 0..15 (r0..r12, sp, lr, pc), 16 = xPSR,
//                                17 = MSP, 18 = PSP, 19 = PRIMASK, 20 = CONTROL
//   read_memory / write_memory   flash, SRAM and ROM only (no peripheral side effects)
//   add_breakpoint / remove_breakpoint   stop before the instruction at an address
//   add_watchpoint / remove_watchpoint   stop after an instruction that reads or
//                                writes memory in a range (flash and SRAM)
//   step()                       executes one instruction (or takes one exception entry)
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

#include "sim/core.h"
#include "sim/elf32.h"
#include "sim/machine.h"

struct uc_struct;
struct uc_context;

namespace sim {

class ChipCore : public Core {
public:
    // Loads the image; on failure error() says why and the core cannot run.
    ChipCore(Machine& m, const std::string& elf_path);
    ~ChipCore() override;
    ChipCore(const ChipCore&) = delete;
    ChipCore& operator=(const ChipCore&) = delete;

    const char* name() const override { return "chip"; }
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const elf32::Image& image() const { return *image_; }

    // Takes the reset vector: SP and PC from the first two words of flash.
    void reset();
    bool run_until(Cycles t) override;

    // Memory map of the TM4C123GH6PM.
    static constexpr uint32_t kFlashBase = 0x00000000u, kFlashSize = 256 * 1024;
    // Cycles a taken branch adds to its one for the pipeline refill.
    static constexpr Cycles kBranchRefill = 1;
    static constexpr uint32_t kSramBase = 0x20000000u, kSramSize = 32 * 1024;
    static constexpr uint32_t kRomBase = 0x01000000u, kRomSize = 0x1000;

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
    enum Reg : unsigned { R0 = 0, SP = 13, LR = 14, PC = 15, XPSR = 16, MSP = 17, PSP = 18, PRIMASK = 19,
                          CONTROL = 20, kNumRegs = 21 };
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
        Watch kind;        // what the access was (Read or Write)
        uint32_t addr;     // its first byte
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
    std::optional<uint32_t> call(uint32_t function, const std::vector<uint32_t>& args,
                                 Cycles limit = seconds(10));
    // Places bytes below the stack for the next call (an argument that points to
    // data); returns their address, valid until that call returns.
    uint32_t push_scratch(const void* bytes, size_t n);

    // Guest stores into SRAM skip the library's check for translated code there
    // while no code has run from SRAM (on by default where the library allows it;
    // off shows the library's own store path, for comparison).
    void set_fast_stores(bool on);
    bool fast_stores() const { return fast_stores_; }
    // Guest stores whose check was skipped (zero where the library's store path changed).
    uint64_t skipped_store_checks() const { return skipped_store_checks_; }
    // For the library's store path (chip_core.cpp): true when the check of
    // [start, end) is one the running core may skip.
    static bool skips_store_check(const void* uc, uint64_t start, uint64_t end);

    // Snapshot and coverage (chip_snapshot.cpp) -------------------------------------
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
        int irq = -1;                   // only this IRQ's entries are moved (-1: every exception)
        uint32_t from = 0, to = 0;      // code range [from, to) to wait for (empty: anywhere)
        uint64_t max_wait = 200000;     // boundaries at most
    };
    void inject(unsigned irq, uint32_t every, uint64_t seed);
    void set_jitter(const Jitter& j);
    // Exception entries the jitter moved into its code range.
    uint64_t aimed_entries() const { return aimed_; }

private:
    auto run_state();  // the members a run changes, as references (chip_snapshot.cpp)
    static void cover_block(uc_struct* uc, uint64_t addr, uint32_t size, void* self);
    uint8_t* cover_ = nullptr;
    size_t cover_size_ = 0;
    size_t cover_hook_ = 0;
    static void hook_code(uc_struct* uc, uint64_t addr, uint32_t size, void* self);
    static void hook_block(uc_struct* uc, uint64_t addr, uint32_t size, void* self);
    uint32_t block_instructions(uint32_t addr, uint32_t size);
    void update_mode();
    class HostWrite;
    int run_guest(uint32_t pc);
    void watch_sram_code(uint32_t addr) {
        if ((addr & 0xFF000000u) == kSramBase && !code_in_sram_) code_runs_from_sram();
    }
    void code_runs_from_sram();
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
    bool jitter_defers(uint32_t addr);
    void exception_entry(unsigned vector, uint32_t return_addr);
    void exception_return(uint32_t exc_return);
    void fault(const std::string& what);
    void halt_here(StopReason r);
    void update_slow();
    bool maybe_in_it_block(uint32_t addr);
    bool halt_waits_for_it_block(uint32_t addr);
    uint32_t rd(int reg);
    void wr(int reg, uint32_t v);
    uint32_t load32(uint32_t addr);
    void store32(uint32_t addr, uint32_t v);
    Cycles next_check() const;

    Machine& m_;
    uc_struct* uc_ = nullptr;
    std::unique_ptr<elf32::Image> image_;
    std::string error_;

    uint32_t pc_ = 0;            // where the next run starts
    Cycles target_ = 0;
    Cycles check_at_ = 0;        // next boundary that looks at events and interrupts
    bool poll_irqs_ = false;     // an interrupt waits for PRIMASK or priority: look every boundary
    unsigned it_waits_ = 0;      // boundaries a halt has waited for the end of an IT block
    bool precise_ = false;       // the per-instruction hook is installed
    bool fast_stores_possible_ = false;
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
    };
    static constexpr size_t kBlockCacheSize = 4096;
    std::array<BlockLength, kBlockCacheSize> block_len_{};  // instructions per translated block, by address
    bool slow_ = false;          // some boundary work is due at every instruction
    bool halt_requested_ = false;
    static constexpr uint32_t kNoSkip = 1;
    uint32_t skip_bp_ = kNoSkip; // a breakpoint address that the resumed run steps over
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
    bool watch_pending_ = false; // a watched access happened: halt at the next boundary
    uint32_t next_seq_ = 0;      // address after the last block or instruction
    uint32_t scratch_sp_ = 0;    // lowest scratch byte for the next call (0: none)
    uint64_t instructions_ = 0;
    uint64_t exceptions_ = 0;

    Jitter jitter_;
    uint32_t jitter_spread_ = 0;
    uint64_t jitter_rng_ = 0;
    uint64_t jitter_waited_ = 0;
    uint64_t aimed_ = 0;
    int64_t jitter_wait_ = -1;   // boundaries still to pass before a due interrupt is taken (-1: none drawn)
    unsigned inject_irq_ = 0;
    uint32_t inject_every_ = 0;
    uint64_t inject_rng_ = 0;
    uint64_t inject_next_ = 0;
};

}  // namespace sim
