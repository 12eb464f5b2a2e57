// System control space of the Cortex-M4: NVIC, SCB and SysTick.
#pragma once
#include <array>
#include <cstdint>
#include <functional>

#include "hw/memmap.h"
#include "sim/peripheral.h"
#include "sim/scheduler.h"

namespace sim {

class Machine;

inline constexpr unsigned kNumIrqs = NUM_IRQS;            // IRQ 0..138
inline constexpr unsigned kNumVectors = NUM_INTERRUPTS;   // 16 exceptions + 139 IRQs

class Scs : public Peripheral {
public:
    explicit Scs(Machine& m);
    const char* name() const override { return "SCS"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override;
    const char* reg_name(uint32_t offset) const override;

    // Interrupt lines driven by peripheral models (level sensitive), through IrqLine.
    void set_line(unsigned irq, bool level) { line_[irq] = level; refresh(irq); }
    void pend_irq(unsigned irq) { pend_[irq] = true; refresh(irq); }
    void pend_systick() { systick_pending_ = true; }
    bool irq_enabled(unsigned irq) const { return enable_[irq]; }
    bool irq_pending(unsigned irq) const { return pend_[irq] || line_[irq]; }
    uint8_t irq_priority(unsigned irq) const { return pri_[irq]; }
    uint32_t vtor() const { return vtor_; }
    bool fpu_enabled() const;

    // Highest-priority pending exception that may preempt now, as a vector
    // number, or 0 when none. `primask` masks all configurable priorities.
    unsigned next_vector(bool primask, int skip_irq = -1) const;  // skip_irq: an IRQ left out
    // Exception entry and return bookkeeping.
    void enter(unsigned vector);
    void leave(unsigned vector);
    int active_priority() const;  // 256 when thread mode

    // SysTick state (for tests)
    uint32_t systick_reload() const { return streload_; }
    bool systick_enabled() const;

private:
    // Keeps irq's bit in ready_ (enabled, pending or line high, not active)
    // and in active_bits_ in step with the flags, so that finding the next
    // interrupt looks only at the lines that want service.
    void refresh(unsigned irq);
    void systick_reschedule(bool from_zero);
    void systick_wrap();
    uint64_t systick_cycles_per_count() const;
    uint32_t systick_current() const;

    std::array<bool, kNumIrqs> enable_{}, pend_{}, line_{}, active_{};
    std::array<uint8_t, kNumIrqs> pri_{};
    static constexpr unsigned kWords = (kNumIrqs + 31) / 32;
    std::array<uint32_t, kWords> ready_{}, active_bits_{};
    bool systick_pending_ = false, systick_active_ = false;
    uint32_t vtor_ = 0, aircr_ = 0, scr_ = 0, ccr_ = 0, shpr_[3]{}, cpacr_ = 0, shcsr_ = 0;
    uint32_t stctrl_ = 0, streload_ = 0;
    bool count_flag_ = false;
    Cycles st_zero_at_ = 0;        // cycle at which the counter next reaches 0
    Cycles st_period_ = 0;         // cycles per full period
    Scheduler::Id st_event_ = 0;
    uint32_t st_frozen_current_ = 0;  // counter value while disabled
};

}  // namespace sim
