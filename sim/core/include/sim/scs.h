// System control space of the Cortex-M4: NVIC, SCB and SysTick.
#pragma once
#include <array>
#include <cstdint>
#include <functional>

#include "hw/memmap.h"
#include "hw/regs_core.h"
#include "sim/peripheral.h"
#include "sim/scheduler.h"

namespace sim {

class Machine;

inline constexpr unsigned kNumIrqs = NUM_IRQS;           // IRQ 0..138
inline constexpr unsigned kNumVectors = NUM_INTERRUPTS;  // 16 exceptions + 139 IRQs

class Scs : public Peripheral {
public:
    explicit Scs(Machine& m);
    const char* name() const override { return "SCS"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override;
    const char* reg_name(uint32_t offset) const override;

    // Interrupt lines driven by peripheral models (level sensitive), through IrqLine.
    void set_line(unsigned irq, bool level) {
        s_.line[irq] = level;
        refresh(irq);
    }
    void pend_irq(unsigned irq) {
        s_.pend[irq] = true;
        refresh(irq);
    }
    void pend_systick() { s_.systick_pending = true; }
    bool irq_enabled(unsigned irq) const { return s_.enable[irq]; }
    bool irq_pending(unsigned irq) const { return s_.pend[irq] || s_.line[irq]; }
    uint8_t irq_priority(unsigned irq) const { return s_.pri[irq]; }
    uint32_t vtor() const { return s_.vtor; }
    bool fpu_enabled() const;

    // Highest-priority pending exception that may preempt now, as a vector
    // number, or 0 when none. `primask` masks all configurable priorities.
    unsigned next_vector(bool primask, int skip_irq = -1) const;  // skip_irq: an IRQ left out
    // Any exception pending and not active, whatever its priority: the quick
    // test ahead of next_vector at every access.
    bool wants_service() const {
        if (s_.systick_pending && !s_.systick_active) return true;
        uint32_t any = 0;
        for (uint32_t w : s_.ready) any |= w;
        return any != 0;
    }
    // Exception entry and return bookkeeping.
    void enter(unsigned vector);
    void leave(unsigned vector);
    int active_priority() const;  // 256 when thread mode

    // SysTick state (for tests)
    uint32_t systick_reload() const { return s_.streload; }
    bool systick_enabled() const;

    static constexpr unsigned kWords = (kNumIrqs + 31) / 32;
    // The whole model state, with its reset values. `ready` (enabled, pending
    // or line high, not active) and `active_bits` mirror the flags so that
    // finding the next interrupt looks only at the lines that want service.
    struct State {
        std::array<bool, kNumIrqs> enable{}, pend{}, line{}, active{};
        std::array<uint8_t, kNumIrqs> pri{};
        std::array<uint32_t, kWords> ready{}, active_bits{};
        bool systick_pending = false, systick_active = false;
        uint32_t vtor = 0, aircr = 0, scr = 0, ccr = hw::core::CFGCTRL_STKALIGN, cpacr = 0, shcsr = 0;
        std::array<uint32_t, 3> shpr{};
        uint32_t stctrl = 0, streload = 0;
        bool count_flag = false;
        Cycles st_zero_at = 0;  // cycle at which the counter next reaches 0
        Cycles st_period = 0;   // cycles per full period
        Scheduler::Id st_event = 0;
        uint32_t st_frozen_current = 0;  // counter value while disabled
        bool operator==(const State&) const = default;
    };
    const State& state() const { return s_; }

private:
    friend class Machine;  // saves and restores s_ for a board snapshot
    // Keeps irq's bits in State::ready and State::active_bits in step with its flags.
    void refresh(unsigned irq);
    void systick_reschedule(bool from_zero);
    void systick_wrap();
    uint64_t systick_cycles_per_count() const;
    uint32_t systick_current() const;

    State s_;
};

}  // namespace sim
