#include "sim/machine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "hw/memmap.h"

namespace sim {

namespace {
// Consecutive reads with no write and no event in between after which the core
// is taken to be polling, and the clock skips to the next event.
constexpr unsigned kIdleReads = 32;
// Wall-clock time a run may go without a single register access.
constexpr auto kNoAccessLimit = std::chrono::seconds(60);
std::atomic<uint64_t> g_accesses{0};
}  // namespace

Machine& Machine::instance() {
    static Machine* m = new Machine();  // lives as long as the process, with its thread
    return *m;
}

Machine::Machine() : scs_(*this) { bus_.map(NVIC_BASE, NVIC_SIZE, &scs_); }

uint32_t Machine::bus_address(const void* p) {
    auto it = mem_to_addr_.find(p);
    if (it != mem_to_addr_.end()) return it->second;
    const uint32_t a = next_ram_addr_;
    next_ram_addr_ += 0x400;
    mem_to_addr_[p] = a;
    addr_to_mem_[a] = p;
    return a;
}

const void* Machine::memory_at(uint32_t addr) const {
    if (addr == 0) return flash_vectors_;
    auto it = addr_to_mem_.find(addr);
    return it == addr_to_mem_.end() ? nullptr : it->second;
}

bool Machine::on_firmware_thread() const { return booted_ && std::this_thread::get_id() == fw_id_; }

void Machine::boot(std::function<void()> entry) {
    if (booted_) return;
    booted_ = true;
    fw_ = std::make_unique<std::thread>([this, entry] {
        {
            std::unique_lock<std::mutex> lk(mu_);
            cv_.wait(lk, [this] { return turn_ == Turn::Firmware; });
        }
        entry();
        stop_core("firmware returned from main");
    });
    fw_id_ = fw_->get_id();
    fw_->detach();
}

bool Machine::run_until(Cycles t) {
    if (stopped_) return false;
    if (core_) return core_->run_until(t);
    if (!booted_) {
        advance_idle(t > now() ? t - now() : 0);
        return true;
    }
    if (t <= now()) return true;
    std::unique_lock<std::mutex> lk(mu_);
    target_ = t;
    turn_ = Turn::Firmware;
    cv_.notify_all();
    uint64_t seen = g_accesses.load();
    while (turn_ != Turn::Host) {
        if (!cv_.wait_for(lk, kNoAccessLimit, [this] { return turn_ == Turn::Host; })) {
            const uint64_t n = g_accesses.load();
            if (n == seen) {
                std::fprintf(stderr, "qlrt-sim: the firmware made no register access for %lld s; giving up\n",
                             static_cast<long long>(kNoAccessLimit.count()));
                std::abort();
            }
            seen = n;
        }
    }
    return !stopped_;
}

bool Machine::run_for(Cycles c) { return run_until(now() + c); }

void Machine::advance_idle(Cycles c) {
    const Cycles end = now() + c;
    while (sched_.next_due() <= end) {
        sched_.advance_to(sched_.next_due());
        sched_.run_due();
    }
    sched_.advance_to(end);
}

void Machine::yield_if_due() {
    if (sched_.now() < target_ || stopped_ || !on_firmware_thread()) return;
    std::unique_lock<std::mutex> lk(mu_);
    turn_ = Turn::Host;
    cv_.notify_all();
    cv_.wait(lk, [this] { return turn_ == Turn::Firmware; });
}

void Machine::park_forever() {
    std::unique_lock<std::mutex> lk(mu_);
    turn_ = Turn::Host;
    cv_.notify_all();
    for (;;) cv_.wait(lk);
}

void Machine::mark_stopped(const std::string& reason) {
    if (stopped_) return;
    stopped_ = true;
    stop_reason_ = reason;
    if (!boot_loader_) std::fprintf(stderr, "qlrt-sim: core stopped: %s\n", reason.c_str());
    if (on_stop) on_stop(reason);
}

void Machine::enter_boot_loader(const std::string& how) {
    if (!stopped_) boot_loader_ = true;
    stop_core("ROM boot loader entered: " + how);
}

void Machine::stop_core(const std::string& reason) {
    mark_stopped(reason);
    if (on_firmware_thread()) park_forever();
}

void Machine::tick(Cycles cost, bool is_read) {
    ++g_accesses;
    sched_.advance(cost);
    bool quiet = sched_.run_due() == 0;
    if (!is_read || !quiet) {
        idle_reads_ = 0;
        return;
    }
    if (++idle_reads_ >= kIdleReads && fast_) {
        idle_reads_ = 0;
        const Cycles t = std::min(sched_.next_due(), std::max(target_, now()));
        sched_.advance_to(t);
        sched_.run_due();
    }
}

void Machine::take_interrupts() {
    if (!on_firmware_thread()) return;
    for (;;) {
        const unsigned v = scs_.next_vector(primask_);
        if (v == 0) return;
        const uint32_t vtor = scs_.vtor();
        const Vector* table = static_cast<const Vector*>(memory_at(vtor));
        if (!table) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "no vector table at VTOR 0x%08X", vtor);
            stop_core(buf);
            return;
        }
        const Vector handler = table[v];
        if (!handler) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "vector %u taken with no handler in the table", v);
            stop_core(buf);
            return;
        }
        scs_.enter(v);
        sched_.advance(kExceptionEntryCycles);
        sched_.run_due();
        idle_reads_ = 0;
        handler();
        scs_.leave(v);
    }
}

uint32_t Machine::access_read(uint32_t addr, unsigned size) {
    tick(kAccessCycles, true);
    const Bus::Region* r = bus_.find(addr);
    if (!r || addr % size != 0 || (r->gate && !r->gate())) {
        stop_core(bus_.check(addr, size, false));
        return 0;
    }
    const uint32_t v = r->p->read(addr - r->base, size);
    if (on_access) on_access({now(), addr, v, size, false});
    take_interrupts();
    yield_if_due();
    return v;
}

void Machine::access_write(uint32_t addr, uint32_t value, unsigned size) {
    tick(kAccessCycles, false);
    const Bus::Region* r = bus_.find(addr);
    if (!r || addr % size != 0 || (r->gate && !r->gate())) {
        stop_core(bus_.check(addr, size, true));
        return;
    }
    r->p->write(addr - r->base, value, size);
    if (on_access) on_access({now(), addr, value, size, true});
    take_interrupts();
    yield_if_due();
}

// cpsid/cpsie take a cycle each and count as polling, so a loop that only
// takes and releases the mask still lets time pass.
void Machine::irq_disable() {
    primask_ = true;
    if (!on_firmware_thread()) return;
    tick(1, true);
    yield_if_due();
}

void Machine::irq_enable() {
    primask_ = false;
    if (!on_firmware_thread()) return;
    tick(1, true);
    take_interrupts();
    yield_if_due();
}

void Machine::delay(Cycles c) {
    ++g_accesses;
    idle_reads_ = 0;
    const Cycles end = now() + c;
    while (now() < end) {
        const Cycles next = std::min({end, sched_.next_due(), std::max(target_, now() + 1)});
        sched_.advance_to(next);
        sched_.run_due();
        take_interrupts();
        yield_if_due();
    }
}

}  // namespace sim
