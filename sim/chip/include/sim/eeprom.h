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

#include "sim/machine.h"
#include "sim/peripheral.h"

namespace sim {

class Eeprom : public Peripheral {
public:
    // Timing of the array (virtual time).
    static constexpr Cycles kStartTime = us(50);      // power-on or module reset to idle
    static constexpr Cycles kProgramTime = us(110);   // one word
    static constexpr Cycles kEraseTime = ms(4);       // copy-buffer erase before a block copy
    static constexpr Cycles kCopyTime = ms(2);        // block copy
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

private:
    uint32_t done_bits() const;
    uint32_t word_index() const { return block_ * 16 + offset_; }
    void program(uint32_t value);
    void busy_for(Cycles c);

    std::array<uint8_t, 2048> own_{};
    uint8_t* store_;

    uint32_t block_ = 0, offset_ = 0;
    uint32_t eeint_ = 0, eehide_ = 0;
    std::array<uint32_t, 32> prot_{};
    std::array<uint32_t, 3> pass_{};
    bool noperm_ = false, wrbusy_ = false;
    Cycles ready_at_ = 0;          // WORKING until then
    Cycles erase_until_ = 0;       // WKERASE until then
    Cycles copy_until_ = 0;        // WKCOPY until then
    Cycles mass_erase_until_ = 0;  // EEDBGME.ME until then
    Scheduler::Id done_event_ = 0;
    uint32_t supp_retry_ = 0;
    bool retry_sticky_ = false;
    uint64_t programs_ = 0, resets_ = 0;
};

}  // namespace sim
