/*
 * Models an EEPROM with its registers, its contents and the time its operations take. Software
 * selects a block and an offset, then moves words through EERDWR or EERDWRINC. Programs, mass
 * erases and resets call busy_for(), which sets the moment the device is ready again; until then
 * data reads stop the core and register writes are dropped. The contents lie outside s_, so they
 * survive a reset.
 */
#include "sim/eeprom.h"

#include <cstdio>
#include <cstring>

#include "hw/regs_eeprom.h"

namespace sim {

using namespace hw::eeprom;

// 32 blocks of 16 words of 4 bytes make the 2048 bytes of the store.
static_assert(BYTES == 2048 && BLOCKS == 32 && BLOCK_WORDS == 16);

Eeprom::Eeprom(Machine& m) : Peripheral(m), store_(own_.data()) {
    // A new device is blank, with each bit at 1. The counter is zeroed after reset() so that
    // construction does not count as a reset.
    own_.fill(0xFF);
    reset();
    resets_ = 0;
}

Eeprom::~Eeprom() { m_.sched().cancel(s_.done_event); }

void Eeprom::reset() {
    m_.sched().cancel(s_.done_event);
    // Saved before the state is wiped. A recoverable retry flag disappears with this reset; a
    // sticky one is carried over each time.
    const uint32_t retry = retry_sticky_ ? s_.supp_retry : 0;
    s_ = State{};
    s_.supp_retry = retry;
    ++resets_;
    // The device starts busy, so software has to wait for EEDONE before it touches data.
    busy_for(kStartTime);
}

// The buffer is used in place and not freed here: it must hold BYTES bytes and outlive its use.
// Null goes back to the internal array. Nothing is copied either way.
void Eeprom::attach_store(uint8_t* bytes) { store_ = bytes ? bytes : own_.data(); }

uint32_t Eeprom::word(unsigned i) const {
    // An index past the end reads as erased, and set_word() ignores one.
    if (i >= WORDS) return ERASED_WORD;
    uint32_t v;
    std::memcpy(&v, store_ + 4 * i, 4);  // little-endian host
    return v;
}

void Eeprom::set_word(unsigned i, uint32_t v) {
    if (i < WORDS) std::memcpy(store_ + 4 * i, &v, 4);
}

void Eeprom::cut_power_during_write(bool erase, bool recoverable) {
    // Only the retry flag is prepared; the stored words stay as they are.
    s_.supp_retry = erase ? EESUPP_ERETRY : EESUPP_PRETRY;
    retry_sticky_ = !recoverable;
}

bool Eeprom::busy() const { return m_.now() < s_.ready_at; }

void Eeprom::busy_for(Cycles c) {
    // Replaces the earlier end time rather than adding to it.
    s_.ready_at = m_.now() + c;
    // An event at the end lets a polling core skip ahead exactly to it.
    m_.sched().cancel(s_.done_event);
    s_.done_event = m_.sched().at(s_.ready_at, [this] { s_.done_event = 0; });
}

uint32_t Eeprom::done_bits() const {
    const Cycles now = m_.now();
    uint32_t v = 0;
    if (now < s_.ready_at) v |= EEDONE_WORKING;
    // WORKING spans the whole operation. When an erase is needed, WKERASE shows first, then
    // WKCOPY, and the remaining program time shows WORKING alone.
    if (now < s_.erase_until) v |= EEDONE_WKERASE;
    else if (now < s_.copy_until) v |= EEDONE_WKCOPY;
    if (s_.noperm) v |= EEDONE_NOPERM;
    if (s_.wrbusy) v |= EEDONE_WRBUSY;
    return v;
}

void Eeprom::program(uint32_t value) {
    const uint32_t w = word_index();
    // A read-only or hidden block refuses the write with NOPERM, and the device does not become
    // busy.
    if ((s_.prot[s_.block] & EEPROT_PROT_MASK) == EEPROT_PROT_RO || (s_.eehide >> s_.block & 1u)) {
        s_.noperm = true;
        return;
    }
    // Read before the store changes, since the comparison below needs the old bits. The new word
    // is in the store at once; only the ready time lags.
    const uint32_t old = word(w);
    set_word(w, value);
    ++programs_;
    // Bits can only be cleared in place; setting one back to 1 needs the
    // block copied out, the copy buffer erased and the block written back.
    Cycles t = kProgramTime;
    // True when value has a 1 where the old word has a 0. Writing 0x0F over 0xFF just clears bits,
    // but writing 0x10 over 0x0F gives 0 for the AND and takes the slow path.
    if ((old & value) != value) {
        s_.erase_until = m_.now() + kEraseTime;
        s_.copy_until = s_.erase_until + kCopyTime;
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
    // reg_name() doubles as the list of valid offsets, so a new register also needs its entry
    // there.
    if (reg_name(off) == nullptr) return no_register(off, size, false);
    if (!size_ok(off, size, sizes_of(off, false), false)) return 0;
    switch (off) {
        case EESIZE: return EESIZE_VALUE;
        case EEBLOCK: return s_.block;
        case EEOFFSET: return s_.offset;
        case EERDWR:
        case EERDWRINC: {
            // Data cannot be read while an operation runs, but EEDONE can, which is what makes
            // polling possible.
            if (busy()) {
                m_.stop_core(std::string("EEPROM.") + reg_name(off) + " read while EEDONE.WORKING is set");
                return 0;
            }
            const uint32_t v = (s_.eehide >> s_.block & 1u) ? 0 : word(word_index());
            // The mask wraps the offset, so a run of reads stays in its block. It advances even
            // when the block is hidden and reads as 0.
            if (off == EERDWRINC) s_.offset = (s_.offset + 1) & EEOFFSET_OFFSET_MASK;
            return v;
        }
        case EEDONE: return done_bits();
        case EESUPP: return s_.supp_retry;
        case EEUNLOCK: return EEUNLOCK_UNLOCKED;
        case EEPROT: return s_.prot[s_.block];
        case EEPASS0:
        case EEPASS1:
        case EEPASS2: return s_.pass[(off - EEPASS0) / 4];
        case EEINT: return s_.eeint;
        case EEHIDE: return s_.eehide;
        case EEDBGME: return m_.now() < s_.mass_erase_until ? EEDBGME_ME : 0;
        case PP:
        default: return 0;
    }
}

void Eeprom::write(uint32_t off, uint32_t v, unsigned size) {
    if (reg_name(off) == nullptr) {
        no_register(off, size, true);
        return;
    }
    if (!size_ok(off, size, sizes_of(off, true), true)) return;
    // Stands before the switch, so block and offset selections are dropped as well, not just data.
    if (busy()) {
        s_.wrbusy = true;  // the write is dropped
        return;
    }
    switch (off) {
        case EEBLOCK:
            // A number out of range leaves the old selection, which keeps s_.block a valid index
            // for prot.
            if ((v & EEBLOCK_BLOCK_MASK) < BLOCKS) s_.block = v & EEBLOCK_BLOCK_MASK;
            return;
        case EEOFFSET: s_.offset = v & EEOFFSET_OFFSET_MASK; return;
        case EERDWR:
        case EERDWRINC:
            // Cleared first, so that EEDONE then tells about this write; program() may set NOPERM
            // again.
            s_.noperm = s_.wrbusy = false;
            program(v);
            if (off == EERDWRINC) s_.offset = (s_.offset + 1) & EEOFFSET_OFFSET_MASK;
            return;
        case EEPROT:
            // PROT_RO refuses programs of the block; the password scheme is not modelled.
            s_.prot[s_.block] = v & (EEPROT_PROT_MASK | EEPROT_ACC);
            return;
        case EEPASS0:
        case EEPASS1:
        case EEPASS2: s_.pass[(off - EEPASS0) / 4] = v; return;
        case EEUNLOCK: return;
        case EEINT: s_.eeint = v & EEINT_INT; return;
        case EEHIDE: s_.eehide |= v & ~1u; return;  // block 0 cannot be hidden; set until reset
        case EEDBGME:
            // The key and the ME bit must come in the same write. The erase fills the store in
            // use, including an attached buffer.
            if ((v & EEDBGME_KEY_MASK) == EEDBGME_KEY && (v & EEDBGME_ME)) {
                std::memset(store_, 0xFF, BYTES);
                s_.mass_erase_until = m_.now() + kMassEraseTime;
                busy_for(kMassEraseTime);
            }
            return;
        case EESIZE:
        case EEDONE:
        case EESUPP:
        case PP:  // read-only
        default: return;
    }
}

}  // namespace sim
