#include "driverlib/interrupt.h"

#include "hw/port.h"
#include "hw/regs_core.h"

namespace {

using Vector = void (*)(void);

// The RAM copy of the vector table; VTOR requires 1024-byte alignment.
alignas(1024) Vector g_pfnRAMVectors[NUM_INTERRUPTS];

// Parks the processor here, so an interrupt that fires after its handler was removed stops the
// program visibly instead of returning.
void unregistered_handler(void) {
    for (;;) {
    }
}

uint32_t sys_pri_shift(uint32_t vector) { return 8 * (vector % 4); }

}  // namespace

bool IntMasterEnable(void) {
    const bool was = hw::irq_masked();
    hw::irq_enable();
    return was;
}

bool IntMasterDisable(void) {
    const bool was = hw::irq_masked();
    hw::irq_disable();
    return was;
}

void IntEnable(uint32_t vector) {
    if (vector == FAULT_SYSTICK) HWREG(hw::core::STCTRL) |= hw::core::STCTRL_INTEN;
    else if (vector >= 16 && vector < NUM_INTERRUPTS) {
        const uint32_t irq = irq_of_vector(vector);
        // Zeros written to a set-enable register have no effect, so no read is needed: irq 37
        // writes bit 5 of the second word.
        HWREG(NVIC_EN0 + 4 * (irq / 32)) = 1u << (irq % 32);
    }
}

// Returns only once the line can no longer interrupt: callers use it to hold a
// handler off around shared state.
void IntDisable(uint32_t vector) {
    if (vector == FAULT_SYSTICK) HWREG(hw::core::STCTRL) &= ~hw::core::STCTRL_INTEN;
    else if (vector >= 16 && vector < NUM_INTERRUPTS) {
        const uint32_t irq = irq_of_vector(vector);
        HWREG(NVIC_DIS0 + 4 * (irq / 32)) = 1u << (irq % 32);
    }
    hw::sync_barrier();
}

bool IntIsEnabled(uint32_t vector) {
    if (vector == FAULT_SYSTICK) return (HWREG(hw::core::STCTRL) & hw::core::STCTRL_INTEN) != 0;
    if (vector < 16 || vector >= NUM_INTERRUPTS) return false;
    const uint32_t irq = irq_of_vector(vector);
    return (HWREG(NVIC_EN0 + 4 * (irq / 32)) >> (irq % 32) & 1u) != 0;
}

void IntPrioritySet(uint32_t vector, uint8_t priority) {
    if (vector >= 16 && vector < NUM_INTERRUPTS) {
        HWREGB(NVIC_PRI0 + irq_of_vector(vector)) = priority;
    } else if (vector >= 4 && vector < 16) {
        // System handlers pack four priority bytes per word, hence the masked update. Vector 15
        // gives offset 8 and shift 24.
        const uint32_t addr = NVIC_SYS_PRI1 + 4 * ((vector - 4) / 4);
        const uint32_t shift = sys_pri_shift(vector);
        HWREG(addr) = (HWREG(addr) & ~(0xFFu << shift)) | (uint32_t(priority) << shift);
    }
}

void IntRegister(uint32_t vector, void (*handler)(void)) {
    if (vector >= NUM_INTERRUPTS) return;
    const uint32_t ram = hw::bus_address(g_pfnRAMVectors);
    // No lock: every registration runs in one context (start-up and the main
    // loop), and an exception taken during the copy fetches from the table
    // still active.
    const uint32_t vtor = HWREG(NVIC_VTABLE);
    if (vtor != ram) {
        const Vector* active = static_cast<const Vector*>(hw::memory_at(vtor));
        for (uint32_t i = 0; i < NUM_INTERRUPTS; ++i) g_pfnRAMVectors[i] = active[i];
        HWREG(NVIC_VTABLE) = ram;
        // Exceptions taken after this point fetch from the new table.
        hw::sync_barrier();
    }
    g_pfnRAMVectors[vector] = handler;
}

// The slot gets the endless loop, not its earlier handler, so disable the source first.
void IntUnregister(uint32_t vector) {
    if (vector < NUM_INTERRUPTS && HWREG(NVIC_VTABLE) == hw::bus_address(g_pfnRAMVectors))
        g_pfnRAMVectors[vector] = unregistered_handler;
}
