// One full-speed root port, as a host controller drives it: VBUS to the
// device, its pull-up looked at every 1 ms frame, the attach debounce, the bus
// reset, then a start of frame every frame while the port is enabled.
//
// The virtual host and the usbredir server both hang the device on one; what
// they do on the port (enumerate, carry a client's transfers) comes in through
// the hooks: `enabled` when a reset has ended (the device answers at address
// 0 now), `frame` at each frame start after the SOF, `gone` when the pull-up
// has dropped (the port waits for the next attach). Everything runs on the
// virtual clock.
#pragma once
#include <cstdint>
#include <functional>

#include "sim/machine.h"
#include "sim/usb.h"

namespace sim {

class UsbPort {
public:
    UsbPort(Machine& m, UsbController& device);
    ~UsbPort();
    UsbPort(const UsbPort&) = delete;
    UsbPort& operator=(const UsbPort&) = delete;

    enum class Phase {
        Off,        // no VBUS
        Waiting,    // VBUS on, no pull-up seen
        Debounce,   // pull-up seen, waiting for it to settle
        Resetting,  // driving the bus reset
        Enabled,    // frames run
        Disabled,   // no frames until the device leaves (the host gave up on it)
    };
    Phase phase() const { return s_.phase; }
    bool powered() const { return s_.phase != Phase::Off; }
    bool enabled() const { return s_.phase == Phase::Enabled; }

    void power_on();   // VBUS on; the first look at the pull-up follows at once
    void power_off();  // VBUS off, no more frames
    // A bus reset now (the device stays attached); `enabled` follows it.
    void reset();
    void disable();

    std::function<void()> on_enabled, on_frame, on_gone;

    // The frame in progress: its start and number (11 bits).
    Cycles frame_start() const { return s_.frame_start; }
    uint16_t frame_number() const { return s_.frame_number; }
    // Where the frame's time for transactions ends (its last tenth stays free),
    // and when the next frame starts.
    Cycles frame_end() const { return s_.frame_start + kFrame * 9 / 10; }
    Cycles next_frame() const { return s_.frame_start + kFrame; }

    // The port between runs, for a board snapshot (the tick event is bound to
    // this port, which stays where it is).
    struct State {
        Phase phase = Phase::Off;
        Cycles until = 0;  // end of the debounce or the reset
        Scheduler::Id tick = 0;
        Cycles frame_start = 0;
        uint16_t frame_number = 0;
        bool operator==(const State&) const = default;
    };
    const State& state() const { return s_; }
    void set_state(const State& s) { s_ = s; }

    // Full-speed bus timing.
    static constexpr Cycles kFrame = ms(1);
    static constexpr Cycles kAttachDebounce = ms(100);
    static constexpr Cycles kResetTime = ms(10);

private:
    void tick();
    void start_frame();
    void gone();

    Machine& m_;
    UsbController& dev_;
    State s_;
};

}  // namespace sim
