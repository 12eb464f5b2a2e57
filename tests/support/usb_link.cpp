/*
 * Attaches the simulated USB host to a board and steps virtual time until enumeration succeeds,
 * fails or runs out of budget. write() and transfer() do not advance the clock, so the caller runs
 * the board between them. The link keeps a reference, so the board must outlive it.
 */
#include "usb_link.h"

#include "sim/usb.h"
#include "sim/usb_host.h"

namespace test {

UsbLink::UsbLink(sim::Board& board) : board_(board) {}

sim::UsbHost& UsbLink::host() { return *board_.usb_host; }

bool UsbLink::wait_enumerated(sim::Cycles budget) {
    sim::UsbHost& h = host();
    if (!h.attached()) h.attach();
    const sim::Cycles end = board_.machine.now() + budget;
    while (!h.enumerated() && h.error().empty() && !board_.stopped() && board_.machine.now() < end)
        board_.run_for(sim::ms(1));
    return h.enumerated();
}

// Empty when the host has enumerated the board, even if the core stopped later.
std::string UsbLink::why_not() const {
    const sim::UsbHost& h = *board_.usb_host;
    if (h.enumerated()) return {};
    if (board_.stopped()) return "the virtual core stopped: " + board_.stop_reason();
    if (!h.error().empty()) return "enumeration failed: " + h.error();
    const std::string blocker = board_.chip.usb->connect_blocker();
    if (!blocker.empty()) return "the device does not connect: " + blocker;
    return "enumeration did not finish in time";
}

void UsbLink::write(std::string_view bytes) { host().write(bytes); }

std::string UsbLink::transfer() { return host().read(); }

}  // namespace test
