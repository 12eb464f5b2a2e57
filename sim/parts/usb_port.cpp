/*
 * Simulates the port of a USB host and, apart from it, the stages of a control transfer. While
 * power is on, a tick per frame samples the device's pull-up and moves the port from Waiting
 * through Debounce and Resetting to Enabled, where a tick starts a frame with its SOF. The owner
 * follows through on_enabled, on_frame and on_gone. A control transfer's owner calls transact()
 * once per transaction until the result is neither Going nor Nak; the transfer object keeps stage,
 * toggle and progress between calls.
 */
#include "sim/usb_port.h"

#include <algorithm>
#include <cstdio>

namespace sim {

UsbPort::UsbPort(Machine& m, UsbController& device) : m_(m), dev_(device) {}

UsbPort::~UsbPort() { m_.sched().cancel(s_.tick); }

void UsbPort::power_on() {
    if (powered()) return;
    s_.phase = Phase::Waiting;
    dev_.set_vbus(true);
    // The first tick is an event at the present time, so no callback runs from inside this call.
    s_.tick = m_.sched().at(m_.now(), [this] { tick(); });
}

// Does not raise on_gone: an owner that takes the cable out clears its own session.
void UsbPort::power_off() {
    if (!powered()) return;
    m_.sched().cancel(s_.tick);
    s_.tick = 0;
    s_.phase = Phase::Off;
    dev_.set_vbus(false);
}

// Starts a bus reset, which tick() ends after kResetTime. tick() calls it after the debounce, and
// an owner may call it later to reset a running device.
void UsbPort::reset() {
    if (!powered()) return;
    s_.phase = Phase::Resetting;
    s_.until = m_.now() + kResetTime;
    dev_.begin_reset();
}

// Stops the frames but leaves power and tick on, so a dropped pull-up is still noticed and leads
// back to Waiting.
void UsbPort::disable() {
    if (s_.phase == Phase::Enabled || s_.phase == Phase::Resetting) s_.phase = Phase::Disabled;
}

void UsbPort::start_frame() {
    s_.frame_start = m_.now();
    // Frame numbers have 11 bits, so 2047 is followed by 0.
    s_.frame_number = static_cast<uint16_t>((s_.frame_number + 1) & 0x7FF);
    dev_.sof(s_.frame_number);
    if (on_frame) on_frame();
}

void UsbPort::gone() {
    s_.phase = Phase::Waiting;
    if (on_gone) on_gone();
}

void UsbPort::tick() {
    // Scheduled before the callbacks run, so that a power_off() made from one of them cancels this
    // next tick too.
    s_.tick = m_.sched().after(kFrame, [this] { tick(); });
    const Cycles now = m_.now();
    const bool up = dev_.pullup();
    switch (s_.phase) {
        case Phase::Off: break;
        case Phase::Waiting:
            if (up) {
                s_.phase = Phase::Debounce;
                s_.until = now + attach_debounce;
            }
            break;
        case Phase::Debounce:
            // The pull-up must stay on for the whole debounce time; a drop starts the wait from
            // the beginning.
            if (!up) {
                s_.phase = Phase::Waiting;
            } else if (now >= s_.until) {
                reset();
            }
            break;
        case Phase::Resetting:
            if (!up) {
                gone();
            } else if (now >= s_.until) {
                dev_.end_reset();
                s_.phase = Phase::Enabled;
                if (on_enabled) on_enabled();
                // on_enabled may have disabled or reset the port, so the phase is read again
                // before the first frame starts.
                if (s_.phase == Phase::Enabled) start_frame();
            }
            break;
        case Phase::Enabled:
            if (!up) gone();
            else start_frame();
            break;
        case Phase::Disabled:
            if (!up) gone();
            break;
    }
}

// Runs one transaction of the current stage. SETUP comes first, then data in the direction of the
// request if wLength is not 0, then an empty status packet the other way.
UsbControlTransfer::Result UsbControlTransfer::transact(UsbController& dev, uint8_t address, uint16_t ep0_max) {
    using H = UsbController::Handshake;
    auto fmt = [](const char* f, unsigned a, unsigned b) {
        char text[80];
        std::snprintf(text, sizeof text, f, a, b);
        return std::string(text);
    };
    const char* const stage_name = stage == Stage::Setup                               ? "SETUP"
                                   : stage == Stage::DataIn || stage == Stage::DataOut ? "data"
                                                                                       : "status";
    // A stage the device did not take: a STALL ends the transfer (a SETUP is
    // never refused, so there it counts as no handshake), a NAK asks for the
    // stage again, no handshake counts an error.
    auto not_taken = [&](H h, Cycles t) -> Result {
        if (h == H::Stall && stage != Stage::Setup)
            return {Step::Stall, t, std::string("STALL in the ") + stage_name + " stage"};
        if (h == H::Nak && stage != Stage::Setup) return {Step::Nak, t, {}};
        // errors counts failures in a row, because a SETUP or data packet that is taken sets it
        // back to 0.
        if (++errors >= kUsbTransactionRetries)
            return {Step::NoHandshake, t, std::string("no handshake in the ") + stage_name + " stage"};
        return {Step::Going, t, {}};
    };
    std::vector<uint8_t> d;
    bool d1 = false;
    switch (stage) {
        case Stage::Setup: {
            uint8_t pkt[8];
            std::copy(setup.begin(), setup.end(), pkt);
            const H h = dev.setup(address, pkt);
            if (h != H::Ack) return not_taken(h, usb_transaction_time(8));
            errors = 0;
            // The first data packet after a SETUP is DATA1.
            toggle = true;
            stage = wlength() == 0 ? Stage::StatusIn : device_to_host() ? Stage::DataIn : Stage::DataOut;
            // Padded with zeros or cut to wLength, so the data stage sends just what the SETUP
            // announced.
            if (!device_to_host()) out.resize(wlength());
            return {Step::Going, usb_transaction_time(8), {}};
        }
        case Stage::DataIn: {
            const H h = dev.in(address, 0, d, d1);
            const Cycles t = usb_transaction_time(d.size());
            if (h != H::Ack) return not_taken(h, t);
            errors = 0;
            if (d1 != toggle) return {Step::Going, t, {}};  // a repeat: the data was taken already
            toggle = !toggle;
            if (d.size() > ep0_max)
                return {Step::Babble, t,
                        fmt("a %u-byte packet exceeds bMaxPacketSize0 = %u", static_cast<unsigned>(d.size()), ep0_max)};
            if (in.size() + d.size() > wlength())
                return {Step::Babble, t,
                        fmt("the device sent %u bytes for a wLength of %u", static_cast<unsigned>(in.size() + d.size()),
                            wlength())};
            in.insert(in.end(), d.begin(), d.end());
            // A short packet or the full wLength ends the data: 18 bytes at a size of 8 come as 8,
            // 8 and 2. A device that stops early after a full packet has to send an empty one.
            if (d.size() < ep0_max || in.size() == wlength()) stage = Stage::StatusOut;
            return {Step::Going, t, {}};
        }
        case Stage::DataOut: {
            const size_t n = std::min<size_t>(ep0_max, out.size() - offset);
            const H h = dev.out(address, 0, out.data() + offset, n, toggle);
            const Cycles t = usb_transaction_time(n);
            if (h != H::Ack) return not_taken(h, t);
            errors = 0;
            toggle = !toggle;
            offset += n;
            if (offset >= out.size()) stage = Stage::StatusIn;
            return {Step::Going, t, {}};
        }
        case Stage::StatusIn: {
            const H h = dev.in(address, 0, d, d1);
            const Cycles t = usb_transaction_time(d.size());
            if (h != H::Ack) return not_taken(h, t);
            if (!d.empty())
                return {Step::Babble, t, fmt("the status stage carried %u bytes", static_cast<unsigned>(d.size()), 0)};
            return {Step::Done, t, {}};
        }
        case Stage::StatusOut: {
            // The status packet is empty and is DATA1 whatever the data stage's last toggle was.
            const H h = dev.out(address, 0, nullptr, 0, true);
            const Cycles t = usb_transaction_time(0);
            if (h != H::Ack) return not_taken(h, t);
            return {Step::Done, t, {}};
        }
    }
    return {Step::Going, usb_transaction_time(0), {}};
}

}  // namespace sim
