// The virtual core: clock, bus, system control space, and the firmware thread.
//
// The firmware runs on a thread of its own that runs only while the host side
// lets it (run_for). Every register access advances the clock, runs due events
// and takes pending interrupts, so preemption happens at hardware accesses and
// runs are deterministic.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sim/bus.h"
#include "sim/core.h"
#include "sim/scheduler.h"
#include "sim/scs.h"
#include "sim/time.h"

namespace sim {

using Vector = void (*)();

class Machine {
public:
    // The process has one virtual chip; the firmware's port back-end uses it.
    static Machine& instance();

    Scheduler& sched() { return sched_; }
    Bus& bus() { return bus_; }
    Scs& scs() { return scs_; }
    Cycles now() const { return sched_.now(); }

    // System clock in Hz (provided by the system-control model; 16 MHz PIOSC by default).
    std::function<uint32_t()> sysclk_hz = [] { return 16'000'000u; };

    // Vector table that VTOR = 0 selects (the flash table of the image).
    void set_flash_vectors(const Vector* table) { flash_vectors_ = table; }
    // Bus address <-> host memory, for objects the firmware hands to the hardware.
    uint32_t bus_address(const void* p);
    const void* memory_at(uint32_t addr) const;

    // Host side --------------------------------------------------------------
    // Starts the firmware thread at `entry`; it waits for the first run_for.
    void boot(std::function<void()> entry);
    bool booted() const { return booted_; }
    // Lets the firmware run until the clock has advanced by `c` cycles (or the
    // core stops). Returns false if the core is stopped.
    bool run_for(Cycles c);
    bool run_until(Cycles t);
    // The instruction core that runs the firmware instead of the firmware thread
    // (null: the host core).
    void set_core(Core* core) { core_ = core; }
    Core* core() const { return core_; }
    // Advances time without firmware (before boot, or for model tests).
    void advance_idle(Cycles c);
    bool stopped() const { return stopped_; }
    const std::string& stop_reason() const { return stop_reason_; }
    // Fast mode skips ahead to the next event while the firmware only polls.
    void set_fast(bool fast) { fast_ = fast; }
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
    // Called when the core stops (bus fault, ROM boot loader, ...).
    std::function<void(const std::string&)> on_stop;

    // Firmware side (called from the port back-end) -----------------------------
    uint32_t access_read(uint32_t addr, unsigned size);
    void access_write(uint32_t addr, uint32_t value, unsigned size);
    void irq_disable();
    void irq_enable();
    bool irq_masked() const { return primask_; }
    void delay(Cycles c);
    // Stops the virtual core with a message; called on the firmware thread it
    // parks that thread and never returns.
    void stop_core(const std::string& reason);
    // The ROM's USB boot loader takes the processor: the core stops, and the
    // stop is recorded as the boot-loader entry rather than a fault.
    void enter_boot_loader(const std::string& how);
    bool in_boot_loader() const { return boot_loader_; }
    // Records the stop and parks nothing: for the host side, where no firmware
    // thread is running.
    void mark_stopped(const std::string& reason);

    // Cycles an access costs.
    static constexpr Cycles kAccessCycles = 4;
    static constexpr Cycles kExceptionEntryCycles = 12;

private:
    Machine();
    void tick(Cycles cost, bool is_read);
    void take_interrupts();
    void yield_if_due();
    void park_forever();
    bool on_firmware_thread() const;

    Scheduler sched_;
    Bus bus_;
    Scs scs_;
    Core* core_ = nullptr;
    const Vector* flash_vectors_ = nullptr;
    std::map<uint32_t, const void*> addr_to_mem_;
    std::map<const void*, uint32_t> mem_to_addr_;
    uint32_t next_ram_addr_ = 0x20007000u;

    bool primask_ = false;
    bool fast_ = true;
    unsigned idle_reads_ = 0;

    // Baton between the host thread and the firmware thread.
    std::mutex mu_;
    std::condition_variable cv_;
    enum class Turn { Host, Firmware } turn_ = Turn::Host;
    Cycles target_ = 0;
    bool booted_ = false;
    bool stopped_ = false;
    bool boot_loader_ = false;
    std::string stop_reason_;
    std::thread::id fw_id_;
    std::unique_ptr<std::thread> fw_;
};

}  // namespace sim
