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
//
// UsbControlTransfer is a control transfer on endpoint 0 as the host
// controller carries it, one transaction at a time; both hosts queue theirs
// and say what an outcome means to them.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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
    // The wait from a settled pull-up to the bus reset: the standard's 100 ms,
    // shorter for a test bench that boots boards by the thousand.
    Cycles attach_debounce = kAttachDebounce;

private:
    void tick();
    void start_frame();
    void gone();

    Machine& m_;
    UsbController& dev_;
    State s_;
};

// Bus time of a full-speed transaction carrying n data bytes: token, data,
// handshake, CRC, sync and the gaps, at 12 Mbit/s.
constexpr Cycles usb_transaction_time(size_t n) { return periods_of((n + 14) * 8, 12'000'000); }

// Transactions in a row that may go unanswered before a transfer fails.
constexpr int kUsbTransactionRetries = 3;

// A control transfer: SETUP, the data stage in packets of bMaxPacketSize0
// (DATA1 first; a repeat of a packet already taken is dropped), then the
// zero-length status stage the other way.
struct UsbControlTransfer {
    std::array<uint8_t, 8> setup{};
    std::vector<uint8_t> out;  // the data stage of an OUT request (wLength bytes)
    std::vector<uint8_t> in;   // what the device has sent so far
    enum class Stage { Setup, DataIn, DataOut, StatusIn, StatusOut } stage = Stage::Setup;
    size_t offset = 0;  // OUT bytes taken
    bool toggle = false;
    int errors = 0;  // transactions in a row with no handshake
    Cycles deadline = 0;
    uint16_t wlength() const { return static_cast<uint16_t>(setup[6] | setup[7] << 8); }
    bool device_to_host() const { return setup[0] & 0x80; }

    // What one transaction did to the transfer.
    enum class Step {
        Going,        // taken, repeated or unanswered: the transfer goes on
        Nak,          // the device is not ready: the same stage again later
        Done,         // the status stage has ended it
        Stall,        // the device refused it
        NoHandshake,  // kUsbTransactionRetries transactions in a row went unanswered
        Babble,       // more bytes than the packet size or wLength allow, or a status stage with data
    };
    struct Result {
        Step step;
        Cycles bus_time;
        std::string detail;  // what went wrong and in which stage, for the last three
    };
    // One transaction with the device at `address`.
    Result transact(UsbController& dev, uint8_t address, uint16_t ep0_max);
};

}  // namespace sim
