#include "sim/machine.h"

#include <sys/mman.h>
#include <unistd.h>
#if !defined(__x86_64__)
#include <ucontext.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "hw/memmap.h"

// QLRT_ASAN: the firmware runs under the address sanitizer, which must be told
// of the stack switches (given by the build where this file is not itself
// instrumented).
#if defined(QLRT_ASAN)
#elif defined(__SANITIZE_ADDRESS__)
#define QLRT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QLRT_ASAN 1
#endif
#endif
#ifdef QLRT_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#endif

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
// Counted by the firmware's thread at every access and read by the watch once
// a second: a plain increment (a locked one was a tenth of a busy board's time).
inline void count_access() {
    g_accesses.store(g_accesses.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}
std::atomic<bool> g_firmware_running{false};
// The firmware's stack (with the sanitizers' larger frames and the models
// called from register accesses on it); pages are taken as they are touched.
constexpr size_t kStackBytes = size_t(8) << 20;

// Watches for a firmware that runs on without a single register access: the
// host waits for it in vain, so the process ends with a message. One thread
// for the process, started with the first firmware; a forked process has none.
void watch_firmware() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::thread([] {
            uint64_t seen = g_accesses.load();
            auto since = std::chrono::steady_clock::now();
            for (;;) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                const uint64_t n = g_accesses.load();
                const auto now = std::chrono::steady_clock::now();
                if (n != seen || !g_firmware_running.load()) {
                    seen = n;
                    since = now;
                } else if (now - since >= kNoAccessLimit) {
                    std::fprintf(stderr, "%s: the firmware made no register access for %lld s; giving up\n",
                                 program_invocation_short_name, static_cast<long long>(kNoAccessLimit.count()));
                    std::abort();
                }
            }
        }).detach();
    });
}
const Vector* g_flash_vectors = nullptr;
// Machines alive, oldest first; the back-end works on the last.
std::vector<Machine*>& alive() {
    static std::vector<Machine*> v;
    return v;
}
Machine* g_current = nullptr;  // alive().back(), asked for at every access

// Switching stacks. On x86-64 a few instructions that keep the callee-saved
// registers and the floating-point control words (no signal-mask system call,
// and nothing the address sanitizer's swapcontext hook warns about); elsewhere
// ucontext.
#if defined(__x86_64__)
struct Context {
    void* sp = nullptr;
};
}  // namespace
extern "C" void qlrt_fiber_switch(void** save_sp, void* sp);
extern "C" void qlrt_fiber_start();
asm(R"(
    .text
    .globl qlrt_fiber_switch
    .type qlrt_fiber_switch, @function
qlrt_fiber_switch:
    .cfi_startproc
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .cfi_endproc
    .size qlrt_fiber_switch, .-qlrt_fiber_switch

    .globl qlrt_fiber_start
    .type qlrt_fiber_start, @function
qlrt_fiber_start:
    .cfi_startproc
    .cfi_undefined rip
    movq %r13, %rdi
    callq *%r12
    ud2
    .cfi_endproc
    .size qlrt_fiber_start, .-qlrt_fiber_start
)");
namespace {
void prepare(Context& c, void* stack, size_t size, void (*fn)(void*), void* arg) {
    auto top = (reinterpret_cast<uintptr_t>(stack) + size) & ~uintptr_t(15);
    auto* slot = reinterpret_cast<uint64_t*>(top - 24);  // return address: rsp is 16-aligned after the ret
    slot[0] = reinterpret_cast<uint64_t>(&qlrt_fiber_start);
    uint64_t* p = slot - 7;
    p[0] = 0x037Full << 32 | 0x1F80;         // MXCSR, x87 control word
    p[1] = 0;                                // r15
    p[2] = 0;                                // r14
    p[3] = reinterpret_cast<uint64_t>(arg);  // r13
    p[4] = reinterpret_cast<uint64_t>(fn);   // r12
    p[5] = 0;                                // rbx
    p[6] = 0;                                // rbp: the end of the frame chain
    c.sp = p;
}
void switch_context(Context& from, Context& to) { qlrt_fiber_switch(&from.sp, to.sp); }
#else
struct Context {
    ucontext_t uc{};
};
void (*g_start_fn)(void*) = nullptr;
void* g_start_arg = nullptr;
void start_trampoline() { g_start_fn(g_start_arg); }
void prepare(Context& c, void* stack, size_t size, void (*fn)(void*), void* arg) {
    ::getcontext(&c.uc);
    c.uc.uc_stack.ss_sp = stack;
    c.uc.uc_stack.ss_size = size;
    c.uc.uc_link = nullptr;
    g_start_fn = fn;  // read at the first switch, which follows at once
    g_start_arg = arg;
    ::makecontext(&c.uc, &start_trampoline, 0);
}
void switch_context(Context& from, Context& to) { ::swapcontext(&from.uc, &to.uc); }
#endif
}  // namespace

Machine& Machine::instance() {
    if (g_current) return *g_current;
    static Machine* m = new Machine();  // lives as long as the process
    return *m;
}

struct Machine::Fiber {
    Context host;
    Context firmware;
    void* stack = nullptr;
    std::function<void()> entry;
    bool started = false;
    // What the address sanitizer keeps for each side while the other runs.
    void* host_fake_stack = nullptr;
    void* firmware_fake_stack = nullptr;
    const void* host_bottom = nullptr;
    size_t host_size = 0;

    Fiber() {
        void* p = ::mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (p == MAP_FAILED) {
            std::fprintf(stderr, "%s: no memory for the firmware's stack: %s\n", program_invocation_short_name,
                         std::strerror(errno));
            std::abort();
        }
        ::mprotect(p, static_cast<size_t>(::sysconf(_SC_PAGESIZE)), PROT_NONE);  // overflow faults
        stack = p;
#ifdef QLRT_ASAN
        // A parked firmware's frames hold what it allocated: not leaks.
        __lsan_register_root_region(stack, kStackBytes);
#endif
    }
    ~Fiber() {
#ifdef QLRT_ASAN
        __lsan_unregister_root_region(stack, kStackBytes);
        // Frames parked for good leave their redzones behind; the next mapping here starts clean.
        __asan_unpoison_memory_region(static_cast<char*>(stack) + ::sysconf(_SC_PAGESIZE),
                                      kStackBytes - static_cast<size_t>(::sysconf(_SC_PAGESIZE)));
#endif
        ::munmap(stack, kStackBytes);
    }
};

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
    if (!fiber_) return;
    abandon_ = true;
    if (fiber_->started && !finished_) enter_firmware();  // unwinds to fiber_main
    fiber_.reset();
}

namespace {
// Word copies without the address sanitizer: the firmware's stack holds the
// redzones of its frames, which a memcpy would be checked against.
__attribute__((no_sanitize("address"))) void copy_stack_words(volatile uint64_t* to, const volatile uint64_t* from,
                                                              size_t n) {
    for (size_t i = 0; i < n; ++i) to[i] = from[i];
}
#ifdef QLRT_ASAN
// The shadow itself is no memory the sanitizer lets a checked copy touch.
__attribute__((no_sanitize("address"))) void copy_shadow(volatile uint8_t* to, const volatile uint8_t* from, size_t n) {
    for (size_t i = 0; i < n; ++i) to[i] = from[i];
}
uint8_t* shadow_of(uintptr_t addr) {
    size_t scale = 0, offset = 0;
    __asan_get_shadow_mapping(&scale, &offset);
    return reinterpret_cast<uint8_t*>((addr >> scale) + offset);
}
#endif
}  // namespace

bool Machine::save(Saved& to, std::string* why) const {
    auto refuse = [why](const char* reason) {
        if (why) *why = reason;
        return false;
    };
    // The instruction core keeps its own registers and memory (InstructionCore::save);
    // the host core's firmware must be parked on its stack.
    const bool host_core = !core_;
    if (in_firmware_) return refuse("the firmware is running");
    if (host_core && (!fiber_ || !fiber_->started || finished_)) return refuse("the firmware is not parked");
#if defined(__x86_64__)
    const auto top = host_core ? reinterpret_cast<uintptr_t>(fiber_->stack) + kStackBytes : 0;
    const auto sp = host_core ? reinterpret_cast<uintptr_t>(fiber_->firmware.sp) : 0;
    if (host_core && (sp % 8 != 0 || sp >= top))
        return refuse("the parked stack pointer is not on the firmware's stack");
#else
    if (host_core) return refuse("no saved stack pointer on this platform");
#endif
    to.sched = sched_;
    to.scs = scs_.s_;
    to.primask = primask_;
    to.booted = booted_;
    to.finished = finished_;
    to.stopped = stopped_;
    to.boot_loader = boot_loader_;
    to.stop_reason = stop_reason_;
    to.last_reads.clear();
    for (const LastRead& e : last_reads_) to.last_reads.insert(to.last_reads.end(), {e.addr, e.value});
    to.next_slot = next_slot_;
    to.quiet_ops = quiet_ops_;
    to.in_mask_call = in_mask_call_;
    to.armed = armed_;
    to.skips = skips_;
    to.memory_copy = memory_copy_;
    to.addr_to_mem = addr_to_mem_;
    to.next_ram_addr = next_ram_addr_;
    to.target = target_;
    to.stack_pointer = 0;
    to.stack.clear();
    to.shadow.clear();
    if (!host_core) return true;
#if defined(__x86_64__)
    to.stack_pointer = sp;
    to.stack.resize((top - sp) / 8);
    copy_stack_words(to.stack.data(), reinterpret_cast<const uint64_t*>(sp), to.stack.size());
#ifdef QLRT_ASAN
    to.shadow.resize(static_cast<size_t>(shadow_of(top) - shadow_of(sp)));
    copy_shadow(to.shadow.data(), shadow_of(sp), to.shadow.size());
#else
    to.shadow.clear();
#endif
#endif
    return true;
}

void Machine::restore(const Saved& from) {
    if (in_firmware_ || (!core_ && !fiber_) || (core_ && from.stack_pointer)) {
        std::fprintf(stderr, "%s: a machine restored while its firmware runs, or onto another core\n",
                     program_invocation_short_name);
        std::abort();
    }
    sched_ = from.sched;
    scs_.s_ = from.scs;
    primask_ = from.primask;
    booted_ = from.booted;
    finished_ = from.finished;
    stopped_ = from.stopped;
    boot_loader_ = from.boot_loader;
    stop_reason_ = from.stop_reason;
    for (unsigned i = 0; i < kLastReads && 2 * i + 1 < from.last_reads.size(); ++i)
        last_reads_[i] = {from.last_reads[2 * i], from.last_reads[2 * i + 1]};
    next_slot_ = from.next_slot;
    quiet_ops_ = from.quiet_ops;
    in_mask_call_ = from.in_mask_call;
    armed_ = from.armed;
    skips_ = from.skips;
    memory_copy_ = from.memory_copy;
    addr_to_mem_ = from.addr_to_mem;
    mem_to_addr_.clear();
    for (const auto& [addr, p] : addr_to_mem_) mem_to_addr_[p] = addr;
    next_ram_addr_ = from.next_ram_addr;
    target_ = from.target;
    if (core_) return;
#if defined(__x86_64__)
    const uintptr_t sp = from.stack_pointer;
#ifdef QLRT_ASAN
    // Frames parked below the saved ones (deeper calls of the run since) leave
    // their redzones in the shadow: the saved frames' shadow goes back, and
    // below them the stack is clean again.
    const auto bottom = reinterpret_cast<uintptr_t>(fiber_->stack) + static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto now_sp = reinterpret_cast<uintptr_t>(fiber_->firmware.sp);
    uintptr_t low = std::min(sp, now_sp);
    low = low - bottom > 4096 ? low - 4096 : bottom;
    __asan_unpoison_memory_region(reinterpret_cast<void*>(low), sp - low);
    copy_shadow(shadow_of(sp), from.shadow.data(), from.shadow.size());
#endif
    copy_stack_words(reinterpret_cast<uint64_t*>(sp), from.stack.data(), from.stack.size());
    fiber_->firmware.sp = reinterpret_cast<void*>(sp);
#endif
    fiber_->started = true;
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

void Machine::boot(std::function<void()> entry) {
    if (booted_) return;
    booted_ = true;
    fiber_ = std::make_unique<Fiber>();
    fiber_->entry = std::move(entry);
    prepare(fiber_->firmware, fiber_->stack, kStackBytes, &Machine::fiber_entry, this);
    watch_firmware();
}

void Machine::fiber_entry(void* machine) { static_cast<Machine*>(machine)->fiber_main(); }

// The bottom of the firmware's stack. The Unwind exception ends here; the
// context is never resumed after the last hand-over.
void Machine::fiber_main() {
    Fiber& f = *fiber_;
#ifdef QLRT_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &f.host_bottom, &f.host_size);
#endif
    try {
        if (!abandon_) {
            f.entry();
            stop_core("firmware returned from main");
        }
    } catch (const Unwind&) {
    }
    finished_ = true;
    leave_firmware(true);
}

// Host side: runs the firmware until it hands the turn back.
void Machine::enter_firmware() {
    Fiber& f = *fiber_;
    f.started = true;
    in_firmware_ = true;
    g_firmware_running = true;
#ifdef QLRT_ASAN
    __sanitizer_start_switch_fiber(&f.host_fake_stack, f.stack, kStackBytes);
#endif
    switch_context(f.host, f.firmware);
#ifdef QLRT_ASAN
    __sanitizer_finish_switch_fiber(f.host_fake_stack, nullptr, nullptr);
#endif
    g_firmware_running = false;
    in_firmware_ = false;
}

// Firmware side: hands the turn to the host; returns when it is given back.
void Machine::leave_firmware(bool for_good) {
    Fiber& f = *fiber_;
#ifdef QLRT_ASAN
    __sanitizer_start_switch_fiber(for_good ? nullptr : &f.firmware_fake_stack, f.host_bottom, f.host_size);
#else
    (void)for_good;
#endif
    switch_context(f.firmware, f.host);
#ifdef QLRT_ASAN
    __sanitizer_finish_switch_fiber(f.firmware_fake_stack, &f.host_bottom, &f.host_size);
#endif
}

bool Machine::run_until(Cycles t) {
    if (stopped_) return false;
    if (core_) return core_->run_until(t);
    if (!booted_) {
        advance_idle(t > now() ? t - now() : 0);
        return true;
    }
    if (t <= now()) return true;
    if (finished_) return !stopped_;
    target_ = t;
    enter_firmware();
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

void Machine::hand_over() { leave_firmware(false); }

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
    while (!abandon_) hand_over();
    unwind();
}

void Machine::mark_stopped(const std::string& reason) {
    if (stopped_) return;
    stopped_ = true;
    stop_reason_ = reason;
    if (!boot_loader_) std::fprintf(stderr, "%s: core stopped: %s\n", program_invocation_short_name, reason.c_str());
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
    count_access();
    sched_.advance(cost);
    if (sched_.next_due() <= now()) sched_.run_due();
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
    const bool changed = memory_changed();
    if (!armed_ || changed) {
        armed_ = true;
        return;
    }
    // An interrupt that only the mask holds back is taken as soon as the mask
    // falls: that is work about to run, not a wait.
    if (scs_.next_vector(false) != 0) return;
    // Events the firmware cannot see leave it waiting: the clock skips on.
    const Cycles limit = std::max(target_, now());
    for (;;) {
        const Cycles t = std::min(sched_.next_due(), limit);
        if (t > now()) {
            sched_.advance_to(t);
            ++skips_;
        }
        bool seen = false;
        if (sched_.run_due(&seen) == 0 || seen || now() >= limit || scs_.next_vector(false) != 0) return;
    }
}

// Compares the watched memory with the copy taken at the last look and brings
// the copy up to date; true when any word differs. Exact, and a plain pass
// over the words when nothing changed (blocks of sixteen, which the compiler
// turns into vector code). Read without the address sanitizer: the ranges
// hold the redzones it puts between the firmware's variables, so no library
// call (memcmp, memcpy) may stand in for the loops either.
// GCC optimises it also in the debug build of the tests, where it is most of
// the work of an idle board.
#if defined(__clang__)
#define QLRT_HOT_LOOP __attribute__((no_builtin("memcpy", "memcmp", "bcmp", "memset")))
#elif defined(__GNUC__)
#define QLRT_HOT_LOOP __attribute__((optimize("O3", "no-tree-loop-distribute-patterns")))
#else
#define QLRT_HOT_LOOP
#endif
namespace {

// The words of m before the first block of kBlock that differs from c (n
// when none does; a shorter tail is compared word by word). AVX2 where the
// machine has it: twice the words a step of the compare, which is the cost of
// every wait the board detects.
__attribute__((always_inline, no_sanitize("address", "undefined"))) QLRT_HOT_LOOP inline size_t same_prefix_body(
    const uint64_t* m, const uint64_t* c, size_t n) {
    constexpr size_t kBlock = 16;
    size_t i = 0;
    for (; i + kBlock <= n; i += kBlock) {
        uint64_t x = 0;
        for (size_t k = 0; k < kBlock; ++k) x |= m[i + k] ^ c[i + k];
        if (x) return i;
    }
    while (i < n && m[i] == c[i]) ++i;
    return i;
}
__attribute__((no_sanitize("address", "undefined"))) QLRT_HOT_LOOP size_t same_prefix_plain(const uint64_t* m,
                                                                                            const uint64_t* c,
                                                                                            size_t n) {
    return same_prefix_body(m, c, n);
}
#if defined(__x86_64__)
__attribute__((target("avx2"), no_sanitize("address", "undefined"))) QLRT_HOT_LOOP size_t
same_prefix_avx2(const uint64_t* m, const uint64_t* c, size_t n) {
    return same_prefix_body(m, c, n);
}
size_t same_prefix(const uint64_t* m, const uint64_t* c, size_t n) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 ? same_prefix_avx2(m, c, n) : same_prefix_plain(m, c, n);
}
#else
size_t same_prefix(const uint64_t* m, const uint64_t* c, size_t n) { return same_prefix_plain(m, c, n); }
#endif

}  // namespace

__attribute__((no_sanitize("address", "undefined"))) QLRT_HOT_LOOP bool Machine::memory_changed() {
    size_t words = 0;
    for (const auto& [begin, end] : watched_) words += static_cast<size_t>(end - begin);
    bool changed = false;
    if (memory_copy_.size() != words) {
        memory_copy_.assign(words, 0);
        changed = true;
    }
    uint64_t* c = memory_copy_.data();
    for (const auto& [begin, end] : watched_) {
        const size_t n = static_cast<size_t>(end - begin);
        size_t i = 0;
        if (!changed) {
            i = same_prefix(begin, c, n);
            changed = i < n;
        }
        for (; i < n; ++i) c[i] = begin[i];
        c += n;
    }
    return changed;
}

// The vector's handler cannot be found: the core stops. Out of the access
// path, whose frames then hold no buffer for the address sanitizer to guard.
__attribute__((noinline, cold)) void Machine::stop_without_handler(unsigned v, uint32_t vtor, bool table_found) {
    char buf[96];
    if (!table_found) std::snprintf(buf, sizeof buf, "no vector table at VTOR 0x%08X", vtor);
    else std::snprintf(buf, sizeof buf, "vector %u taken with no handler in the table", v);
    stop_core(buf);
}

__attribute__((noinline, cold)) void Machine::bus_fault(uint32_t addr, unsigned size, bool write) {
    stop_core(bus_.check(addr, size, write));
}

__attribute__((noinline)) void Machine::report_access(uint32_t addr, uint32_t value, unsigned size, bool write) {
    on_access({now(), addr, value, size, write});
}

void Machine::take_interrupts() {
    if (!on_firmware_thread()) return;
    for (;;) {
        if (primask_ || !scs_.wants_service()) return;
        const unsigned v = scs_.next_vector(primask_);
        if (v == 0) return;
        const uint32_t vtor = scs_.vtor();
        const Vector* table = static_cast<const Vector*>(memory_at(vtor));
        const Vector handler = table ? table[v] : nullptr;
        if (!handler) return stop_without_handler(v, vtor, table != nullptr);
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
        bus_fault(addr, size, false);
        return 0;
    }
    const uint32_t v = r->p->read(addr - r->base, size);
    note_read(addr, v);
    if (on_access) report_access(addr, v, size, false);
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
        bus_fault(addr, size, true);
        return;
    }
    r->p->write(addr - r->base, value, size);
    if (on_access) report_access(addr, value, size, true);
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
    count_access();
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
