// The virtual core: clock, bus, system control space, and the firmware fiber.
//
// The firmware runs on a stack of its own (a fiber in the host's thread) that
// runs only while the host side lets it (run_for): the two hand the turn back
// and forth by switching stacks. Every register access advances the clock,
// runs due events and takes pending interrupts, so preemption happens at
// hardware accesses and runs are deterministic. Since everything lives in one
// thread, a forked process carries on with a copy of the machine as it stood.
//
// A process may make and destroy machines one after another (each board owns
// one); the firmware's port back-end works on the newest one alive. Destroying
// a machine unwinds its firmware stack.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/bus.h"
#include "sim/core.h"
#include "sim/scheduler.h"
#include "sim/scs.h"
#include "sim/time.h"

namespace sim {

using Vector = void (*)();

class Machine {
public:
    Machine();
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // The machine the firmware's port back-end works on: the newest one alive,
    // or one made for the process when none was made.
    static Machine& instance();

    Scheduler& sched() { return sched_; }
    Bus& bus() { return bus_; }
    Scs& scs() { return scs_; }
    Cycles now() const { return sched_.now(); }

    // System clock in Hz (provided by the system-control model; 16 MHz PIOSC by default).
    std::function<uint32_t()> sysclk_hz = [] { return 16'000'000u; };

    // Vector table that VTOR = 0 selects (the flash table of the image, the
    // same for every machine of the process).
    static void set_flash_vectors(const Vector* table);
    // Bus address <-> host memory, for objects the firmware hands to the hardware.
    uint32_t bus_address(const void* p);
    const void* memory_at(uint32_t addr) const;

    // Host side --------------------------------------------------------------
    // Sets the firmware up to start at `entry` with the first run_for.
    void boot(std::function<void()> entry);
    bool booted() const { return booted_; }
    // Lets the firmware run until the clock has advanced by `c` cycles (or the
    // core stops). Returns false if the core is stopped.
    bool run_for(Cycles c);
    bool run_until(Cycles t);
    // Ends the firmware (unwinding its stack); the destructor does it too. A
    // board calls it before its parts go.
    void shutdown();
    // The instruction core that runs the firmware instead of the firmware fiber
    // (null: the host core).
    void set_core(Core* core) { core_ = core; }
    Core* core() const { return core_; }
    // Advances time without firmware (before boot, or for model tests).
    void advance_idle(Cycles c);
    bool stopped() const { return stopped_; }
    const std::string& stop_reason() const { return stop_reason_; }
    // Fast mode skips ahead to the next event while the firmware waits: it
    // reads the same registers and gets the same values, takes and releases
    // the interrupt mask, and writes nothing, neither to a register nor to the
    // memory given by watch_memory; no event runs and no interrupt is taken.
    void set_fast(bool fast) { fast_ = fast; }
    // Memory whose change counts as work done (the firmware's statics), as
    // ranges of 8-byte words.
    void watch_memory(std::vector<std::pair<const uint64_t*, const uint64_t*>> ranges) { watched_ = std::move(ranges); }
    // Times the clock skipped ahead (for benchmarks and tests).
    uint64_t skips() const { return skips_; }
    // Every register access the core makes, once the model has answered (for
    // tests that check the order of a sequence on the bus).
    struct BusAccess {
        Cycles at;
        uint32_t addr;
        uint32_t value;  // written, or read back
        unsigned size;
        bool write;
    };
    std::function<void(const BusAccess&)> on_access;
    // Ends the run at the access being made (called from on_access): the
    // firmware parks after it and run_for returns at once.
    void end_run() { target_ = now(); }
    // Called when the core stops (bus fault, ROM boot loader, ...).
    std::function<void(const std::string&)> on_stop;

    // Firmware side (called from the port back-end) -----------------------------
    uint32_t access_read(uint32_t addr, unsigned size);
    void access_write(uint32_t addr, uint32_t value, unsigned size);
    void irq_disable();
    void irq_enable();
    bool irq_masked() const { return primask_; }
    void delay(Cycles c);
    // Stops the virtual core with a message; called by the firmware it parks
    // the firmware and never returns.
    void stop_core(const std::string& reason);
    // The ROM's USB boot loader takes the processor: the core stops, and the
    // stop is recorded as the boot-loader entry rather than a fault.
    void enter_boot_loader(const std::string& how);
    bool in_boot_loader() const { return boot_loader_; }
    // Records the stop and parks nothing: for the host side, where no firmware
    // is running.
    void mark_stopped(const std::string& reason);

    // The machine as it stands between runs, for a board snapshot: the clock
    // and its events, the SCS, the mask, the wait detection and the
    // firmware's stack as it is parked (its bytes from the parked stack
    // pointer to the top, with the address sanitizer's shadow of them).
    // restore puts a saved machine back into the machine it was taken of;
    // the events are closures bound to the models, which stay where they are.
    struct Saved {
        Scheduler sched;
        Scs::State scs;
        bool primask = false, booted = false, finished = false, stopped = false, boot_loader = false;
        std::string stop_reason;
        std::vector<uint32_t> last_reads;  // address, value pairs
        unsigned next_slot = 0, quiet_ops = 0, in_mask_call = 0;
        bool armed = false;
        uint64_t skips = 0;
        std::vector<uint64_t> memory_copy;
        std::map<uint32_t, const void*> addr_to_mem;
        uint32_t next_ram_addr = 0;
        Cycles target = 0;
        uintptr_t stack_pointer = 0;  // 0 on the instruction core
        std::vector<uint64_t> stack;  // parked stack pointer to the top
        std::vector<uint8_t> shadow;  // the sanitizer's shadow of the same bytes (empty without it)
    };
    // Between runs only; false (with the reason) when the firmware is not
    // parked, or the platform has no saved stack pointer to take. On the
    // instruction core the stack is the chip's SRAM (InstructionCore::save).
    bool save(Saved& to, std::string* why = nullptr) const;
    void restore(const Saved& from);

    // Cycles an access costs.
    static constexpr Cycles kAccessCycles = 4;
    static constexpr Cycles kExceptionEntryCycles = 12;

private:
    struct Unwind {};  // thrown in the firmware when the machine goes away
    struct Fiber;
    void tick(Cycles cost);
    void busy() {
        quiet_ops_ = 0;
        armed_ = false;
    }
    void note_read(uint32_t addr, uint32_t value);
    void quiet_op();
    bool memory_changed();
    void take_interrupts();
    void stop_without_handler(unsigned vector, uint32_t vtor, bool table_found);
    void bus_fault(uint32_t addr, unsigned size, bool write);
    void report_access(uint32_t addr, uint32_t value, unsigned size, bool write);
    void yield_if_due(bool may_unwind = true);
    void hand_over();
    void unwind();
    void park_forever();
    bool on_firmware_thread() const { return in_firmware_; }
    static void fiber_entry(void* machine);
    void fiber_main();
    void enter_firmware();
    void leave_firmware(bool for_good);

    Scheduler sched_;
    Bus bus_;
    Scs scs_;
    Core* core_ = nullptr;
    std::map<uint32_t, const void*> addr_to_mem_;
    std::map<const void*, uint32_t> mem_to_addr_;
    uint32_t next_ram_addr_ = 0x20007000u;

    bool primask_ = false;
    bool fast_ = true;
    // Wait detection: the last value read at a few addresses, the quiet
    // operations since the last work, and a copy of the watched memory as the
    // last stretch left it.
    struct LastRead {
        uint32_t addr = 0xFFFFFFFFu;
        uint32_t value = 0;
    };
    static constexpr unsigned kLastReads = 8;
    LastRead last_reads_[kLastReads];
    unsigned next_slot_ = 0;
    unsigned quiet_ops_ = 0;
    bool armed_ = false;
    uint64_t skips_ = 0;
    std::vector<std::pair<const uint64_t*, const uint64_t*>> watched_;
    std::vector<uint64_t> memory_copy_;  // the watched memory at the last look
    Machine* previous_ = nullptr;        // the machine instance() gave before this one

    // The firmware's stack and the two contexts that hand the turn over.
    std::unique_ptr<Fiber> fiber_;
    bool in_firmware_ = false;  // running on the firmware's stack
    Cycles target_ = 0;
    bool booted_ = false;
    bool abandon_ = false;       // the machine is going: the firmware unwinds
    unsigned in_mask_call_ = 0;  // inside irq_enable, perhaps in a destructor
    bool finished_ = false;      // the firmware's stack has unwound
    bool stopped_ = false;
    bool boot_loader_ = false;
    std::string stop_reason_;
};

}  // namespace sim
