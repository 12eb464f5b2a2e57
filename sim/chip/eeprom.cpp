#include "sim/eeprom.h"

#include <cstdio>
#include <cstring>

#include "hw/regs_eeprom.h"

namespace sim {

using namespace hw::eeprom;

static_assert(BYTES == 2048 && BLOCKS == 32 && BLOCK_WORDS == 16);

Eeprom::Eeprom(Machine& m) : Peripheral(m), store_(own_.data()) {
    own_.fill(0xFF);
    reset();
    resets_ = 0;
}

Eeprom::~Eeprom() { m_.sched().cancel(done_event_); }

void Eeprom::reset() {
    ++resets_;
    block_ = offset_ = 0;
    eeint_ = eehide_ = 0;
    prot_.fill(EEPROT_PROT_RW);
    pass_.fill(0);
    noperm_ = wrbusy_ = false;
    erase_until_ = copy_until_ = mass_erase_until_ = 0;
    if (!retry_sticky_) supp_retry_ = 0;
    m_.sched().cancel(done_event_);
    done_event_ = 0;
    busy_for(kStartTime);
}

void Eeprom::attach_store(uint8_t* bytes) { store_ = bytes ? bytes : own_.data(); }

uint32_t Eeprom::word(unsigned i) const {
    if (i >= WORDS) return ERASED_WORD;
    uint32_t v;
    std::memcpy(&v, store_ + 4 * i, 4);  // little-endian host
    return v;
}

void Eeprom::set_word(unsigned i, uint32_t v) {
    if (i < WORDS) std::memcpy(store_ + 4 * i, &v, 4);
}

void Eeprom::cut_power_during_write(bool erase, bool recoverable) {
    supp_retry_ = erase ? EESUPP_ERETRY : EESUPP_PRETRY;
    retry_sticky_ = !recoverable;
}

bool Eeprom::busy() const { return m_.now() < ready_at_; }

void Eeprom::busy_for(Cycles c) {
    ready_at_ = m_.now() + c;
    // An event at the end lets a polling core skip ahead exactly to it.
    m_.sched().cancel(done_event_);
    done_event_ = m_.sched().at(ready_at_, [this] { done_event_ = 0; });
}

uint32_t Eeprom::done_bits() const {
    const Cycles now = m_.now();
    uint32_t v = 0;
    if (now < ready_at_) v |= EEDONE_WORKING;
    if (now < erase_until_) v |= EEDONE_WKERASE;
    else if (now < copy_until_) v |= EEDONE_WKCOPY;
    if (noperm_) v |= EEDONE_NOPERM;
    if (wrbusy_) v |= EEDONE_WRBUSY;
    return v;
}

void Eeprom::program(uint32_t value) {
    const uint32_t w = word_index();
    if ((prot_[block_] & EEPROT_PROT_MASK) == EEPROT_PROT_RO || (eehide_ >> block_ & 1u)) {
        noperm_ = true;
        return;
    }
    const uint32_t old = word(w);
    set_word(w, value);
    ++programs_;
    // Bits can only be cleared in place; setting one back to 1 needs the
    // block copied out, the copy buffer erased and the block written back.
    Cycles t = kProgramTime;
    if ((old & value) != value) {
        erase_until_ = m_.now() + kEraseTime;
        copy_until_ = erase_until_ + kCopyTime;
        t += kEraseTime + kCopyTime;
    }
    busy_for(t);
}

const char* Eeprom::reg_name(uint32_t off) const {
    switch (off) {
        case EESIZE: return "EESIZE";
        case EEBLOCK: return "EEBLOCK";
        case EEOFFSET: return "EEOFFSET";
        case EERDWR: return "EERDWR";
        case EERDWRINC: return "EERDWRINC";
        case EEDONE: return "EEDONE";
        case EESUPP: return "EESUPP";
        case EEUNLOCK: return "EEUNLOCK";
        case EEPROT: return "EEPROT";
        case EEPASS0: return "EEPASS0";
        case EEPASS1: return "EEPASS1";
        case EEPASS2: return "EEPASS2";
        case EEINT: return "EEINT";
        case EEHIDE: return "EEHIDE";
        case EEDBGME: return "EEDBGME";
        case PP: return "PP";
        default: return nullptr;
    }
}

namespace {
// EERDWR and EERDWRINC also take byte and half-word loads of the current word.
unsigned sizes_of(uint32_t off, bool write) {
    return !write && (off == EERDWR || off == EERDWRINC) ? kAccessAny : kAccess32;
}
}  // namespace

uint32_t Eeprom::read(uint32_t off, unsigned size) {
    if (reg_name(off) == nullptr) return no_register(off, size, false);
    if (!size_ok(off, size, sizes_of(off, false), false)) return 0;
    switch (off) {
        case EESIZE: return EESIZE_VALUE;
        case EEBLOCK: return block_;
        case EEOFFSET: return offset_;
        case EERDWR:
        case EERDWRINC: {
            if (busy()) {
                m_.stop_core(std::string("EEPROM.") + reg_name(off) + " read while EEDONE.WORKING is set");
                return 0;
            }
            const uint32_t v = (eehide_ >> block_ & 1u) ? 0 : word(word_index());
            if (off == EERDWRINC) offset_ = (offset_ + 1) & EEOFFSET_OFFSET_MASK;
            return v;
        }
        case EEDONE: return done_bits();
        case EESUPP: return supp_retry_;
        case EEUNLOCK: return EEUNLOCK_UNLOCKED;
        case EEPROT: return prot_[block_];
        case EEPASS0: case EEPASS1: case EEPASS2: return pass_[(off - EEPASS0) / 4];
        case EEINT: return eeint_;
        case EEHIDE: return eehide_;
        case EEDBGME: return m_.now() < mass_erase_until_ ? EEDBGME_ME : 0;
        case PP: return 0;
        default: return 0;
    }
}

void Eeprom::write(uint32_t off, uint32_t v, unsigned size) {
    if (reg_name(off) == nullptr) {
        no_register(off, size, true);
        return;
    }
    if (!size_ok(off, size, sizes_of(off, true), true)) return;
    if (busy()) {
        wrbusy_ = true;  // the write is dropped
        return;
    }
    switch (off) {
        case EEBLOCK:
            if ((v & EEBLOCK_BLOCK_MASK) < BLOCKS) block_ = v & EEBLOCK_BLOCK_MASK;
            return;
        case EEOFFSET: offset_ = v & EEOFFSET_OFFSET_MASK; return;
        case EERDWR:
        case EERDWRINC:
            noperm_ = wrbusy_ = false;
            program(v);
            if (off == EERDWRINC) offset_ = (offset_ + 1) & EEOFFSET_OFFSET_MASK;
            return;
        case EEPROT:
            // PROT_RO refuses programs of the block; the password scheme is not modelled.
            prot_[block_] = v & (EEPROT_PROT_MASK | EEPROT_ACC);
            return;
        case EEPASS0: case EEPASS1: case EEPASS2: pass_[(off - EEPASS0) / 4] = v; return;
        case EEUNLOCK: return;
        case EEINT: eeint_ = v & EEINT_INT; return;
        case EEHIDE: eehide_ |= v & ~1u; return;  // block 0 cannot be hidden; set until reset
        case EEDBGME:
            if ((v & EEDBGME_KEY_MASK) == EEDBGME_KEY && (v & EEDBGME_ME)) {
                std::memset(store_, 0xFF, BYTES);
                mass_erase_until_ = m_.now() + kMassEraseTime;
                busy_for(kMassEraseTime);
            }
            return;
        case EESIZE: case EEDONE: case EESUPP: case PP: return;  // read-only
        default: return;
    }
}

}  // namespace sim
