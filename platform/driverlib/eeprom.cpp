#include "driverlib/eeprom.h"

#include "driverlib/sysctl.h"
#include "hw/memmap.h"
#include "hw/port.h"

using namespace hw::eeprom;

namespace {

constexpr uint32_t reg(uint32_t offset) { return EEPROM_BASE + offset; }

// Bounded waits: EEDONE is read every ~1 us (27 loops of 3 cycles at 80 MHz).
// A word program takes about 0.1 ms, one that needs an erase and a block copy
// some milliseconds, a mass erase tens of milliseconds.
constexpr uint32_t kPollLoops = 27;
constexpr uint32_t kWordPolls = 50'000;    // 50 ms
constexpr uint32_t kEraseLoops = 200'000;  // 200 ms

// Waits while EEDONE.WORKING is set; returns the last EEDONE value.
uint32_t wait_done(uint32_t polls) {
    uint32_t done = HWREG(reg(EEDONE));
    for (uint32_t i = 0; (done & EEDONE_WORKING) && i < polls; ++i) {
        SysCtlDelay(kPollLoops);
        done = HWREG(reg(EEDONE));
    }
    return done;
}

bool retry_pending() { return (HWREG(reg(EESUPP)) & (EESUPP_PRETRY | EESUPP_ERETRY)) != 0; }

// Whole words of [address, address + count) that lie inside the EEPROM.
struct WordSpan {
    uint32_t first;
    uint32_t count;
    bool clipped;  // something asked for is outside the span
};
WordSpan span_of(uint32_t address, uint32_t count) {
    if (address % 4 != 0 || address >= BYTES) return {0, 0, count != 0};
    const uint32_t first = address / 4;
    uint32_t words = count / 4;
    const bool partial = count % 4 != 0;
    const bool past_end = words > WORDS - first;
    if (past_end) words = WORDS - first;
    return {first, words, partial || past_end};
}

// Selects the word; EEOFFSET then advances with each EERDWRINC access but
// wraps inside the block, so the block is set again at each block start.
void select(uint32_t word) {
    HWREG(reg(EEBLOCK)) = block_of(word);
    HWREG(reg(EEOFFSET)) = offset_of(word);
}

}  // namespace

uint32_t EEPROMInit(void) {
    // At least 6 cycles from the clock gate to the first access.
    SysCtlDelay(2);
    if (wait_done(kWordPolls) & EEDONE_WORKING) return EEPROM_INIT_ERROR;
    // A module reset completes or rolls back a program or erase that a power
    // loss cut short (EESUPP's retry bits); it is done every time, so the
    // module always starts from the same state.
    SysCtlPeripheralReset(SYSCTL_PERIPH_EEPROM0);
    SysCtlDelay(2);
    if (wait_done(kWordPolls) & EEDONE_WORKING) return EEPROM_INIT_ERROR;
    return retry_pending() ? EEPROM_INIT_ERROR : EEPROM_INIT_OK;
}

uint32_t EEPROMSizeGet(void) { return (HWREG(reg(EESIZE)) & EESIZE_WORDCNT_MASK) * 4; }

uint32_t EEPROMBlockCountGet(void) { return (HWREG(reg(EESIZE)) & EESIZE_BLKCNT_MASK) >> EESIZE_BLKCNT_SHIFT; }

void EEPROMRead(uint32_t* data, uint32_t address, uint32_t count) {
    const WordSpan s = span_of(address, count);
    if (s.count == 0 || data == nullptr) return;
    // The array cannot be read while an operation is running.
    if (wait_done(kWordPolls) & EEDONE_WORKING) return;
    select(s.first);
    for (uint32_t i = 0; i < s.count; ++i) {
        const uint32_t word = s.first + i;
        if (i != 0 && offset_of(word) == 0) select(word);
        data[i] = HWREG(reg(EERDWRINC));
    }
}

uint32_t EEPROMProgram(uint32_t* data, uint32_t address, uint32_t count) {
    const WordSpan s = span_of(address, count);
    if (data == nullptr) return count == 0 ? 0 : EEPROM_RC_RANGE;
    if (s.count != 0) {
        // An earlier operation still running, or one left unrecovered, is not
        // overwritten.
        if (wait_done(kWordPolls) & EEDONE_WORKING) return EEPROM_RC_WORKING;
        if (retry_pending()) return EEPROM_RC_RETRY;
        select(s.first);
        for (uint32_t i = 0; i < s.count; ++i) {
            const uint32_t word = s.first + i;
            if (i != 0 && offset_of(word) == 0) select(word);
            HWREG(reg(EERDWRINC)) = data[i];
            const uint32_t done = wait_done(kWordPolls);
            const uint32_t failed = done & (EEDONE_WORKING | EEDONE_NOPERM | EEDONE_WRBUSY);
            if (failed) return failed;
        }
    }
    return s.clipped ? EEPROM_RC_RANGE : 0;
}

uint32_t EEPROMMassErase(void) {
    // The erase starts from an idle, freshly reset module.
    SysCtlPeripheralReset(SYSCTL_PERIPH_EEPROM0);
    SysCtlDelay(2);
    if (wait_done(kWordPolls) & EEDONE_WORKING) return EEPROM_RC_WORKING;
    HWREG(reg(EEDBGME)) = EEDBGME_KEY | EEDBGME_ME;
    bool erasing = true;
    for (uint32_t i = 0; erasing && i < kEraseLoops; ++i) {
        erasing = (HWREG(reg(EEDBGME)) & EEDBGME_ME) != 0;
        if (erasing) SysCtlDelay(kPollLoops);
    }
    if (erasing) return EEPROM_RC_WORKING;
    // Reset again so the module rebuilds its state over the erased array.
    SysCtlPeripheralReset(SYSCTL_PERIPH_EEPROM0);
    SysCtlDelay(2);
    return wait_done(kWordPolls) & EEDONE_WORKING;
}
