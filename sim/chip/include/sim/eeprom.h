// EEPROM model: 2 KiB in 32 blocks of 16 words behind EEBLOCK/EEOFFSET and
// EERDWR/EERDWRINC (the offset advancing and wrapping inside the block),
// EEDONE with WORKING for the time a word program takes (longer, with WKERASE
// and then WKCOPY, when the word needs bits set back to 1), WRBUSY for a write
// while busy, NOPERM for a write to a read-only block, EESUPP's retry bits,
// EEPROT/EEPASS/EEUNLOCK/EEINT/EEHIDE at their reset values, and the mass
// erase of EEDBGME. The words live in a 2048-byte store (little-endian), which
// the board backs with an image file.
#pragma once
#include <array>
#include <cstdint>

#include "hw/regs_eeprom.h"
#include "sim/machine.h"
#include "sim/peripheral.h"

namespace sim {

class Eeprom : public Peripheral {
    friend class BoardSnapshot;  // copies the state in and out
public:
    // Timing of the array (virtual time).
    static constexpr Cycles kStartTime = us(50);     // power-on or module reset to idle
    static constexpr Cycles kProgramTime = us(110);  // one word
    static constexpr Cycles kEraseTime = ms(4);      // copy-buffer erase before a block copy
    static constexpr Cycles kCopyTime = ms(2);       // block copy
    static constexpr Cycles kMassEraseTime = ms(30);

    explicit Eeprom(Machine& m);
    ~Eeprom() override;
    const char* name() const override { return "EEPROM"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    // Module reset (SREEPROM): registers to their reset values, the start-up
    // scan again; the array keeps its words and an interrupted write is
    // recovered unless the model was told it cannot be.
    void reset() override;
    const char* reg_name(uint32_t offset) const override;

    // Backing store of exactly hw::eeprom::BYTES bytes (an image file's
    // mapping); nullptr returns to the model's own erased memory.
    void attach_store(uint8_t* bytes);
    uint32_t word(unsigned index) const;
    void set_word(unsigned index, uint32_t value);  // as if programmed earlier, no timing

    // Faults for tests: the last write was cut off by a power loss (EESUPP's
    // PRETRY, or ERETRY for an erase); `recoverable` false keeps the bit set
    // through module resets.
    void cut_power_during_write(bool erase, bool recoverable);
    // Words programmed and module resets since construction.
    uint64_t programs() const { return programs_; }
    uint64_t module_resets() const { return resets_; }
    bool busy() const;

    // Registers and the array's timing, with their reset values. EEPROT_PROT_RW is 0.
    struct State {
        uint32_t block = 0, offset = 0;
        uint32_t eeint = 0, eehide = 0;
        std::array<uint32_t, hw::eeprom::BLOCKS> prot{};
        std::array<uint32_t, 3> pass{};
        bool noperm = false, wrbusy = false;
        uint32_t supp_retry = 0;      // EESUPP's PRETRY/ERETRY
        Cycles ready_at = 0;          // WORKING until then
        Cycles erase_until = 0;       // WKERASE until then
        Cycles copy_until = 0;        // WKCOPY until then
        Cycles mass_erase_until = 0;  // EEDBGME.ME until then
        Scheduler::Id done_event = 0;
        bool operator==(const State&) const = default;
    };
    static_assert(hw::eeprom::EEPROT_PROT_RW == 0);
    const State& state() const { return s_; }

private:
    uint32_t done_bits() const;
    uint32_t word_index() const { return s_.block * hw::eeprom::BLOCK_WORDS + s_.offset; }
    void program(uint32_t value);
    void busy_for(Cycles c);

    State s_;
    // What a module reset keeps: the array (own memory or an image file's
    // mapping), a retry bit that no recovery clears, and the counters.
    std::array<uint8_t, hw::eeprom::BYTES> own_{};
    uint8_t* store_;
    bool retry_sticky_ = false;
    uint64_t programs_ = 0, resets_ = 0;
};

}  // namespace sim
