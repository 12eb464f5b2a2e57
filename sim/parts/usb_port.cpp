#include "sim/usb_port.h"

namespace sim {

UsbPort::UsbPort(Machine& m, UsbController& device) : m_(m), dev_(device) {}

UsbPort::~UsbPort() { m_.sched().cancel(s_.tick); }

void UsbPort::power_on() {
    if (powered()) return;
    s_.phase = Phase::Waiting;
    dev_.set_vbus(true);
    s_.tick = m_.sched().at(m_.now(), [this] { tick(); });
}

void UsbPort::power_off() {
    if (!powered()) return;
    m_.sched().cancel(s_.tick);
    s_.tick = 0;
    s_.phase = Phase::Off;
    dev_.set_vbus(false);
}

void UsbPort::reset() {
    if (!powered()) return;
    s_.phase = Phase::Resetting;
    s_.until = m_.now() + kResetTime;
    dev_.begin_reset();
}

void UsbPort::disable() {
    if (s_.phase == Phase::Enabled || s_.phase == Phase::Resetting) s_.phase = Phase::Disabled;
}

void UsbPort::start_frame() {
    s_.frame_start = m_.now();
    s_.frame_number = static_cast<uint16_t>((s_.frame_number + 1) & 0x7FF);
    dev_.sof(s_.frame_number);
    if (on_frame) on_frame();
}

void UsbPort::gone() {
    s_.phase = Phase::Waiting;
    if (on_gone) on_gone();
}

void UsbPort::tick() {
    s_.tick = m_.sched().after(kFrame, [this] { tick(); });
    const Cycles now = m_.now();
    const bool up = dev_.pullup();
    switch (s_.phase) {
        case Phase::Off: break;
        case Phase::Waiting:
            if (up) {
                s_.phase = Phase::Debounce;
                s_.until = now + kAttachDebounce;
            }
            break;
        case Phase::Debounce:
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
                if (s_.phase == Phase::Enabled) start_frame();
            }
            break;
        case Phase::Enabled:
            if (!up)
                gone();
            else
                start_frame();
            break;
        case Phase::Disabled:
            if (!up) gone();
            break;
    }
}

}  // namespace sim
