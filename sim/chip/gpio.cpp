/*
 * Models a GPIO port whose pin levels are computed from its registers and from what the outside
 * drives. level() decides one pin, and levels_of() packs the eight into a byte. Operations that
 * can move a pin take that byte before and after their change and report the differences through
 * on_change. drive() also latches edges into RIS, and the interrupt line follows RIS masked by IM.
 */
#include "sim/gpio.h"

#include <cstdio>

#include "hw/memmap.h"
#include "hw/regs_gpio.h"

namespace sim {

using namespace hw::gpio;

namespace {
constexpr uint32_t kVector[6] = {INT_GPIOA, INT_GPIOB, INT_GPIOC, INT_GPIOD, INT_GPIOE, INT_GPIOF};
// Pins that come out of reset locked (commit bit 0): PC3:0 (JTAG/SWD), PD7, PF0.
constexpr uint8_t kLockedPins[6] = {0x00, 0x00, 0x0F, 0x80, 0x00, 0x01};
}  // namespace

// The port number indexes the six-entry tables and picks the letter in the name, so it must be 0
// to 5.
Gpio::Gpio(Machine& m, unsigned port) : Peripheral(m), port_(port), irq_(m, kVector[port]) {
    std::snprintf(name_, sizeof name_, "GPIO%c", static_cast<char>('A' + port));
    reset();
}

Gpio::~Gpio() = default;

void Gpio::reset() {
    // The external drive is not part of State, so pins driven from outside stay driven across a
    // reset.
    s_ = State{};
    // Locked pins start with commit bit 0. Port C gets 0xFF & ~0x0F = 0xF0, so its low four pins
    // are protected.
    s_.cr = static_cast<uint8_t>(0xFF & ~kLockedPins[port_]);
    if (port_ == 2) {  // PC3:0 come up as JTAG/SWD
        s_.afsel = s_.pur = s_.den = 0x0F;
        s_.pctl = 0x1111;
    }
    irq_.set(false);
}

uint8_t Gpio::reg_dir() const { return s_.dir; }
uint8_t Gpio::reg_afsel() const { return s_.afsel; }
uint8_t Gpio::reg_den() const { return s_.den; }
uint32_t Gpio::reg_pctl() const { return s_.pctl; }

bool Gpio::level(unsigned pin) const {
    const uint8_t bit = static_cast<uint8_t>(1u << pin);
    // The data register decides the level only for a digital output that is not handed to an
    // alternate function.
    if ((s_.dir & bit) && !(s_.afsel & bit) && (s_.den & bit)) {
        // An open-drain pin can pull low but not high. With its data bit at 1 it follows the
        // external drive, or else the pull-up.
        if ((s_.odr & bit) && (s_.data & bit)) {  // open drain released
            if (ext_driven_ & bit) return ext_level_ & bit;
            return s_.pur & bit;
        }
        return s_.data & bit;
    }
    // An external drive beats the pull-up. A pin with neither reads low, with or without a
    // pull-down.
    if (ext_driven_ & bit) return ext_level_ & bit;
    if (s_.pur & bit) return true;
    return false;
}

namespace {
uint8_t levels_of(const Gpio& g) {
    uint8_t v = 0;
    for (unsigned p = 0; p < 8; ++p)
        if (g.level(p)) v |= static_cast<uint8_t>(1u << p);
    return v;
}
}  // namespace

void Gpio::drive(unsigned pin, bool high) {
    // Taken before the drive changes. Driving a pin that is a push-pull output leaves its level
    // alone, so no edge or callback follows.
    const uint8_t before = levels_of(*this);
    ext_driven_ |= static_cast<uint8_t>(1u << pin);
    if (high) ext_level_ |= static_cast<uint8_t>(1u << pin);
    else ext_level_ &= static_cast<uint8_t>(~(1u << pin));
    const uint8_t after = levels_of(*this);
    // Input edges and levels for the pin interrupt
    const uint8_t changed = before ^ after;
    for (unsigned p = 0; p < 8; ++p) {
        const uint8_t bit = static_cast<uint8_t>(1u << p);
        // Level-sensitive pins are skipped, as this latches edges.
        if (!(changed & bit) || (s_.is & bit)) continue;
        const bool rising = after & bit;
        // IBE accepts both edges; otherwise IEV picks one. With IBE and IEV at 0, a change from 1
        // to 0 latches and a rise does not.
        if ((s_.ibe & bit) || (rising == bool(s_.iev & bit))) s_.ris |= bit;
    }
    for (unsigned p = 0; p < 8; ++p)
        if ((changed >> p & 1u) && on_change) on_change(p, after >> p & 1u, m_.now());
    // A masked edge stays latched in RIS and raises the line once IM lets it through.
    irq_.set((s_.ris & s_.im) != 0);
}

void Gpio::release(unsigned pin) {
    const uint8_t before = levels_of(*this);
    // The pin falls back to its own output, its pull-up or low, which may or may not be a change.
    ext_driven_ &= static_cast<uint8_t>(~(1u << pin));
    const uint8_t after = levels_of(*this);
    for (unsigned p = 0; p < 8; ++p)
        if (((before ^ after) >> p & 1u) && on_change) on_change(p, after >> p & 1u, m_.now());
}

const char* Gpio::reg_name(uint32_t off) const {
    if (off <= DATA_ALL) return "DATA";
    switch (off) {
        case DIR: return "DIR";
        case IS: return "IS";
        case IBE: return "IBE";
        case IEV: return "IEV";
        case IM: return "IM";
        case RIS: return "RIS";
        case MIS: return "MIS";
        case ICR: return "ICR";
        case AFSEL: return "AFSEL";
        case DR2R: return "DR2R";
        case DR4R: return "DR4R";
        case DR8R: return "DR8R";
        case ODR: return "ODR";
        case PUR: return "PUR";
        case PDR: return "PDR";
        case SLR: return "SLR";
        case DEN: return "DEN";
        case LOCK: return "LOCK";
        case CR: return "CR";
        case AMSEL: return "AMSEL";
        case PCTL: return "PCTL";
        case ADCCTL: return "ADCCTL";
        case DMACTL: return "DMACTL";
        default: return nullptr;
    }
}

uint32_t Gpio::read(uint32_t off, unsigned size) {
    if (!size_ok(off, size, kAccess32, false)) return 0;
    if (off <= DATA_ALL) {
        // Address bits 9:2 select the pins, so offset 0x020 gives mask 0x08 and reads pin 3 alone.
        // Pins without DEN read as 0.
        const uint8_t mask = static_cast<uint8_t>(off >> 2);
        return levels_of(*this) & s_.den & mask;
    }
    switch (off) {
        case DIR: return s_.dir;
        case IS: return s_.is;
        case IBE: return s_.ibe;
        case IEV: return s_.iev;
        case IM: return s_.im;
        case RIS: return s_.ris;
        case MIS: return s_.ris & s_.im;
        case ICR: return 0;  // write only
        case AFSEL: return s_.afsel;
        case DR2R: return s_.dr2r;
        case DR4R: return s_.dr4r;
        case DR8R: return s_.dr8r;
        case ODR: return s_.odr;
        case PUR: return s_.pur;
        case PDR: return s_.pdr;
        case SLR: return s_.slr;
        case DEN: return s_.den;
        case LOCK: return s_.locked ? 1u : 0u;
        case CR: return s_.cr;
        case AMSEL: return s_.amsel;
        case PCTL: return s_.pctl;
        case ADCCTL: return s_.adcctl;
        case DMACTL: return s_.dmactl;
        default: return no_register(off, size, false);
    }
}

void Gpio::write(uint32_t off, uint32_t value, unsigned size) {
    if (!size_ok(off, size, kAccess32, true)) return;
    // Taken before the write, because many of these registers can move a pin: data, direction,
    // pulls, open drain and enables.
    const uint8_t before = levels_of(*this);
    const uint8_t v = static_cast<uint8_t>(value);
    // Committed bits only: AFSEL, PUR, PDR and DEN keep their value where CR is 0.
    auto commit = [&](uint8_t& reg) { reg = static_cast<uint8_t>((reg & ~s_.cr) | (v & s_.cr)); };
    if (off <= DATA_ALL) {
        const uint8_t mask = static_cast<uint8_t>(off >> 2);
        // Pins outside the address mask keep their value, so software can set one pin without
        // reading the port first.
        s_.data = static_cast<uint8_t>((s_.data & ~mask) | (v & mask));
    } else {
        switch (off) {
            case DIR: s_.dir = v; break;
            case IS: s_.is = v; break;
            case IBE: s_.ibe = v; break;
            case IEV: s_.iev = v; break;
            case IM: s_.im = v; break;
            // Writing a 1 clears that latched bit; zeros leave theirs.
            case ICR: s_.ris = static_cast<uint8_t>(s_.ris & ~v); break;
            case RIS:
            case MIS: break;  // read only
            case AFSEL: commit(s_.afsel); break;
            // A pin has one drive strength at a time, so choosing one removes the pin from the
            // other two registers.
            case DR2R:
                s_.dr2r = v;
                s_.dr4r &= ~v;
                s_.dr8r &= ~v;
                break;
            case DR4R:
                s_.dr4r = v;
                s_.dr2r &= ~v;
                s_.dr8r &= ~v;
                break;
            case DR8R:
                s_.dr8r = v;
                s_.dr2r &= ~v;
                s_.dr4r &= ~v;
                break;
            case ODR: s_.odr = v; break;
            case PUR:
                commit(s_.pur);
                // Uses the committed register, not the written value, so a pin whose pull-up write
                // was refused keeps its pull-down.
                s_.pdr &= static_cast<uint8_t>(~s_.pur);
                break;
            case PDR:
                commit(s_.pdr);
                s_.pur &= static_cast<uint8_t>(~s_.pdr);
                break;
            case SLR: s_.slr = v; break;
            case DEN: commit(s_.den); break;
            // The key unlocks, and another value locks again. To change a protected pin, software
            // writes the key, then sets the pin's CR bit, then writes the register itself.
            case LOCK: s_.locked = value != LOCK_KEY; break;
            case CR:
                if (!s_.locked) s_.cr = v;
                break;
            case AMSEL: s_.amsel = v; break;
            // Takes the full 32 bits, four per pin; v holds just the low byte.
            case PCTL: s_.pctl = value; break;
            case ADCCTL: s_.adcctl = v; break;
            case DMACTL: s_.dmactl = v; break;
            default: no_register(off, size, true); return;
        }
    }
    const uint8_t after = levels_of(*this);
    for (unsigned p = 0; p < 8; ++p)
        if (((before ^ after) >> p & 1u) && on_change) on_change(p, after >> p & 1u, m_.now());
    // Needed on writes too, since IM and ICR change which latched bits reach the line.
    irq_.set((s_.ris & s_.im) != 0);
}

}  // namespace sim
