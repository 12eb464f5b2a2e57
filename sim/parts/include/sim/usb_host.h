// The PC at the board's USB connector: a full-speed root port and a CDC-ACM
// host driver.
//
// It supplies VBUS, sees the device's pull-up, debounces, resets the bus and
// enumerates the way an operating system does, checking every descriptor it
// reads. Then it sets up the serial function (line coding, DTR/RTS) and moves
// bulk data in 1 ms frames: the bulk IN endpoint is polled every frame, queued
// bytes go out in packets of the endpoint's size, as many per frame as the
// bus time allows (about 17 of 64 bytes). A NAKed pipe is tried again
// kNakRetry later, as a host controller comes back to it on its next pass
// over the bulk list; only an IN pipe that has sent nothing yet in the frame
// (an idle device) waits for the next frame instead, which keeps an idle link
// to one poll a frame. Everything runs on the virtual clock; the host talks to
// the controller model through its bus side, never through registers.
//
// Use from the host thread between runs (the firmware is paused then).
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/machine.h"
#include "sim/usb.h"
#include "sim/usb_port.h"

namespace sim {

class UsbHost {
    friend class BoardSnapshot;  // copies the state in and out
public:
    UsbHost(Machine& m, UsbController& device);
    ~UsbHost();
    UsbHost(const UsbHost&) = delete;
    UsbHost& operator=(const UsbHost&) = delete;

    // ---- The cable -------------------------------------------------------------
    void attach();  // plug in: VBUS on; enumeration follows the device's connect
    void detach();  // unplug: VBUS off, everything pending is dropped
    bool attached() const { return port_.powered(); }
    // The wait from a settled pull-up to the bus reset (UsbPort::attach_debounce).
    void set_attach_debounce(Cycles c) { port_.attach_debounce = c; }

    enum class State {
        Detached,     // no cable
        Waiting,      // VBUS on, no pull-up seen
        Debounce,     // pull-up seen, waiting for it to settle
        Resetting,    // driving the bus reset
        Enumerating,  // standard and CDC requests in progress
        Configured,   // enumerated, serial function set up, bulk traffic running
        Failed,       // enumeration failed; the port is disabled until re-plugged
    };
    State state() const;
    bool enumerated() const { return state() == State::Configured; }
    // Why enumeration failed (empty while it has not).
    const std::string& error() const { return error_; }
    // Completed enumerations since construction (re-attach counts again).
    int enumerations() const { return enumerations_; }
    // Pull-up changes seen on the cable since construction, however short (a
    // device that connects and leaves before the next frame still counts).
    int connects() const { return connects_; }
    int disconnects() const { return disconnects_; }
    // Protocol anomalies seen while configured (toggle errors, babble,
    // unexpected STALLs, missing handshakes), oldest first.
    const std::vector<std::string>& problems() const { return problems_; }

    // ---- What enumeration read -----------------------------------------------------
    struct DescriptorRead {
        uint8_t type;
        uint8_t index;
        uint16_t language;
        uint16_t length;            // wLength asked for
        bool stalled;               // the device refused the request
        std::vector<uint8_t> data;  // what the device returned
    };
    // Every GET_DESCRIPTOR of the last enumeration, in order.
    const std::vector<DescriptorRead>& descriptor_reads() const { return reads_; }

    struct Endpoint {
        uint8_t address = 0;  // bit 7 = IN
        uint8_t attributes = 0;
        uint16_t max_packet = 0;
        uint8_t interval = 0;
    };
    struct Interface {
        uint8_t number = 0, alternate = 0, cls = 0, subclass = 0, protocol = 0, string = 0;
        std::vector<Endpoint> endpoints;
    };
    struct Descriptors {
        std::vector<uint8_t> device, configuration;
        uint16_t usb_version = 0, vid = 0, pid = 0, device_version = 0;
        uint8_t device_class = 0, ep0_max_packet = 0;
        uint8_t manufacturer = 0, product = 0, serial = 0;  // string indexes
        uint8_t configuration_value = 0, configuration_string = 0, attributes = 0;
        unsigned max_power_ma = 0;
        bool self_powered = false, remote_wakeup = false;
        std::vector<Interface> interfaces;
        uint16_t language = 0;
        std::map<uint8_t, std::string> strings;  // index -> text (UTF-8); index 0 not included
        // The CDC-ACM function found in the configuration
        uint8_t comm_interface = 0, data_interface = 0;
        uint8_t acm_capabilities = 0;
        Endpoint notify, bulk_in, bulk_out;
    };
    const Descriptors& descriptors() const { return desc_; }

    // ---- Control requests: queued, carried out in order -------------------------------
    struct LineCoding {
        uint32_t rate = 0;
        uint8_t stop = 0;    // 0 = 1 stop bit, 1 = 1.5, 2 = 2
        uint8_t parity = 0;  // 0 none, 1 odd, 2 even, 3 mark, 4 space
        uint8_t bits = 0;
        bool operator==(const LineCoding&) const = default;
    };
    void set_line_coding(uint32_t rate, uint8_t stop, uint8_t parity, uint8_t bits);
    // GET_LINE_CODING; the answer appears in line_coding().
    void get_line_coding();
    std::optional<LineCoding> line_coding() const { return line_coding_; }
    void set_control_line_state(bool dtr, bool rts);
    // SEND_BREAK: 0xFFFF = until cleared, 0 = clear.
    void send_break(uint16_t duration_ms);
    // SET_CONFIGURATION with the configuration enumeration chose, as a driver
    // that re-opens the device does: the device starts its function afresh. The
    // bulk pipes wait for the request and restart at DATA0.
    void set_configuration();
    // True while requests are queued or in progress.
    bool control_busy() const { return ctl_active_ || !ctl_queue_.empty(); }

    enum class Outcome { Ok, Stall, Timeout, Error };
    struct ControlRecord {
        std::array<uint8_t, 8> setup;
        std::vector<uint8_t> data;  // sent (OUT) or received (IN)
        Outcome outcome;
        std::string detail;  // what went wrong, when it did
    };
    // Every control transfer since attach, with its outcome.
    const std::vector<ControlRecord>& control_log() const { return ctl_log_; }

    // ---- Bulk data ----------------------------------------------------------------------
    // Queues one transfer for the bulk OUT endpoint; it goes out once the
    // device is configured.
    void write(std::string_view bytes);
    size_t pending_write() const;
    // The driver halts the bulk IN endpoint (SET_FEATURE(ENDPOINT_HALT)) and
    // keeps polling it: while the halt is in force a STALL is the expected
    // answer and is counted, not a problem. Clearing it (CLEAR_FEATURE)
    // restarts the pipe at DATA0.
    void halt_bulk_in();
    void clear_bulk_in_halt();
    unsigned bulk_in_stalls() const { return in_stalls_; }
    // Zero-length packets on the bulk IN endpoint: what ends a transfer whose
    // data fills its last packet.
    unsigned bulk_in_zero_length() const { return in_zlps_; }
    // Bytes received on the bulk IN endpoint since the last read().
    std::string read();
    // false: the application has stopped reading, so the host no longer polls
    // the bulk IN endpoint (its serial buffer is full); true resumes.
    void set_reading(bool on);
    // Called with every packet's bytes as they arrive (they are also kept for read()).
    std::function<void(std::string_view)> on_receive;
    // Packets received on the notification endpoint.
    const std::vector<std::vector<uint8_t>>& notifications() const { return notifications_; }

    // Full-speed bus timing beyond the port's.
    static constexpr Cycles kResetRecovery = ms(10);
    static constexpr Cycles kSetAddressRecovery = ms(2);
    static constexpr Cycles kControlTimeout = ms(500);
    static constexpr Cycles kNakRetry = us(50);

private:
    using Handshake = UsbController::Handshake;
    struct Transfer : UsbControlTransfer {
        std::function<void(Outcome, std::vector<uint8_t>&)> done;
        bool internal = false;  // part of enumeration: runs before the device is configured
    };
    enum class Pipe { Control, Notify, BulkOut, BulkIn };

    void port_enabled();
    void start_frame();
    void schedule_service(Cycles at);
    void service();
    bool pipe_has_work(Pipe p) const;
    Cycles do_control();
    Cycles do_notify();
    Cycles do_bulk_out();
    Cycles do_bulk_in();
    void finish_control(Outcome o, std::string detail);
    void kick();
    void device_gone();
    void clear_session();

    void request(std::array<uint8_t, 8> setup, std::vector<uint8_t> out,
                 std::function<void(Outcome, std::vector<uint8_t>&)> done, bool internal = false);
    std::array<uint8_t, 8> class_setup(uint8_t type, uint8_t req, uint16_t value, uint16_t length) const;
    void class_request(const std::array<uint8_t, 8>& setup, std::vector<uint8_t> out = {});
    void clear_halt(uint8_t ep, bool& halted, bool& toggle);
    void fail(const std::string& why);
    void problem(const std::string& what);

    // Enumeration: a list of steps, one request each
    enum class Enum {
        DeviceHead,
        SetAddress,
        Device,
        Qualifier,
        ConfigHead,
        Config,
        Languages,
        Strings,
        SetConfiguration,
        SetLineCoding,
        SetControlLineState,
        GetLineCoding,
    };
    void enumerate();
    void step(Enum e);
    void get_descriptor(uint8_t type, uint8_t index, uint16_t lang, uint16_t length,
                        std::function<void(Outcome, std::vector<uint8_t>&)> then);
    // A request of enumeration; any outcome but Ok fails it.
    void enum_request(const std::array<uint8_t, 8>& setup, std::vector<uint8_t> out,
                      std::function<void(std::vector<uint8_t>&)> then);
    // The one form of a failed request: what was asked, of which address, the outcome and its detail.
    std::string request_error(const std::array<uint8_t, 8>& setup, Outcome o) const;
    // Fails enumeration with `error` unless it is empty; true when it is.
    bool checked(const std::string& error);

    Machine& m_;
    UsbController& dev_;
    UsbPort port_;
    // Enumerating, Configured or Failed while the port is enabled or disabled;
    // the port's own phases before.
    State state_ = State::Detached;
    std::string error_;
    int enumerations_ = 0;
    int connects_ = 0, disconnects_ = 0;
    std::vector<std::string> problems_;

    Scheduler::Id service_event_ = 0;
    uint8_t address_ = 0;
    uint8_t next_address_ = 1;
    uint16_t ep0_max_ = 8;
    Cycles ctl_not_before_ = 0;

    std::deque<Transfer> ctl_queue_;
    Transfer ctl_;
    bool ctl_active_ = false;
    std::string last_detail_;
    std::vector<ControlRecord> ctl_log_;

    std::vector<DescriptorRead> reads_;
    Descriptors desc_;
    std::vector<uint8_t> config_head_;  // the configuration descriptor's first 9 bytes
    std::vector<uint8_t> string_queue_;
    std::optional<LineCoding> line_coding_;

    // Bulk and interrupt pipes
    Cycles out_retry_at_ = 0, in_retry_at_ = 0;  // a NAKed or unanswered pipe waits until then
    bool in_data_this_frame_ = false;
    bool reading_ = true;
    bool in_toggle_ = false, out_toggle_ = false, notify_toggle_ = false;
    unsigned notify_countdown_ = 0;
    bool notify_due_ = false;
    bool in_halted_ = false, out_halted_ = false;
    bool in_halt_set_ = false;  // halted on purpose by halt_bulk_in()
    unsigned in_stalls_ = 0, in_zlps_ = 0;
    std::deque<std::string> out_queue_;
    size_t out_offset_ = 0;
    std::string rx_;
    std::vector<std::vector<uint8_t>> notifications_;
    int rr_ = 0;  // round-robin position among the pipes
};

}  // namespace sim
