/*
 * Plays the host end of a USB link in the simulator: it enumerates a CDC-ACM serial device and
 * then exchanges control, bulk and notification packets with it. UsbPort drives cable, reset and
 * frames and reports through callbacks; start_frame() and kick() schedule a service event, and
 * service() runs one transaction per event, giving the four pipes turns. Control requests wait in
 * ctl_queue_ and end in a done callback, which is also how enumeration moves from step to step.
 * Calls from the application just queue work, and no transaction starts outside an enabled frame.
 * clear_session() resets what belongs to one bus session.
 */
#include "sim/usb_host.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "hw/regs_gpio.h"
#include "hw/regs_sysctl.h"
#include "sim/gpio.h"
#include "sim/usb_descriptors.h"
#include "sim/sysctl.h"

namespace sim {

namespace {

// Standard requests and descriptor types
constexpr uint8_t kGetDescriptor = 6, kSetAddress = 5, kSetConfiguration = 9, kClearFeature = 1, kSetFeature = 3;
constexpr uint8_t kDevice = 1, kConfiguration = 2, kString = 3, kDeviceQualifier = 6;
// CDC class requests
constexpr uint8_t kSetLineCoding = 0x20, kGetLineCoding = 0x21, kSetControlLineState = 0x22, kSendBreak = 0x23;

// The mask leaves two hex digits, so 0x1A5 prints as 0xA5 and the text with its terminator fits in
// b.
std::string hex2(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%02X", v & 0xFF);
    return b;
}

using usb_desc::fmt;
using usb_desc::le16;

// Turns a SETUP packet into text for messages. Bits 5 and 6 of s[0] give the request type, 0 for
// standard and 0x20 for class, and 16-bit fields come low byte first. So 80 06 00 01 00 00 12 00
// prints as GET_DESCRIPTOR(device 0, wLength 18).
std::string describe(const std::array<uint8_t, 8>& s) {
    const unsigned value = s[2] | s[3] << 8, index = s[4] | s[5] << 8, length = s[6] | s[7] << 8;
    if ((s[0] & 0x60) == 0 && s[1] == kGetDescriptor) {
        static const char* names[] = {"?",         "device",   "configuration",   "string",
                                      "interface", "endpoint", "device qualifier"};
        const unsigned type = s[3];
        // The bound matches the seven entries of names; a type of 7 or more is printed in hex
        // instead.
        return std::string("GET_DESCRIPTOR(") + (type < 7 ? std::string(names[type]) : "type " + hex2(type)) +
               fmt(" %u, wLength %u)", s[2], length);
    }
    if ((s[0] & 0x60) == 0 && s[1] == kSetAddress) return fmt("SET_ADDRESS(%u)", value);
    if ((s[0] & 0x60) == 0 && s[1] == kSetConfiguration) return fmt("SET_CONFIGURATION(%u)", value);
    if ((s[0] & 0x60) == 0 && s[1] == kClearFeature) return fmt("CLEAR_FEATURE(%u, endpoint 0x%02X)", value, index);
    if ((s[0] & 0x60) == 0x20) {
        switch (s[1]) {
            case kSetLineCoding: return "SET_LINE_CODING";
            case kGetLineCoding: return "GET_LINE_CODING";
            case kSetControlLineState: return fmt("SET_CONTROL_LINE_STATE(0x%X)", value);
            case kSendBreak: return fmt("SEND_BREAK(%u)", value);
        }
    }
    // Class codes not listed above and other standard requests end here, for example 02 03 as
    // "request 0x02/0x03".
    return fmt("request 0x%02X/0x%02X", s[0], s[1]);
}

const char* describe(UsbHost::Outcome o) {
    switch (o) {
        case UsbHost::Outcome::Ok: return "done";
        case UsbHost::Outcome::Stall: return "refused with STALL";
        case UsbHost::Outcome::Timeout: return "not answered";
        case UsbHost::Outcome::Error: return "a protocol error";
    }
    return "?";
}

}  // namespace

UsbHost::UsbHost(Machine& m, UsbController& device) : m_(m), dev_(device), port_(m, device) {
    // The callbacks capture this, so the object must stay where it is while they are set. Pull-up
    // edges count just while the cable is in.
    dev_.on_pullup = [this](bool up) {
        if (attached()) ++(up ? connects_ : disconnects_);
    };
    port_.on_enabled = [this] { port_enabled(); };
    port_.on_frame = [this] { start_frame(); };
    port_.on_gone = [this] { device_gone(); };
}

UsbHost::~UsbHost() {
    // The device and the scheduler are held by reference and may outlive this object, so the hook
    // and the pending event, which both capture this, are removed.
    dev_.on_pullup = nullptr;
    m_.sched().cancel(service_event_);
}

UsbHost::State UsbHost::state() const {
    // The port's phase outranks state_ until the bus is up. After that state_ tells Enumerating,
    // Configured and Failed apart; Disabled is included because fail() disables the port and
    // Failed must still be reported.
    switch (port_.phase()) {
        case UsbPort::Phase::Off: return State::Detached;
        case UsbPort::Phase::Waiting: return State::Waiting;
        case UsbPort::Phase::Debounce: return State::Debounce;
        case UsbPort::Phase::Resetting: return State::Resetting;
        case UsbPort::Phase::Enabled:
        case UsbPort::Phase::Disabled: break;
    }
    return state_;
}

// ---- Cable and port --------------------------------------------------------------

void UsbHost::attach() {
    // A second call while attached must not wipe the error and logs of the running session.
    if (attached()) return;
    state_ = State::Waiting;
    error_.clear();
    problems_.clear();
    ctl_log_.clear();
    port_.power_on();
}

void UsbHost::detach() {
    if (!attached()) return;
    // power_off() does not raise on_gone, so the session and the output queue are cleared here.
    clear_session();
    out_queue_.clear();
    out_offset_ = 0;
    state_ = State::Detached;
    port_.power_off();
}

// Forgets what holds for one bus session. Queued control transfers are dropped without calling
// their done callbacks. out_queue_ is left alone, so text written before or during enumeration
// still goes out once the device is configured; detach() and device_gone() empty it themselves.
void UsbHost::clear_session() {
    m_.sched().cancel(service_event_);
    service_event_ = 0;
    address_ = 0;
    // Eight bytes is the smallest bMaxPacketSize0 that USB allows, so it serves until the device
    // descriptor gives the real size.
    ep0_max_ = 8;
    ctl_queue_.clear();
    ctl_active_ = false;
    out_retry_at_ = in_retry_at_ = 0;
    in_toggle_ = out_toggle_ = notify_toggle_ = false;
    in_halted_ = out_halted_ = in_halt_set_ = false;
    notify_due_ = false;
    notify_countdown_ = 0;
}

void UsbHost::device_gone() {
    clear_session();
    out_queue_.clear();  // the serial port is gone with the device
    out_offset_ = 0;
    state_ = State::Waiting;
}

// The bus reset has ended: the device answers at address 0.
void UsbHost::port_enabled() {
    // A reset device is back at address 0 with its toggles at DATA0, so the old session must be
    // cleared before the first request is queued.
    clear_session();
    state_ = State::Enumerating;
    // pipe_has_work() holds control transfers back until this time, so enumerate() can queue its
    // first request now and the device still gets its recovery time.
    ctl_not_before_ = m_.now() + kResetRecovery;
    enumerate();
}

// After the port's SOF.
void UsbHost::start_frame() {
    // Zero lies in the past, so a bulk pipe that was NAKed in the last frame is due again.
    out_retry_at_ = in_retry_at_ = 0;
    in_data_this_frame_ = false;
    if (state_ == State::Configured && desc_.notify.address) {
        // Counts frames between polls. With an interval of 16 the pipe is due now and the counter
        // is set to 15; after 15 more frames it is 0, and the 16th makes the pipe due again. An
        // interval of 0 is treated as 1, a poll in each frame.
        if (notify_countdown_ == 0) {
            notify_due_ = true;
            notify_countdown_ = std::max<unsigned>(desc_.notify.interval, 1) - 1;
        } else {
            --notify_countdown_;
        }
    }
    // The time of an empty transaction is left free at the start of the frame for the SOF.
    schedule_service(port_.frame_start() + usb_transaction_time(0));
}

// At most one service event is pending, and service_event_ == 0 means none. A second call is
// ignored and the pending event keeps its time. The handler clears the id before service(), which
// could not schedule its successor otherwise.
void UsbHost::schedule_service(Cycles at) {
    if (service_event_) return;
    service_event_ = m_.sched().at(at, [this] {
        service_event_ = 0;
        service();
    });
}

// Starts work that arrives in the middle of a frame. At other times nothing is needed, as
// start_frame() schedules service itself.
void UsbHost::kick() {
    if (port_.enabled() && m_.now() < port_.frame_end()) schedule_service(m_.now());
}

// Decides whether a pipe may run now. A control transfer already started goes on in whatever
// state; a new one needs Configured unless it is internal, so enumeration proceeds while
// application requests wait. The other pipes need Configured, and a bulk pipe also waits out its
// retry time and its halt.
bool UsbHost::pipe_has_work(Pipe p) const {
    const bool configured = state_ == State::Configured;
    switch (p) {
        case Pipe::Control:
            if (m_.now() < ctl_not_before_) return false;
            if (ctl_active_) return true;
            return std::any_of(ctl_queue_.begin(), ctl_queue_.end(),
                               [&](const Transfer& t) { return configured || t.internal; });
        case Pipe::Notify: return configured && notify_due_;
        case Pipe::BulkOut: return configured && m_.now() >= out_retry_at_ && !out_halted_ && !out_queue_.empty();
        case Pipe::BulkIn: return configured && reading_ && m_.now() >= in_retry_at_ && !in_halted_;
    }
    return false;
}

// A pass that moves no data and only meets NAKs the device has given before
// changes nothing the firmware sees: a waiting firmware sleeps through it.
void UsbHost::service() {
    if (!port_.enabled()) return m_.sched().running_unseen();
    const Cycles now = m_.now();
    if (now >= port_.frame_end()) return m_.sched().running_unseen();  // the end of the frame stays free
    for (int i = 0; i < 4; ++i) {
        // The search starts at rr_ and wraps, so the pipe after the last one served gets the first
        // chance. With rr_ = 3 the order is 3, 0, 1, 2, and serving 0 sets rr_ to 1.
        const Pipe p = static_cast<Pipe>((rr_ + i) % 4);
        if (!pipe_has_work(p)) continue;
        rr_ = (static_cast<int>(p) + 1) % 4;
        Cycles cost = 0;
        switch (p) {
            case Pipe::Control: cost = do_control(); break;
            case Pipe::Notify: cost = do_notify(); break;
            case Pipe::BulkOut: cost = do_bulk_out(); break;
            case Pipe::BulkIn: cost = do_bulk_in(); break;
        }
        if (p != Pipe::Control && dev_.nak_unseen()) m_.sched().running_unseen();
        // The next pass comes at least one cycle later, so time moves on between transactions. A
        // failed enumeration step may have disabled the port inside do_control(), and then no
        // event follows.
        if (port_.enabled()) schedule_service(now + std::max<Cycles>(cost, 1));
        return;
    }
    m_.sched().running_unseen();
    // Nothing to do now: come back for the first NAKed pipe that is due again in this frame.
    if (state_ != State::Configured) return;
    Cycles next = port_.frame_end();
    if (!in_halted_) next = std::min(next, in_retry_at_);
    if (!out_halted_ && !out_queue_.empty()) next = std::min(next, out_retry_at_);
    // A retry at or after the frame's end needs no event, because start_frame() schedules service
    // in the next frame.
    if (next > now && next < port_.frame_end()) schedule_service(next);
}

// ---- Control transfers ---------------------------------------------------------------

void UsbHost::request(std::array<uint8_t, 8> setup, std::vector<uint8_t> out,
                      std::function<void(Outcome, std::vector<uint8_t>&)> done, bool internal) {
    // Requests run one at a time in queue order, except that internal ones pass application
    // requests that are waiting for Configured. done receives the outcome and the bytes read.
    Transfer t;
    t.setup = setup;
    t.out = std::move(out);
    t.done = std::move(done);
    t.internal = internal;
    ctl_queue_.push_back(std::move(t));
    kick();
}

// Ends the active transfer. It is moved out of ctl_ and ctl_active_ is cleared before done runs,
// because done may queue the next request or call fail(), which clears the session. last_detail_
// is set before that too, as request_error() reads it from inside done.
void UsbHost::finish_control(Outcome o, std::string detail) {
    Transfer t = std::move(ctl_);
    ctl_active_ = false;
    ctl_log_.push_back({t.setup, t.device_to_host() ? t.in : t.out, o, detail});
    last_detail_ = std::move(detail);
    if (t.done) t.done(o, t.in);
}

Cycles UsbHost::do_control() {
    const Cycles now = m_.now();
    if (!ctl_active_) {
        const bool configured = state_ == State::Configured;
        // Uses the same test as pipe_has_work(); application requests that stand before an
        // internal one keep their place in the queue.
        auto it = std::find_if(ctl_queue_.begin(), ctl_queue_.end(),
                               [&](const Transfer& t) { return configured || t.internal; });
        if (it == ctl_queue_.end()) return usb_transaction_time(0);
        ctl_ = std::move(*it);
        ctl_queue_.erase(it);
        ctl_active_ = true;
        ctl_.stage = Transfer::Stage::Setup;
        ctl_.deadline = now + kControlTimeout;
    }
    // The deadline is set when the transfer first runs and covers all its stages, so a device that
    // NAKs without end cannot hold the pipe.
    if (now > ctl_.deadline) {
        finish_control(Outcome::Timeout, "NAKed for 500 ms");
        return usb_transaction_time(0);
    }
    // transact() does one transaction and keeps its progress in ctl_. After Going or Nak the
    // transfer stays active and a later pass continues it; unlike on the bulk pipes, a NAK sets no
    // retry time.
    UsbControlTransfer::Result r = ctl_.transact(dev_, address_, ep0_max_);
    using Step = UsbControlTransfer::Step;
    switch (r.step) {
        case Step::Going:
        case Step::Nak: break;
        case Step::Done: finish_control(Outcome::Ok, {}); break;
        case Step::Stall: finish_control(Outcome::Stall, std::move(r.detail)); break;
        case Step::NoHandshake: finish_control(Outcome::Timeout, std::move(r.detail)); break;
        case Step::Babble: finish_control(Outcome::Error, std::move(r.detail)); break;
    }
    return r.bus_time;
}

// Stops the session. With the port disabled no frames or transactions follow until the pull-up
// drops or the cable is taken out, and state() reports Failed meanwhile.
void UsbHost::fail(const std::string& why) {
    error_ = why;
    state_ = State::Failed;
    clear_session();
    port_.disable();
}

void UsbHost::problem(const std::string& what) { problems_.push_back(what); }

std::string UsbHost::request_error(const std::array<uint8_t, 8>& setup, Outcome o) const {
    return describe(setup) + fmt(" at address %u: ", address_) + describe(o) +
           (last_detail_.empty() ? "" : " (" + last_detail_ + ")");
}

// Takes the text of a descriptor check, where empty means correct. On false the session has
// already failed, so the caller must return without starting another step.
bool UsbHost::checked(const std::string& error) {
    if (!error.empty()) fail(error);
    return error.empty();
}

// ---- Enumeration ---------------------------------------------------------------------------

void UsbHost::get_descriptor(uint8_t type, uint8_t index, uint16_t lang, uint16_t length,
                             std::function<void(Outcome, std::vector<uint8_t>&)> then) {
    // 0x80 is a standard device-to-host request to the device. wValue has the type in its high
    // byte, so the index comes first here, and the 16-bit fields go low byte first: a length of
    // 255 becomes FF 00.
    const std::array<uint8_t, 8> s{0x80,
                                   kGetDescriptor,
                                   index,
                                   type,
                                   static_cast<uint8_t>(lang),
                                   static_cast<uint8_t>(lang >> 8),
                                   static_cast<uint8_t>(length),
                                   static_cast<uint8_t>(length >> 8)};
    request(
        s, {},
        [this, type, index, lang, length, s, then = std::move(then)](Outcome o, std::vector<uint8_t>& d) {
            // Recorded before the outcome is judged, so reads_ holds failed and refused reads as
            // well.
            reads_.push_back({type, index, lang, length, o == Outcome::Stall, d});
            // A STALL is let through for the device qualifier alone, so just that step has to look
            // at the outcome it is given.
            if (o != Outcome::Ok && !(o == Outcome::Stall && type == kDeviceQualifier)) {
                fail(request_error(s, o));
                return;
            }
            then(o, d);
        },
        true);
}

namespace {
// Builds the 7 bytes of a CDC line coding, with the rate first and low byte first. 9600 is 0x2580,
// so 9600 8N1 becomes 80 25 00 00 00 00 08.
std::vector<uint8_t> line_coding_bytes(uint32_t rate, uint8_t stop, uint8_t parity, uint8_t bits) {
    return {static_cast<uint8_t>(rate),
            static_cast<uint8_t>(rate >> 8),
            static_cast<uint8_t>(rate >> 16),
            static_cast<uint8_t>(rate >> 24),
            stop,
            parity,
            bits};
}
}  // namespace

// Builds a class request to the communications interface, whose number goes into wIndex. It is
// taken from desc_, so enumeration must have read the configuration by then.
std::array<uint8_t, 8> UsbHost::class_setup(uint8_t type, uint8_t req, uint16_t value, uint16_t length) const {
    return {type,
            req,
            static_cast<uint8_t>(value),
            static_cast<uint8_t>(value >> 8),
            desc_.comm_interface,
            0,
            static_cast<uint8_t>(length),
            static_cast<uint8_t>(length >> 8)};
}

void UsbHost::enumerate() {
    reads_.clear();
    desc_ = {};
    line_coding_.reset();
    error_.clear();
    config_head_.clear();
    string_queue_.clear();
    step(Enum::DeviceHead);
}

// For steps that accept no outcome but Ok: after a failure the session ends and then is not
// called. The request is internal, so it runs before the device is configured.
void UsbHost::enum_request(const std::array<uint8_t, 8>& setup, std::vector<uint8_t> out,
                           std::function<void(std::vector<uint8_t>&)> then) {
    request(
        setup, std::move(out),
        [this, setup, then = std::move(then)](Outcome o, std::vector<uint8_t>& d) {
            if (o != Outcome::Ok) return fail(request_error(setup, o));
            then(d);
        },
        true);
}

// Enumeration, one request a step in the order an operating system takes them;
// each step checks the answer and goes on to the next, or fails.
void UsbHost::step(Enum e) {
    using namespace usb_desc;
    switch (e) {
        case Enum::DeviceHead:  // the first 8 bytes, for bMaxPacketSize0
            // Eight bytes fit in one packet whatever size endpoint 0 has, so this read works with
            // the initial ep0_max_. d[7] then sets the size for the requests that follow.
            return get_descriptor(kDevice, 0, 0, 8, [this](Outcome, std::vector<uint8_t>& d) {
                if (!checked(check_device(d, false, desc_))) return;
                ep0_max_ = d[7];
                step(Enum::SetAddress);
            });
        case Enum::SetAddress: {
            const uint8_t a = next_address_;
            // Addresses run from 1 to 127 and wrap: 126 gives 127 and 127 gives 1. Zero is left
            // out, being the address of a device just reset.
            next_address_ = static_cast<uint8_t>(next_address_ % 127 + 1);
            return enum_request({0x00, kSetAddress, a, 0, 0, 0, 0, 0}, {}, [this, a](std::vector<uint8_t>&) {
                // The device answers at its old address until the status stage is over, so
                // address_ changes once the request is done. The next request waits for the
                // recovery time.
                address_ = a;
                ctl_not_before_ = m_.now() + kSetAddressRecovery;
                step(Enum::Device);
            });
        }
        case Enum::Device:
            return get_descriptor(kDevice, 0, 0, 18, [this](Outcome, std::vector<uint8_t>& d) {
                // A device that reports a version below 2.0 is not asked for a qualifier and goes
                // straight to its configuration.
                if (checked(check_device(d, true, desc_)))
                    step(desc_.usb_version >= 0x0200 ? Enum::Qualifier : Enum::ConfigHead);
            });
        case Enum::Qualifier:  // a full-speed-only device refuses it
            return get_descriptor(kDeviceQualifier, 0, 0, 10, [this](Outcome o, std::vector<uint8_t>& q) {
                // A refusal arrives with o != Ok and is a valid answer; data that does come must
                // pass the check.
                if (o != Outcome::Ok || checked(check_qualifier(q))) step(Enum::ConfigHead);
            });
        case Enum::ConfigHead:
            return get_descriptor(kConfiguration, 0, 0, 9, [this](Outcome, std::vector<uint8_t>& h) {
                if (!checked(check_configuration_header(h))) return;
                // Kept for the next step, which takes the total length from it and hands it to
                // check_configuration().
                config_head_ = h;
                step(Enum::Config);
            });
        case Enum::Config: {
            const uint16_t total = le16(config_head_, 2);
            return get_descriptor(kConfiguration, 0, 0, total, [this, total](Outcome, std::vector<uint8_t>& c) {
                // A control read may end early with a short packet and still be Ok, so the size
                // has to be compared here.
                if (c.size() != total)
                    return fail(fmt("configuration descriptor: %u bytes for wTotalLength %u",
                                    static_cast<unsigned>(c.size()), total));
                if (checked(check_configuration(c, config_head_, desc_))) step(Enum::Languages);
            });
        }
        case Enum::Languages:
            // String index 0 is the list of languages. A descriptor's length is one byte, so
            // asking for 255 covers the longest one, and a shorter one ends the read with a short
            // packet.
            return get_descriptor(kString, 0, 0, 255, [this](Outcome, std::vector<uint8_t>& d) {
                if (checked(check_languages(d, desc_, string_queue_))) step(Enum::Strings);
            });
        case Enum::Strings: {
            // This step returns to itself and takes one index from the queue each time, until the
            // queue is empty and enumeration moves on.
            if (string_queue_.empty()) return step(Enum::SetConfiguration);
            const uint8_t index = string_queue_.front();
            string_queue_.erase(string_queue_.begin());
            return get_descriptor(kString, index, desc_.language, 255, [this, index](Outcome, std::vector<uint8_t>& d) {
                if (checked(check_string(index, d, desc_))) step(Enum::Strings);
            });
        }
        case Enum::SetConfiguration:
            return enum_request({0x00, kSetConfiguration, desc_.configuration_value, 0, 0, 0, 0, 0}, {},
                                [this](std::vector<uint8_t>&) {
                                    // Setting a configuration puts the device's endpoints back to
                                    // DATA0, so the host's toggles must follow or the first
                                    // packets would be taken for repeats.
                                    in_toggle_ = out_toggle_ = notify_toggle_ = false;
                                    step(Enum::SetLineCoding);
                                });
        // As a CDC-ACM driver opens the port: 9600 8N1, DTR and RTS on, read back.
        case Enum::SetLineCoding:
            return enum_request(class_setup(0x21, kSetLineCoding, 0, 7), line_coding_bytes(9600, 0, 0, 8),
                                [this](std::vector<uint8_t>&) { step(Enum::SetControlLineState); });
        case Enum::SetControlLineState:
            return enum_request(class_setup(0x21, kSetControlLineState, 0x3, 0), {},
                                [this](std::vector<uint8_t>&) { step(Enum::GetLineCoding); });
        case Enum::GetLineCoding:
            return enum_request(class_setup(0xA1, kGetLineCoding, 0, 7), {}, [this](std::vector<uint8_t>& d) {
                if (d.size() != 7)
                    return fail(fmt("GET_LINE_CODING returned %u bytes, not 7", static_cast<unsigned>(d.size())));
                // d[3] is widened before the shift, because 0x80 or more shifted left by 24 does
                // not fit in an int.
                line_coding_ = LineCoding{static_cast<uint32_t>(d[0] | d[1] << 8 | d[2] << 16 | uint32_t(d[3]) << 24),
                                          d[4], d[5], d[6]};
                // Configured opens the bulk and notification pipes and releases waiting
                // application requests; kick() starts them in this frame if there is time left.
                state_ = State::Configured;
                ++enumerations_;
                kick();
            });
    }
}

// ---- Requests for the serial function ------------------------------------------------------

// One the application asks for: a failure is a problem to report, the session goes on.
void UsbHost::class_request(const std::array<uint8_t, 8>& setup, std::vector<uint8_t> out) {
    request(setup, std::move(out), [this, setup](Outcome o, std::vector<uint8_t>&) {
        if (o != Outcome::Ok) problem(request_error(setup, o));
    });
}

void UsbHost::set_line_coding(uint32_t rate, uint8_t stop, uint8_t parity, uint8_t bits) {
    class_request(class_setup(0x21, kSetLineCoding, 0, 7), line_coding_bytes(rate, stop, parity, bits));
}

void UsbHost::set_configuration() {
    if (state_ != State::Configured) return;
    state_ = State::Enumerating;  // no bulk traffic until the request is done
    const std::array<uint8_t, 8> s{0x00, kSetConfiguration, desc_.configuration_value, 0, 0, 0, 0, 0};
    // Marked internal because state_ is now Enumerating: an application request would wait for
    // Configured, which this request's own callback restores.
    request(
        s, {},
        [this, s](Outcome o, std::vector<uint8_t>&) {
            if (o != Outcome::Ok) problem(request_error(s, o));
            in_toggle_ = out_toggle_ = notify_toggle_ = false;
            if (state_ == State::Enumerating) state_ = State::Configured;
            kick();
        },
        /*internal=*/true);
}

void UsbHost::get_line_coding() {
    const auto s = class_setup(0xA1, kGetLineCoding, 0, 7);
    request(s, {}, [this, s](Outcome o, std::vector<uint8_t>& d) {
        if (o != Outcome::Ok || d.size() != 7) {
            // After a failure or a wrong size the earlier line_coding_ is kept.
            problem(o != Outcome::Ok ? request_error(s, o) : describe(s) + ": not 7 bytes");
            return;
        }
        line_coding_ = LineCoding{static_cast<uint32_t>(d[0] | d[1] << 8 | d[2] << 16 | uint32_t(d[3]) << 24), d[4],
                                  d[5], d[6]};
    });
}

void UsbHost::set_control_line_state(bool dtr, bool rts) {
    // DTR is bit 0 and RTS is bit 1, so both on gives 3, the value sent during enumeration.
    class_request(class_setup(0x21, kSetControlLineState, static_cast<uint16_t>((dtr ? 1 : 0) | (rts ? 2 : 0)), 0));
}

void UsbHost::send_break(uint16_t duration_ms) { class_request(class_setup(0x21, kSendBreak, duration_ms, 0)); }

// ---- Bulk and interrupt pipes -----------------------------------------------------------------

void UsbHost::write(std::string_view bytes) {
    // An empty string is not queued, as do_bulk_out() would send it as a zero-length packet.
    if (bytes.empty() || !attached()) return;
    out_queue_.emplace_back(bytes);
    kick();
}

size_t UsbHost::pending_write() const {
    size_t n = 0;
    for (const std::string& s : out_queue_) n += s.size();
    // out_offset_ counts the bytes of the front string already sent and is 0 when the queue is
    // empty, so this cannot go below zero. With 100 and 20 bytes queued and 64 sent, 56 remain.
    return n - out_offset_;
}

void UsbHost::set_reading(bool on) {
    // While reading is off no IN requests go out, so the device has to hold its data. Just the
    // change from off to on needs a kick.
    const bool resumed = on && !reading_;
    reading_ = on;
    if (resumed) kick();
}

std::string UsbHost::read() {
    std::string s;
    s.swap(rx_);
    return s;
}

// Recovers a stalled bulk pipe. Setting halted first keeps the pipe idle until CLEAR_FEATURE
// succeeds; then the toggle returns to DATA0, as it does on the device. After a failure the pipe
// stays halted. The callback keeps both references, so they must name members and not locals.
void UsbHost::clear_halt(uint8_t ep, bool& halted, bool& toggle) {
    halted = true;
    const std::array<uint8_t, 8> s{0x02, kClearFeature, 0, 0, ep, 0, 0, 0};
    request(s, {}, [this, s, &halted, &toggle](Outcome o, std::vector<uint8_t>&) {
        if (o != Outcome::Ok) {
            problem(request_error(s, o));
            return;
        }
        halted = false;
        toggle = false;
    });
}

void UsbHost::halt_bulk_in() {
    // The device may stall the pipe before the request's status stage ends.
    in_halt_set_ = true;
    const std::array<uint8_t, 8> s{0x02, kSetFeature, 0, 0, desc_.bulk_in.address, 0, 0, 0};
    request(s, {}, [this, s](Outcome o, std::vector<uint8_t>&) {
        if (o == Outcome::Ok) return;
        // With the request refused, a later STALL is again treated as a fault to recover from.
        in_halt_set_ = false;
        problem(request_error(s, o));
    });
}

void UsbHost::clear_bulk_in_halt() {
    in_halt_set_ = false;
    clear_halt(desc_.bulk_in.address, in_halted_, in_toggle_);
}

Cycles UsbHost::do_bulk_in() {
    const Endpoint& ep = desc_.bulk_in;
    std::vector<uint8_t> d;
    bool d1 = false;
    // The low four bits of the address are the endpoint number: 0x82 gives 2.
    const Handshake h = dev_.in(address_, ep.address & 0x0F, d, d1);
    switch (h) {
        case Handshake::Ack:
            if (d.size() > ep.max_packet) {
                problem(fmt("bulk IN: babble, a %u-byte packet on a %u-byte endpoint", static_cast<unsigned>(d.size()),
                            ep.max_packet));
            } else if (d1 != in_toggle_) {
                // An unexpected toggle marks a packet sent again after a lost ACK. Taking it would
                // double its data, so the toggle and rx_ stay as they are.
                problem("bulk IN: data toggle mismatch, packet dropped as a repeat");
            } else {
                in_toggle_ = !in_toggle_;
                in_data_this_frame_ = true;
                if (d.empty()) ++in_zlps_;
                if (!d.empty()) {
                    const std::string_view bytes(reinterpret_cast<const char*>(d.data()), d.size());
                    rx_.append(bytes);
                    if (on_receive) on_receive(bytes);
                }
            }
            break;
        // A device that has already sent data in this frame is asked again after kNakRetry; a
        // quiet one waits for the next frame, which keeps idle polling low.
        case Handshake::Nak: in_retry_at_ = in_data_this_frame_ ? m_.now() + kNakRetry : port_.next_frame(); break;
        case Handshake::Stall:
            // A halt requested through halt_bulk_in() is expected: the stall is counted and the
            // pipe asked again next frame, with no CLEAR_FEATURE until clear_bulk_in_halt().
            if (in_halt_set_) {
                ++in_stalls_;
                in_retry_at_ = port_.next_frame();
                break;
            }
            problem("bulk IN endpoint stalled");
            clear_halt(ep.address, in_halted_, in_toggle_);
            break;
        case Handshake::Timeout:
            problem("bulk IN: no handshake");
            in_retry_at_ = port_.next_frame();
            break;
    }
    return usb_transaction_time(d.size());
}

Cycles UsbHost::do_bulk_out() {
    const Endpoint& ep = desc_.bulk_out;
    const std::string& cur = out_queue_.front();
    // Sends one packet from the front string: 100 bytes with a 64-byte limit go as 64 and then 36.
    // pipe_has_work() has checked that the queue is not empty.
    const size_t n = std::min<size_t>(ep.max_packet, cur.size() - out_offset_);
    const Handshake h = dev_.out(address_, ep.address & 0x0F,
                                 reinterpret_cast<const uint8_t*>(cur.data()) + out_offset_, n, out_toggle_);
    switch (h) {
        case Handshake::Ack:
            // Toggle and offset move on with an ACK alone. After a NAK or no handshake the same
            // bytes go out again with the same toggle, which lets the device recognise a repeat.
            // cur must not be used after pop_front().
            out_toggle_ = !out_toggle_;
            out_offset_ += n;
            if (out_offset_ >= cur.size()) {
                out_queue_.pop_front();
                out_offset_ = 0;
            }
            break;
        case Handshake::Nak: out_retry_at_ = m_.now() + kNakRetry; break;
        case Handshake::Stall:
            problem("bulk OUT endpoint stalled");
            clear_halt(ep.address, out_halted_, out_toggle_);
            break;
        case Handshake::Timeout:
            problem("bulk OUT: no handshake");
            out_retry_at_ = port_.next_frame();
            break;
    }
    return usb_transaction_time(n);
}

Cycles UsbHost::do_notify() {
    // Cleared whatever the answer is, so after a NAK or no handshake the next try comes with the
    // next interval.
    notify_due_ = false;
    std::vector<uint8_t> d;
    bool d1 = false;
    const Handshake h = dev_.in(address_, desc_.notify.address & 0x0F, d, d1);
    if (h == Handshake::Ack) {
        if (d1 != notify_toggle_) {
            problem("notification IN: data toggle mismatch, packet dropped as a repeat");
        } else {
            notify_toggle_ = !notify_toggle_;
            notifications_.push_back(d);
        }
    } else if (h == Handshake::Stall) {
        problem("notification endpoint stalled");
    }
    return usb_transaction_time(d.size());
}

}  // namespace sim
