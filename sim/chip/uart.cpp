/*
 * Models a UART down to the timing of its bits. start_tx_at() turns a FIFO entry into a
 * SerialFrame with a start time and a bit length and hands it to on_transmit or, in loopback, to
 * the port's own receiver; tx_done() follows when the frame is due to end. On the other side
 * SerialReceiver finds a falling edge, samples the queued frames at its own bit rate and delivers
 * a character to rx_char(), so mismatched rates show up as wrong data or errors. Interrupt causes
 * are latched in s_.ris, and update_line() passes them on.
 */
#include "sim/uart.h"

#include <cmath>
#include <cstdio>

#include "hw/regs_uart.h"

namespace sim {

using namespace hw::uart;

// Serial wire --------------------------------------------------------------------

SerialFormat SerialFormat::at_baud(double baud) {
    SerialFormat f;
    // A bit length of 0 means there is no bit clock; the code below tests for it before timing
    // anything.
    f.bit_cycles = baud > 0 ? static_cast<double>(kCyclesPerSecond) / baud : 0;
    return f;
}

namespace {
// Gives the level that makes the count of ones, parity bit included, odd or even. Two ones in the
// data need a high bit for Odd and a low one for Even; Zero takes the default.
bool parity_bit(SerialFormat::Parity p, unsigned ones) {
    switch (p) {
        case SerialFormat::Odd: return (ones & 1u) == 0;
        case SerialFormat::Even: return (ones & 1u) != 0;
        case SerialFormat::One: return true;
        default: return false;
    }
}
}  // namespace

// Before the start, after the last bit and without a bit clock the line is idle, which is high.
// With start 100 and 10 cycles per bit, t = 125 falls in bit 2, the second data bit. Testing k
// against count first keeps the shift in range.
bool SerialFrame::level_at(double t) const {
    if (t < start || bit_cycles <= 0) return true;
    const double k = std::floor((t - start) / bit_cycles);
    if (k >= count) return true;
    return ((bits >> static_cast<unsigned>(k)) & 1u) != 0;
}

// The bits are packed in the order they are sent, least significant data bit first. With 8 data
// bits, no parity and one stop bit, 0x41 becomes 0x82 plus the stop bit 0x200, so bits is 0x282
// and count is 10.
SerialFrame SerialFrame::encode(uint8_t data, const SerialFormat& f, double start) {
    SerialFrame fr;
    fr.start = start;
    fr.bit_cycles = f.bit_cycles;
    fr.data = data;
    unsigned n = 1;  // bit 0: start bit, low
    unsigned ones = 0;
    for (unsigned i = 0; i < f.data_bits; ++i, ++n) {
        const unsigned b = (data >> i) & 1u;
        ones += b;
        fr.bits |= static_cast<uint16_t>(b << n);
    }
    if (f.parity != SerialFormat::None) fr.bits |= static_cast<uint16_t>(parity_bit(f.parity, ones)) << n++;
    for (unsigned i = 0; i < f.stop_bits; ++i) fr.bits |= static_cast<uint16_t>(1u << n++);
    fr.count = static_cast<uint8_t>(n);
    return fr;
}

// The format is a function, called again for each character found, so a change of settings applies
// from the next character on.
SerialReceiver::SerialReceiver(Scheduler& sched, Format format, Deliver deliver)
    : sched_(sched), format_(std::move(format)), deliver_(std::move(deliver)) {}

SerialReceiver::~SerialReceiver() {
    if (event_) sched_.cancel(event_);
}

void SerialReceiver::reset() {
    if (event_) sched_.cancel(event_);
    event_ = 0;
    frames_.clear();
    hunt_from_ = static_cast<double>(sched_.now());
}

// Frames have to come in order of time, since hunt() drops old ones from the front and takes the
// end of the last as the latest. With an event pending, sample() goes on to hunt by itself.
void SerialReceiver::frame(const SerialFrame& f) {
    frames_.push_back(f);
    if (!event_) hunt();
}

// The end is exclusive, so where two frames touch, the boundary belongs to the later one.
bool SerialReceiver::level_at(double t) const {
    for (const SerialFrame& f : frames_)
        if (t >= f.start && t < f.end()) return f.level_at(t);
    return true;  // idle line is high
}

// Returns the first high-to-low change at or after t, or -1 if there is none. A start bit counts
// because the line before it is taken as high, but so does an edge between data bits, so a search
// begun in mid-frame can take one for a start bit.
double SerialReceiver::next_falling_edge(double t) const {
    for (const SerialFrame& f : frames_) {
        if (f.end() <= t) continue;
        bool prev = true;  // idle or the previous stop bit
        for (unsigned k = 0; k < f.count; ++k) {
            const bool cur = ((f.bits >> k) & 1u) != 0;
            const double at = f.start + k * f.bit_cycles;
            if (prev && !cur && at >= t) return at;
            prev = cur;
        }
    }
    return -1;
}

// Looks for the next start edge and schedules a single event for the whole character, rather than
// one per bit. With no edge in the queue it goes quiet until frame() calls it again.
void SerialReceiver::hunt() {
    event_ = 0;
    while (!frames_.empty() && frames_.front().end() <= hunt_from_) frames_.pop_front();
    const double edge = next_falling_edge(hunt_from_);
    if (edge < 0) return;
    fmt_ = format_();
    if (fmt_.bit_cycles <= 0) {
        // No bit clock: everything on the wire so far goes by unseen.
        hunt_from_ = frames_.back().end();
        frames_.clear();
        return;
    }
    edge_ = edge;
    // Middle of the first stop bit: the last sample of the character.
    const double last = edge + (fmt_.frame_bits() - fmt_.stop_bits + 0.5) * fmt_.bit_cycles;
    Cycles when = static_cast<Cycles>(std::ceil(last));
    // The edge may lie in the past, for example when hunting resumes late.
    if (when < sched_.now()) when = sched_.now();
    event_ = sched_.at(when, [this] {
        event_ = 0;
        sample();
    });
}

// Reads the levels back from the queued frames at the middle of each bit, using the receiver's bit
// length and not the sender's. The frames therefore have to stay queued until this has run.
void SerialReceiver::sample() {
    const double t_bit = fmt_.bit_cycles;
    auto bit = [&](unsigned k) { return level_at(edge_ + (k + 0.5) * t_bit); };
    if (bit(0)) {
        // The start bit did not hold to its middle: a glitch, not a character.
        hunt_from_ = edge_ + 0.5 * t_bit;
        // hunt_from_ now lies beyond the false edge, so the same one is not found again.
        hunt();
        return;
    }
    uint8_t data = 0;
    unsigned ones = 0;
    bool all_low = true;
    unsigned k = 1;
    for (unsigned i = 0; i < fmt_.data_bits; ++i, ++k) {
        const bool b = bit(k);
        data |= static_cast<uint8_t>(b ? 1u << i : 0u);
        ones += b;
        all_low = all_low && !b;
    }
    unsigned errors = 0;
    if (fmt_.parity != SerialFormat::None) {
        const bool b = bit(k++);
        all_low = all_low && !b;
        if (b != parity_bit(fmt_.parity, ones)) errors |= kSerialParityError;
    }
    // Here k is the first stop bit; a second one is not checked. A low level is a framing error,
    // and also a break if the data and parity bits were low as well.
    if (!bit(k)) {
        errors |= kSerialFramingError;
        if (all_low) errors |= kSerialBreak;
    }
    // The search resumes at the middle of the stop bit, not at its end, so the start edge of a
    // slightly faster sender is still caught.
    hunt_from_ = edge_ + (k + 0.5) * t_bit;
    deliver_(data, errors);
    hunt();
}

// UART ---------------------------------------------------------------------------

Uart::Uart(Machine& m, unsigned index)
    : Peripheral(m),
      index_(index),
      irq_(m, VECTOR[index < PORTS ? index : 0]),
      rx_(
          m.sched(), [this] { return rx_enabled() ? format() : SerialFormat{}; },
          [this](uint8_t d, unsigned e) { rx_char(d, e); }) {
    std::snprintf(name_, sizeof name_, "UART%u", index);
    reset();
}

Uart::~Uart() {
    if (s_.tx_event) m_.sched().cancel(s_.tx_event);
    if (s_.rt_event) m_.sched().cancel(s_.rt_event);
}

// The ids are stored in s_, so the events are cancelled before it is cleared. A character on its
// way in is lost along with the receiver's queue.
void Uart::reset() {
    if (s_.tx_event) m_.sched().cancel(s_.tx_event);
    if (s_.rt_event) m_.sched().cancel(s_.rt_event);
    s_ = State{};
    rx_.reset();
    update_line();
}

const char* Uart::reg_name(uint32_t off) const {
    // Byte offsets within a register give the name of that register. read() and write() take a
    // null result to mean that no register is there.
    switch (off & ~3u) {
        case DR: return "UARTDR";
        case RSR: return "UARTRSR/UARTECR";
        case FR: return "UARTFR";
        case ILPR: return "UARTILPR";
        case IBRD: return "UARTIBRD";
        case FBRD: return "UARTFBRD";
        case LCRH: return "UARTLCRH";
        case CTL: return "UARTCTL";
        case IFLS: return "UARTIFLS";
        case IM: return "UARTIM";
        case RIS: return "UARTRIS";
        case MIS: return "UARTMIS";
        case ICR: return "UARTICR";
        case DMACTL: return "UARTDMACTL";
        case PP: return "UARTPP";
        case CC: return "UARTCC";
        default: return nullptr;
    }
}

// Works from the divisor and line control values latched by the last LCRH write, while CTL and CC
// are read as they stand.
SerialFormat Uart::format() const {
    SerialFormat f;
    const uint32_t clock = (s_.cc & 0xFu) == CC_PIOSC ? PIOSC_HZ : m_.sysclk_hz();
    if (s_.ibrd_loaded == 0 || clock == 0) return f;  // no valid divisor: the baud generator stands
    // IBRD 8 and FBRD 44 give 8 + 44 / 64 = 8.6875; times 16 that is 139 clocks per bit, or about
    // 115108 baud at 16 MHz.
    const double divisor = s_.ibrd_loaded + s_.fbrd_loaded / 64.0;
    const double clk_div = (s_.ctl & CTL_HSE) ? 8.0 : 16.0;
    f.bit_cycles = static_cast<double>(kCyclesPerSecond) * clk_div * divisor / clock;
    f.data_bits = static_cast<uint8_t>(5 + ((s_.lcrh_loaded & LCRH_WLEN_MASK) >> LCRH_WLEN_SHIFT));
    if (s_.lcrh_loaded & LCRH_PEN) {
        const bool even = (s_.lcrh_loaded & LCRH_EPS) != 0;
        if (s_.lcrh_loaded & LCRH_SPS) f.parity = even ? SerialFormat::Zero : SerialFormat::One;
        else f.parity = even ? SerialFormat::Even : SerialFormat::Odd;
    }
    f.stop_bits = (s_.lcrh_loaded & LCRH_STP2) ? 2 : 1;
    return f;
}

// Without FEN each FIFO is a one-entry holding register.
unsigned Uart::capacity() const { return (s_.lcrh & LCRH_FEN) ? FIFO_DEPTH : 1; }
unsigned Uart::tx_trigger() const { return fifo_level((s_.ifls & IFLS_TX_MASK) >> IFLS_TX_SHIFT); }
unsigned Uart::rx_trigger() const { return fifo_level((s_.ifls & IFLS_RX_MASK) >> IFLS_RX_SHIFT); }
bool Uart::tx_enabled() const { return (s_.ctl & CTL_UARTEN) && (s_.ctl & CTL_TXE); }
bool Uart::rx_enabled() const { return (s_.ctl & CTL_UARTEN) && (s_.ctl & CTL_RXE); }

// Full and empty depend on capacity(): without FEN a single waiting character already sets the
// full flag.
uint32_t Uart::flags() const {
    uint32_t fr = 0;
    if (busy()) fr |= FR_BUSY;
    if (s_.rx_fifo.empty()) fr |= FR_RXFE;
    if (s_.tx_fifo.size() >= capacity()) fr |= FR_TXFF;
    if (s_.rx_fifo.size() >= capacity()) fr |= FR_RXFF;
    if (s_.tx_fifo.empty()) fr |= FR_TXFE;
    return fr;
}

void Uart::update_line() { irq_.set((s_.ris & s_.im) != 0); }

void Uart::start_tx() { start_tx_at(m_.now()); }

// Back to back, a character starts when the previous one was due to end, not
// when the event ran (events run at the next access).
void Uart::start_tx_at(Cycles start) {
    if (s_.shifting || s_.tx_fifo.empty() || !tx_enabled()) return;
    const SerialFormat f = format();
    // The character stays queued; a later write to UARTDR or UARTCTL tries again.
    if (f.bit_cycles <= 0) return;
    const size_t before = s_.tx_fifo.size();
    const uint8_t b = s_.tx_fifo.front();
    s_.tx_fifo.pop_front();
    // The transmit interrupt is an event: the fill passing down through the level.
    if (!(s_.ctl & CTL_EOT)) {
        // With a level of 4, going from 5 entries to 4 raises the interrupt and going from 4 to 3
        // does not. Without FEN it is raised for each character taken.
        if (!(s_.lcrh & LCRH_FEN) || (before > tx_trigger() && before - 1 <= tx_trigger())) s_.ris |= INT_TX;
    }
    s_.shifting = true;
    const SerialFrame fr = SerialFrame::encode(b, f, static_cast<double>(start));
    // The complete frame is handed over at its start, ahead of the time its bits stand for. In
    // loopback it does not reach the wire.
    if (s_.ctl & CTL_LBE) rx_.frame(fr);
    else if (on_transmit) on_transmit(fr);
    s_.tx_end = start + static_cast<Cycles>(std::ceil(fr.count * f.bit_cycles));
    s_.tx_event = m_.sched().at(s_.tx_end, [this] {
        s_.tx_event = 0;
        tx_done();
    });
    update_line();
}

void Uart::tx_done() {
    // Cleared first, since start_tx_at() returns at once while it is set. The end-of-transmission
    // cause is tested after that call, so it is raised when no further character has followed.
    s_.shifting = false;
    start_tx_at(s_.tx_end);
    if (!busy() && (s_.ctl & CTL_EOT)) s_.ris |= INT_TX;
    update_line();
}

// In loopback the outside line is cut off, and the receiver hears just the port's own transmitter.
void Uart::receive(const SerialFrame& f) {
    if (!(s_.ctl & CTL_LBE)) rx_.frame(f);
}

void Uart::rx_char(uint8_t data, unsigned errors) {
    // Reception may have been switched off between the start edge and the last sample.
    if (!rx_enabled()) return;
    if (s_.rx_fifo.size() >= capacity()) {
        // The FIFO keeps its contents; the new character is lost.
        s_.rsr |= RSR_OE;
        s_.ris |= INT_OE;
        s_.overrun_pending = true;
        update_line();
        return;
    }
    // The error bits travel with the character in bits 8 to 10, so 0x41 with an error value of 1
    // is stored as 0x141. The first character accepted after an overrun also carries DR_OE.
    uint16_t entry = static_cast<uint16_t>(data | ((errors & 7u) << 8));
    if (s_.overrun_pending) entry |= DR_OE;
    s_.overrun_pending = false;
    s_.rx_fifo.push_back(entry);
    if (errors & kSerialFramingError) s_.ris |= INT_FE;
    if (errors & kSerialParityError) s_.ris |= INT_PE;
    if (errors & kSerialBreak) s_.ris |= INT_BE;
    if (!(s_.lcrh & LCRH_FEN) || s_.rx_fifo.size() >= rx_trigger()) s_.ris |= INT_RX;
    // Receive time-out: 32 bit times without a further character.
    if (s_.rt_event) m_.sched().cancel(s_.rt_event);
    // Each stored character replaces the pending time-out, so the 32 bit times count from the
    // latest one.
    const double bit_cycles = format().bit_cycles;
    s_.rt_event = m_.sched().after(static_cast<Cycles>(std::ceil(32 * bit_cycles)), [this] {
        s_.rt_event = 0;
        rx_timeout();
    });
    update_line();
}

void Uart::rx_timeout() {
    if (!s_.rx_fifo.empty() && (s_.im & INT_RT)) s_.ris |= INT_RT;
    update_line();
}

uint32_t Uart::read(uint32_t offset, unsigned size) {
    if (!reg_name(offset)) return no_register(offset, size, false);
    const uint32_t shift = (offset & 3u) * 8;
    uint32_t v = 0;
    switch (offset & ~3u) {
        case DR:
            // An access that does not start at the low byte leaves the FIFO alone and reads 0, so
            // one character is not taken twice by byte reads.
            if (shift != 0) break;
            if (!s_.rx_fifo.empty()) {
                v = s_.rx_fifo.front();
                s_.rx_fifo.pop_front();
                // The status takes over the error bits of the character just read, while an
                // overrun stays until the register is written or the port reset.
                s_.rsr = (s_.rsr & RSR_OE) | ((v >> 8) & 7u);
                if (!(s_.lcrh & LCRH_FEN) || s_.rx_fifo.size() < rx_trigger()) s_.ris &= ~INT_RX;
                if (s_.rx_fifo.empty()) s_.ris &= ~INT_RT;
                update_line();
            }
            break;
        case RSR: v = s_.rsr; break;
        case FR: v = flags(); break;
        case ILPR: v = s_.ilpr; break;
        case IBRD: v = s_.ibrd; break;
        case FBRD: v = s_.fbrd; break;
        case LCRH: v = s_.lcrh; break;
        case CTL: v = s_.ctl; break;
        case IFLS: v = s_.ifls; break;
        case IM: v = s_.im; break;
        case RIS: v = s_.ris; break;
        case MIS: v = s_.ris & s_.im; break;
        case DMACTL: v = s_.dmactl; break;
        case PP: v = PP_SC | PP_NB; break;
        case CC: v = s_.cc; break;
        case ICR: break;  // write only
        default: return no_register(offset, size, false);
    }
    // The full register is built first and then cut to the bytes asked for: a byte read at offset
    // 1 of 0x1234 gives 0x12. Four-byte reads skip the mask, as a shift by 32 would be undefined.
    v >>= shift;
    return size >= 4 ? v : v & ((1u << (8 * size)) - 1u);
}

void Uart::write(uint32_t offset, uint32_t value, unsigned size) {
    if (!reg_name(offset)) {
        no_register(offset, size, true);
        return;
    }
    const uint32_t reg = offset & ~3u;
    if (size < 4) {
        // A narrow write merges into the register; a byte to UARTDR is a character.
        const uint32_t shift = (offset & 3u) * 8;
        // A byte 0x5A written at offset 1 gives the mask 0xFF00 and the value 0x5A00; the other
        // bytes keep what the register reads back. UARTDR is kept out of this merge because
        // reading it would take a received character.
        const uint32_t mask = ((1u << (8 * size)) - 1u) << shift;
        if (reg == DR) {
            if (shift != 0) return;
        } else {
            value = (read(reg, 4) & ~mask) | ((value << shift) & mask);
            if (reg == ICR) value &= mask;
        }
    }
    switch (reg) {
        case DR:
            if (s_.tx_fifo.size() < capacity()) s_.tx_fifo.push_back(static_cast<uint8_t>(value));
            // Filling above the level withdraws the transmit interrupt.
            if ((s_.ctl & CTL_EOT) || !(s_.lcrh & LCRH_FEN) || s_.tx_fifo.size() > tx_trigger()) s_.ris &= ~INT_TX;
            // Comes after the interrupt is withdrawn, because starting the character at once can
            // raise it again.
            start_tx();
            update_line();
            break;
        case ECR: s_.rsr = 0; break;
        case ILPR: s_.ilpr = value & 0xFFu; break;
        case IBRD: s_.ibrd = value & IBRD_MASK; break;
        case FBRD: s_.fbrd = value & FBRD_MASK; break;
        case LCRH:
            s_.lcrh = value & 0xFFu;
            // The divisor takes effect here, so IBRD and FBRD must be written before LCRH; on
            // their own they change nothing on the line.
            s_.ibrd_loaded = s_.ibrd;
            s_.fbrd_loaded = s_.fbrd;
            s_.lcrh_loaded = s_.lcrh;
            break;
        case CTL:
            s_.ctl = value & (CTL_UARTEN | CTL_SIREN | CTL_SIRLP | CTL_SMART | CTL_EOT | CTL_HSE | CTL_LBE | CTL_TXE |
                              CTL_RXE | CTL_RTS | CTL_RTSEN | CTL_CTSEN);
            start_tx();
            update_line();
            break;
        // A new level raises or clears nothing by itself; it counts from the next change in a
        // FIFO.
        case IFLS: s_.ifls = value & (IFLS_TX_MASK | IFLS_RX_MASK); break;
        case IM:
            s_.im = value & INT_ALL;
            update_line();
            break;
        case ICR:
            // The causes are latched events, so a cleared one stays clear until its event happens
            // again, even if the FIFO is still beyond its level.
            s_.ris &= ~value;
            update_line();
            break;
        case DMACTL: s_.dmactl = value & 7u; break;
        case CC: s_.cc = value & 0xFu; break;
        case FR:
        case RIS:
        case MIS:
        case PP: break;  // read only
        default: no_register(offset, size, true); break;
    }
}

}  // namespace sim
