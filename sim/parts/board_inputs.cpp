// The board's outside inputs, each straight to where it enters the board, and
// running until the board has nothing left to do.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "sim/board.h"
#include "sim/can_bus.h"
#include "sim/modbus_device.h"
#include "sim/uart_line.h"
#include "sim/usb_host.h"

namespace sim {

void Board::usb_send(std::string_view bytes) {
    if (usb_host) usb_host->write(bytes);
}

std::string Board::usb_received() {
    if (usb_host) usb_out_ += usb_host->read();
    std::string s;
    s.swap(usb_out_);
    return s;
}

UartPeer& Board::uart_device(unsigned uart) {
    if (uart >= 8 || !uart_line[uart]) throw std::out_of_range("the board has no UART" + std::to_string(uart));
    UartLine& line = *uart_line[uart];
    if (!line.peer()) {
        // Nothing wired: a device that follows the port's own format.
        uart_devices_[uart] = std::make_unique<UartRecorder>(0);
        line.attach(uart_devices_[uart].get());
    }
    return *line.peer();
}

UartRecorder* Board::uart_recorder(unsigned uart) { return uart < 8 ? uart_devices_[uart].get() : nullptr; }

void Board::uart_send(unsigned uart, std::string_view bytes) { uart_device(uart).send(bytes); }

void Board::can_send(const CanFrame& f, uint32_t bit_rate, bool one_shot) {
    auto it = std::find_if(can_senders_.begin(), can_senders_.end(), [&](const CanQueueNode* n) {
        return n->bit_rate() == bit_rate && n->one_shot() == one_shot;
    });
    if (it == can_senders_.end()) {
        auto node = std::make_unique<CanAckNode>(bit_rate, one_shot);
        can_senders_.push_back(node.get());
        add_can_node(std::move(node));
        it = can_senders_.end() - 1;
    }
    (*it)->send(f);
}

bool Board::inputs_pending() const {
    if (usb_host && usb_host->pending_write() != 0) return true;
    for (const auto& line : uart_line)
        if (line && line->pending() != 0) return true;
    for (const CanQueueNode* n : can_senders_)
        if (n->queued() != 0) return true;
    return false;
}

uint64_t Board::outside_activity() {
    if (usb_host) usb_out_ += usb_host->read();
    uint64_t n = usb_out_.size();
    for (const auto& line : uart_line)
        if (line) n += line->chars_out + line->chars_in;
    if (can_bus) n += can_bus->frames();
    return n;
}

bool Board::run_until_idle(Cycles quiet, Cycles limit) {
    const Cycles end = machine.now() + limit;
    const Cycles step = std::max<Cycles>(1, std::min<Cycles>(ms(2), quiet / 2));
    uint64_t seen = outside_activity();
    Cycles quiet_since = machine.now();
    while (machine.now() < end) {
        const uint64_t skips = machine.skips();
        if (!run_for(std::min(step, end - machine.now()))) return false;
        // The firmware itself is done only once it waits (the clock skipped);
        // a flash erase keeps it busy with no outside link moving. The
        // instruction core runs the image's loop as the chip does: there the
        // links alone tell.
        const bool firmware_waits = instruction_core || machine.skips() != skips;
        const uint64_t now_seen = outside_activity();
        if (now_seen != seen || inputs_pending() || !firmware_waits) {
            seen = now_seen;
            quiet_since = machine.now();
        } else if (machine.now() - quiet_since >= quiet) {
            return true;
        }
    }
    return false;
}

}  // namespace sim
