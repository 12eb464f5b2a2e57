// Chip back-end of the hardware port: volatile accesses and Cortex-M4 instructions.
#pragma once
#include <cstdint>

#include "hw/memmap.h"

namespace hw {

template <class T>
inline T read(uint32_t addr) {
    return *reinterpret_cast<volatile T*>(static_cast<uintptr_t>(addr));
}
template <class T>
inline void write(uint32_t addr, T value) {
    *reinterpret_cast<volatile T*>(static_cast<uintptr_t>(addr)) = value;
}

inline void irq_disable() { __asm volatile("cpsid i" ::: "memory"); }
inline void irq_enable() { __asm volatile("cpsie i" ::: "memory"); }
inline bool irq_masked() {
    uint32_t primask;
    __asm volatile("mrs %0, primask" : "=r"(primask));
    return (primask & 1u) != 0;
}

// Completes outstanding accesses and refetches: after disabling an interrupt
// line, no handler of that line runs once this returns.
inline void sync_barrier() { __asm volatile("dsb 0xF\n isb 0xF" ::: "memory"); }

// Busy loop of `loops` iterations, 3 cycles each (subs + bne taken).
inline void delay_loops(uint32_t loops) {
    if (loops == 0) return;
    // Both instructions in one 8-byte flash line: above 40 MHz a branch out of
    // the prefetched line waits for the flash, which would make a turn 4 cycles.
    __asm volatile(
        ".p2align 3\n"
        "1: subs %0, #1\n"
        "   bne 1b\n"
        : "+r"(loops)
        :
        : "cc");
}

// Bus address of an object in SRAM (what VTOR and DMA see).
inline uint32_t bus_address(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Memory seen at a bus address (the inverse of bus_address).
inline const void* memory_at(uint32_t addr) { return reinterpret_cast<const void*>(static_cast<uintptr_t>(addr)); }

[[noreturn]] inline void rom_update_usb(uint8_t* desc_info) {
    const uint32_t* api = reinterpret_cast<const uint32_t*>(ROM_APITABLE);
    const uint32_t* usb = reinterpret_cast<const uint32_t*>(api[ROM_API_USB]);
    auto fn = reinterpret_cast<void (*)(uint8_t*)>(usb[ROM_USB_UPDATE]);
    fn(desc_info);
    for (;;) {
    }
}

}  // namespace hw
