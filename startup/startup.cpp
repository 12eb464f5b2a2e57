// TM4C123GH6PM vector table, reset path and fault handlers.
#include <array>
#include <cstddef>
#include <cstdint>

#include "hw/memmap.h"
#include "hw/regs_core.h"

extern "C" {
void ResetISR(void);
void NmiSR(void);
void FaultISR(void);
void IntDefaultHandler(void);
void USB0DeviceIntHandler(void);  // USB device library
[[noreturn]] void StartRuntime(void);

// Linker script symbols.
extern uint32_t __stack_top[];
extern uint32_t __data_start[];
extern uint32_t __data_end[];
extern const uint32_t __data_load[];
extern uint32_t __vtable_start[];
extern uint32_t __vtable_end[];
extern uint32_t __bss_start[];
extern uint32_t __bss_end[];
extern void (*const __preinit_array_start[])(void);
extern void (*const __preinit_array_end[])(void);
extern void (*const __init_array_start[])(void);
extern void (*const __init_array_end[])(void);
}

int main(void);

namespace {

// 16 system exceptions + IRQ 0..138.
constexpr std::size_t kVectorCount = NUM_INTERRUPTS;
static_assert(kVectorCount == 16 + 139);

constexpr std::size_t kResetVector = 1;
constexpr std::size_t irq(std::size_t n) { return n + 16; }

// Vector numbers with nothing behind them: the reserved exception slots of the
// ARMv7-M core and the IRQ numbers the TM4C123GH6PM does not implement.
struct VectorRange {
    std::size_t first;
    std::size_t last;  // inclusive
};
constexpr VectorRange kReserved[] = {
    {7, 10},
    {13, 13},
    {irq(27), irq(27)},
    {irq(31), irq(32)},
    {irq(41), irq(42)},
    {irq(52), irq(56)},
    {irq(64), irq(67)},
    {irq(72), irq(91)},
    {irq(107), irq(133)},
};

constexpr bool is_reserved(std::size_t v) {
    for (const auto& r : kReserved)
        if (v >= r.first && v <= r.last) return true;
    return false;
}

constexpr bool reserved_ranges_sorted_and_inside_table() {
    std::size_t next = 1;
    for (const auto& r : kReserved) {
        if (r.first < next || r.last < r.first || r.last >= kVectorCount) return false;
        next = r.last + 1;
    }
    return true;
}

constexpr std::size_t reserved_count() {
    std::size_t n = 0;
    for (std::size_t v = 0; v < kVectorCount; ++v) n += is_reserved(v) ? 1 : 0;
    return n;
}

static_assert(reserved_ranges_sorted_and_inside_table());
static_assert(reserved_count() == 5 + 61);  // 5 exception slots, 61 unimplemented IRQs
static_assert(!is_reserved(0) && !is_reserved(kResetVector) && !is_reserved(FAULT_NMI) && !is_reserved(FAULT_HARD) &&
              !is_reserved(FAULT_SYSTICK));
static_assert(!is_reserved(INT_UART0) && !is_reserved(INT_UART1) && !is_reserved(INT_SSI0) && !is_reserved(INT_GPIOF) &&
              !is_reserved(INT_CAN0) && !is_reserved(INT_USB0) && !is_reserved(INT_UART7) &&
              !is_reserved(kVectorCount - 1));

// One 32-bit table word: the initial stack pointer, a handler, or 0.
union Vector {
    void (*handler)(void);
    const void* stack_top;
    uint32_t reserved;
};
static_assert(sizeof(Vector) == 4);

constexpr std::array<Vector, kVectorCount> make_vector_table() {
    std::array<Vector, kVectorCount> table{};
    for (std::size_t v = 0; v < kVectorCount; ++v) {
        if (is_reserved(v)) table[v].reserved = 0;
        else table[v].handler = IntDefaultHandler;
    }
    table[0].stack_top = __stack_top;
    table[kResetVector].handler = ResetISR;
    table[FAULT_NMI].handler = NmiSR;
    table[FAULT_HARD].handler = FaultISR;
    table[INT_USB0].handler = USB0DeviceIntHandler;
    return table;
}

[[noreturn]] inline void halt() {
    for (;;) __asm volatile("" ::: "memory");
}

void fill_words(uint32_t* first, uint32_t* last, const uint32_t* src) {
    while (first < last) *first++ = src ? *src++ : 0u;
}

// The literals in ResetISR's assembly.
static_assert(NVIC_CPAC == 0xE000ED88u);
static_assert(hw::core::CPAC_CP10_CP11_FULL == 0x00F00000u);

}  // namespace

extern "C" __attribute__((section(".isr_vector"), used)) constinit const std::array<Vector, kVectorCount> g_pfnVectors =
    make_vector_table();

// Set the stack pointer and give CP10/CP11 (the FPU) full access before any
// code that the compiler may give floating-point instructions runs.
extern "C" __attribute__((naked, noreturn)) void ResetISR(void) {
    __asm volatile(
        "movw r0, #:lower16:__stack_top\n"
        "movt r0, #:upper16:__stack_top\n"
        "mov  sp, r0\n"
        "movw r0, #0xED88\n"
        "movt r0, #0xE000\n"
        "ldr  r1, [r0]\n"
        "orr  r1, r1, #0x00F00000\n"
        "str  r1, [r0]\n"
        "dsb\n"
        "isb\n"
        "b    StartRuntime\n");
}

// Static data from its flash image, zeroed storage, static constructors, main.
// Interrupts stay unmasked throughout, as the core leaves them at reset.
extern "C" __attribute__((used, noinline)) void StartRuntime(void) {
    fill_words(__data_start, __data_end, __data_load);
    fill_words(__vtable_start, __vtable_end, nullptr);
    fill_words(__bss_start, __bss_end, nullptr);
    for (auto* f = __preinit_array_start; f < __preinit_array_end; ++f) (*f)();
    for (auto* f = __init_array_start; f < __init_array_end; ++f) (*f)();
    main();
    halt();
}

// The board stops here until the next reset; no watchdog runs.
extern "C" void NmiSR(void) { halt(); }
extern "C" void FaultISR(void) { halt(); }
extern "C" void IntDefaultHandler(void) { halt(); }

// main never returns, so destructors of static objects never run: registering
// them does nothing, which keeps newlib's exit machinery out of the image.
extern "C" {
void* __dso_handle = nullptr;
int __aeabi_atexit(void*, void (*)(void*), void*) { return 0; }
// A pure virtual call is a program fault: stop like any other fault.
void __cxa_pure_virtual(void) { halt(); }
}
