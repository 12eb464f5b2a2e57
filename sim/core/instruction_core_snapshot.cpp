// The instruction core's snapshot and the image's coverage, apart from the
// core's run loop (instruction_core.cpp).
#include <unicorn/unicorn.h>

#include <tuple>

#include "sim/instruction_core.h"

namespace sim {

namespace {
template <class... T>
std::tuple<std::decay_t<T>...> values_of(const std::tuple<T&...>& refs) {
    return refs;
}
}  // namespace

// Every member of the core's own run state that a run changes; the caches
// (the block lengths) stay, they depend only on the image.
auto InstructionCore::run_state() {
    return std::tie(pc_, target_, check_at_, poll_irqs_, it_waits_, slow_, halt_requested_, skip_bp_, stepping_,
                    step_count_, reason_, t_, scratch_sp_, instructions_, exceptions_, code_in_sram_, fast_stores_,
                    skipped_store_checks_, jitter_rng_, jitter_waited_, aimed_, jitter_wait_, inject_next_,
                    inject_rng_);
}

struct InstructionCore::Saved::RunState {
    decltype(values_of(std::declval<InstructionCore&>().run_state())) values;
};

InstructionCore::Saved::Saved() = default;
InstructionCore::Saved::~Saved() {
    if (cpu) uc_context_free(cpu);
}

bool InstructionCore::save(Saved& to) {
    if (!uc_) return false;
    if (!to.cpu && uc_context_alloc(uc_, &to.cpu) != UC_ERR_OK) return false;
    if (uc_context_save(uc_, to.cpu) != UC_ERR_OK) return false;
    to.sram.resize(kSramSize);
    if (uc_mem_read(uc_, kSramBase, to.sram.data(), kSramSize) != UC_ERR_OK) return false;
    to.regs.clear();
    for (unsigned r = 0; r < kNumRegs; ++r) to.regs.push_back(reg(r));
    if (!to.run) to.run = std::make_shared<Saved::RunState>();
    to.run->values = values_of(run_state());
    return true;
}

void InstructionCore::restore(const Saved& from) {
    if (!uc_ || !from.cpu || !from.run) return;
    uc_context_restore(uc_, from.cpu);
    write_memory(kSramBase, from.sram.data(), from.sram.size());
    const bool had_sram_code = code_in_sram_;
    run_state() = from.run->values;
    idle_reset();
    if (had_sram_code || code_in_sram_) drop_translations();
}

bool InstructionCore::Saved::same_run_state(const Saved& other) const {
    return run && other.run && run->values == other.run->values;
}

void InstructionCore::cover_block(uc_struct*, uint64_t addr, uint32_t, void* self) {
    auto* c = static_cast<InstructionCore*>(self);
    // Thumb code: bit 0 is never set; a multiplicative hash spreads the rest.
    const uint32_t h = static_cast<uint32_t>(addr >> 1) * 2654435761u;
    uint8_t& counter = c->cover_[h % c->cover_size_];
    ++counter;
    if (counter == 0) counter = 255;
}

void InstructionCore::set_block_counters(uint8_t* counters, size_t n) {
    if (!uc_) return;
    if (cover_hook_) {
        uc_hook_del(uc_, cover_hook_);
        cover_hook_ = 0;
    }
    cover_ = counters;
    cover_size_ = counters ? n : 0;
    if (cover_size_)
        uc_hook_add(uc_, &cover_hook_, UC_HOOK_BLOCK, reinterpret_cast<void*>(&InstructionCore::cover_block), this, 1,
                    0);
    drop_translations();  // hooks are compiled into the translated blocks
}

}  // namespace sim
