/*
 * Joins one UART of the simulated chip to a peer at the far end of the wire. Frames from the board
 * come in through on_transmit, pass the pin check and go through device_rx_ to the peer's receive.
 * Bytes from the peer wait in tx_queue_ and go out one at a time, paced by tx_event_. Line and
 * peer point at each other, and attach and detach keep the two pointers in step.
 */
#include "sim/uart_line.h"

#include <cmath>
#include <memory>

#include "sim/board_pins.h"
#include "sim/modbus_device.h"

namespace sim {

namespace {

bool routed(Chip& chip, unsigned index, bool rx) {
    const BoardPin* pin = rx ? kUartPins[index].rx : kUartPins[index].tx;
    return pin == nullptr || pin_routed(chip, *pin);  // no pins on this board: taken as wired straight
}

}  // namespace

// UartPeer ------------------------------------------------------------------------

UartPeer::~UartPeer() {
    // Without this the line would keep a pointer to a destroyed peer.
    if (line_) line_->detach(this);
}

void UartPeer::send(uint8_t b) { send(&b, 1); }

void UartPeer::send(const uint8_t* p, std::size_t n) {
    if (line_) line_->send(p, n);
}

// UartRecorder --------------------------------------------------------------------

void UartRecorder::receive(uint8_t data, unsigned errors) {
    // A character received while no line is attached gets time 0.
    chars.push_back({data, errors, line() ? line()->machine().now() : 0});
    if (on_receive) on_receive(data, errors);
}

std::vector<uint8_t> UartRecorder::bytes() const {
    std::vector<uint8_t> v;
    v.reserve(chars.size());
    for (const Char& c : chars) v.push_back(c.data);
    return v;
}

std::string UartRecorder::text() const {
    std::string s;
    for (const Char& c : chars) s.push_back(static_cast<char>(c.data));
    return s;
}

unsigned UartRecorder::errors() const {
    unsigned n = 0;
    for (const Char& c : chars) n += c.errors != 0;
    return n;
}

// UartLine ------------------------------------------------------------------------

UartLine::UartLine(Chip& chip, unsigned index)
    : chip_(chip),
      index_(index),
      device_rx_(
          chip.machine.sched(), [this] { return peer_ ? far_format() : SerialFormat{}; },
          [this](uint8_t d, unsigned e) { to_device(d, e); }) {
    uart().on_transmit = [this](const SerialFrame& f) { from_board(f); };
}

UartLine::~UartLine() {
    detach();
    if (tx_event_) chip_.machine.sched().cancel(tx_event_);
    // The callback captures this, so the UART must not keep it after the line is gone.
    uart().on_transmit = nullptr;
}

void UartLine::attach(UartPeer* peer) {
    if (peer == peer_) return;
    detach();
    if (!peer) return;
    // A peer plugged in elsewhere is unplugged there first, so it is never on two lines.
    if (peer->line_) peer->line_->detach(peer);
    peer_ = peer;
    peer->line_ = this;
}

void UartLine::detach(UartPeer* peer) {
    // A null argument detaches whichever peer is attached; a peer that is not the attached one
    // changes nothing.
    if (!peer_ || (peer && peer != peer_)) return;
    peer_->line_ = nullptr;
    peer_ = nullptr;
    // The character on the wire completes; the rest of the device's queue goes with it.
    tx_queue_.clear();
    device_rx_.reset();
}

SerialFormat UartLine::far_format() const {
    if (!peer_) return {};
    const uint32_t baud = peer_->baud();
    // A baud rate of 0 means that the peer follows the chip's own UART format, or 115200 baud
    // while that format has no valid bit time.
    if (baud != 0) return SerialFormat::at_baud(baud);
    SerialFormat f = uart().format();
    if (f.bit_cycles <= 0) f = SerialFormat::at_baud(115200);
    return f;
}

bool UartLine::rx_pin_routed() const { return routed(chip_, index_, true); }
bool UartLine::tx_pin_routed() const { return routed(chip_, index_, false); }

void UartLine::from_board(const SerialFrame& f) {
    if (!tx_pin_routed()) return;
    ++chars_out;
    device_rx_.frame(f);
}

void UartLine::to_device(uint8_t data, unsigned errors) {
    if (peer_) peer_->receive(data, errors);
}

void UartLine::send(const uint8_t* p, std::size_t n) {
    if (!peer_) return;
    tx_queue_.insert(tx_queue_.end(), p, p + n);
    // While a character is on the wire, its end event picks up the new bytes; starting here as
    // well would overlap two characters.
    if (!tx_event_) start_tx(chip_.machine.now());
}

void UartLine::start_tx(Cycles start) {
    // The chain of events ends here when the queue is empty, and the next send starts it again.
    if (tx_queue_.empty() || !peer_) return;
    const SerialFormat f = far_format();
    const uint8_t b = tx_queue_.front();
    tx_queue_.pop_front();
    Machine& m = chip_.machine;
    const SerialFrame fr = SerialFrame::encode(b, f, static_cast<double>(start));
    // With the pin not routed the byte is lost and not counted, but it still takes its time on the
    // wire.
    if (rx_pin_routed()) {
        ++chars_in;
        uart().receive(fr);
    }
    // Back to back: the next character starts when this one is due to end.
    // Its start changes nothing the chip shows: the receiver samples it later.
    const Cycles end = start + static_cast<Cycles>(std::ceil(fr.count * f.bit_cycles));
    // The end is rounded up to a whole cycle: 10 bits of 86.85 cycles end 869 cycles after the
    // start. Passing it on as the next start keeps the characters contiguous.
    tx_event_ = m.sched().at_unseen(end, [this, end] {
        tx_event_ = 0;
        start_tx(end);
    });
}

}  // namespace sim
