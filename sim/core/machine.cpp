#include "sim/machine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "hw/memmap.h"

namespace sim {

namespace {
// Quiet operations (a read that finds what the last read of that register
// found, a change of the interrupt mask) in one stretch. Two stretches in a
// row over which the firmware's statics stay the same are a wait, and the
// clock skips to the next event.
constexpr unsigned kQuietOps = 16;
// Wall-clock time a run may go without a single register access.
constexpr auto kNoAccessLimit = std::chrono::seconds(60);
std::atomic<uint64_t> g_accesses{0};
const Vector* g_flash_vectors = nullptr;
// Machines alive, oldest first; the back-end works on the last.
std::vector<Machine*>& alive() {
    static std::vector<Machine*> v;
    return v;
}
Machine* g_current = nullptr;  // alive().back(), asked for at every access
}  // namespace

Machine& Machine::instance() {
    if (g_current) return *g_current;
    static Machine* m = new Machine();  // lives as long as the process
    return *m;
}

Machine::Machine() : scs_(*this) {
    bus_.map(NVIC_BASE, NVIC_SIZE, &scs_);
    alive().push_back(this);
    g_current = this;
}

Machine::~Machine() {
    shutdown();
    auto& v = alive();
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
    g_current = v.empty() ? nullptr : v.back();
}

void Machine::shutdown() {
    if (!fw_) return;
    {
        std::unique_lock<std::mutex> lk(mu_);
        abandon_ = true;
        turn_ = Turn::Firmware;
        cv_.notify_all();
        cv_.wait(lk, [this] { return finished_; });
    }
    fw_->join();
    fw_.reset();
}

void Machine::set_flash_vectors(const Vector* table) { g_flash_vectors = table; }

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
    if (addr == 0) return g_flash_vectors;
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
        try {
            if (!abandon_) {
                entry();
                stop_core("firmware returned from main");
            }
        } catch (const Unwind&) {
        }
        std::lock_guard<std::mutex> lk(mu_);
        finished_ = true;
        turn_ = Turn::Host;
        cv_.notify_all();
    });
    fw_id_ = fw_->get_id();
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

// Leaves the firmware by an exception that its frames pass on (their
// destructors run, and their port calls return at once); once unwinding has
// begun there is nothing more to throw.
void Machine::unwind() {
    if (on_firmware_thread() && std::uncaught_exceptions() == 0 && in_mask_call_ == 0) throw Unwind{};
}

void Machine::hand_over() {
    std::unique_lock<std::mutex> lk(mu_);
    turn_ = Turn::Host;
    cv_.notify_all();
    cv_.wait(lk, [this] { return turn_ == Turn::Firmware; });
}

// Releasing the mask runs in destructors (an IrqLock going out of scope), where
// an exception ends the process: there, and in the handlers it calls, the
// accesses go on as usual and the next access outside does the unwinding.
void Machine::yield_if_due(bool may_unwind) {
    if (!abandon_) {
        if (sched_.now() < target_ || stopped_ || !on_firmware_thread()) return;
        hand_over();
        if (!abandon_) return;
    }
    if (may_unwind) unwind();
}

void Machine::park_forever() {
    std::unique_lock<std::mutex> lk(mu_);
    turn_ = Turn::Host;
    cv_.notify_all();
    cv_.wait(lk, [this] { return abandon_; });
    lk.unlock();
    unwind();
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

// Events and interrupts alone are no work: what they change shows in the
// registers the firmware reads and in its statics.
void Machine::tick(Cycles cost) {
    ++g_accesses;
    sched_.advance(cost);
    sched_.run_due();
}

void Machine::note_read(uint32_t addr, uint32_t value) {
    for (LastRead& e : last_reads_) {
        if (e.addr != addr) continue;
        if (e.value == value) return quiet_op();
        e.value = value;
        return busy();
    }
    last_reads_[next_slot_] = {addr, value};
    next_slot_ = (next_slot_ + 1) % kLastReads;
    busy();
}

void Machine::quiet_op() {
    if (!fast_ || ++quiet_ops_ < kQuietOps) return;
    quiet_ops_ = 0;
    const uint64_t d = memory_digest();
    if (!armed_ || d != digest_) {
        armed_ = true;
        digest_ = d;
        return;
    }
    // An interrupt that only the mask holds back is taken as soon as the mask
    // falls: that is work about to run, not a wait.
    if (scs_.next_vector(false) != 0) return;
    const Cycles t = std::min(sched_.next_due(), std::max(target_, now()));
    if (t > now()) {
        sched_.advance_to(t);
        ++skips_;
    }
    sched_.run_due();
}

// Read without the address sanitizer: the ranges hold the redzones it puts
// between the firmware's variables. Eight lanes of xor, rotate and add, which
// the compiler turns into vector code; each step changes the lane for any
// change of the word, so a single changed word always shows.
// GCC optimises it also in the debug build of the tests, where it is most of
// the work of an idle board.
#if defined(__GNUC__) && !defined(__clang__)
#define QLRT_HOT_LOOP __attribute__((optimize("O3")))
#else
#define QLRT_HOT_LOOP
#endif
__attribute__((no_sanitize_address)) QLRT_HOT_LOOP uint64_t Machine::memory_digest() const {
    constexpr unsigned kLanes = 8;
    uint64_t h[kLanes] = {};
    for (const auto& [begin, end] : watched_) {
        const uint64_t* p = begin;
        for (; p + kLanes <= end; p += kLanes)
            for (unsigned k = 0; k < kLanes; ++k) {
                const uint64_t x = h[k] ^ p[k];
                h[k] = ((x << 23) | (x >> 41)) + 0x9E3779B97F4A7C15ull;
            }
        for (unsigned k = 0; p < end; ++p, ++k) h[k] ^= *p * (2 * k + 1);
    }
    uint64_t d = 0;
    for (unsigned k = 0; k < kLanes; ++k) d = ((d << 29) | (d >> 35)) ^ h[k];
    return d;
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
        handler();
        scs_.leave(v);
    }
}

uint32_t Machine::access_read(uint32_t addr, unsigned size) {
    if (abandon_) unwind();
    tick(kAccessCycles);
    const Bus::Region* r = bus_.find(addr);
    if (!r || addr % size != 0 || (r->gate && !r->gate())) {
        stop_core(bus_.check(addr, size, false));
        return 0;
    }
    const uint32_t v = r->p->read(addr - r->base, size);
    note_read(addr, v);
    if (on_access) on_access({now(), addr, v, size, false});
    take_interrupts();
    yield_if_due();
    return v;
}

void Machine::access_write(uint32_t addr, uint32_t value, unsigned size) {
    if (abandon_) unwind();
    tick(kAccessCycles);
    busy();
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

// cpsid/cpsie take a cycle each, so a loop that only takes and releases the
// mask still lets time pass.
// Taking the mask may unwind (it opens a critical section, in no destructor),
// so that a loop doing nothing else still ends with its machine.
void Machine::irq_disable() {
    primask_ = true;
    if (!on_firmware_thread()) return;
    tick(1);
    quiet_op();
    yield_if_due();
}

void Machine::irq_enable() {
    primask_ = false;
    if (!on_firmware_thread()) return;
    tick(1);
    quiet_op();
    ++in_mask_call_;
    take_interrupts();
    yield_if_due(false);
    --in_mask_call_;
}

void Machine::delay(Cycles c) {
    if (abandon_) unwind();
    ++g_accesses;
    busy();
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
