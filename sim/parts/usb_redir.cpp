/*
 * Serves the simulated USB device to one usbredir client at a time over a loopback TCP socket.
 * poll() accepts the client, powers the port and lets the parser turn socket bytes into on_ calls;
 * these queue transfers, which service() runs as bus transactions, one per scheduler event, with
 * replies going back through the parser. The server first addresses the device and reads its
 * descriptors by itself, and announces it once that and the client's hello are both done. Control
 * transfers share ctl_queue_, where a done callback marks those the server builds; other endpoints
 * have a Pipe in pipes_.
 */
#include "sim/usb_redir.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <usbredirparser.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "sim/tcp_listen.h"
#include "sim/usb_descriptors.h"

namespace sim {

namespace {

constexpr uint8_t kGetDescriptor = 6, kSetAddress = 5, kSetConfiguration = 9, kClearFeature = 1, kSetInterface = 11;
constexpr uint8_t kDevice = 1, kConfiguration = 2, kInterface = 4, kEndpoint = 5;

// The usbredir endpoint index: OUT endpoints 0-15, IN endpoints 16-31.
constexpr unsigned ep_index(uint8_t ep) { return ((ep & 0x80) >> 3) | (ep & 0x0F); }

UsbRedirServer* self(void* priv) { return static_cast<UsbRedirServer*>(priv); }

using usb_desc::fmt;

}  // namespace

// ---- The parser's callbacks ------------------------------------------------------------

extern "C" {
// The parser calls these through C function pointers and passes back priv, which accept_client()
// sets to the server. They forward to its members or refuse the request.
static void cb_log(void* p, int level, const char* msg) { self(p)->log(level, msg); }
static int cb_read(void* p, uint8_t* d, int n) { return self(p)->sock_read(d, n); }
static int cb_write(void* p, uint8_t* d, int n) { return self(p)->sock_write(d, n); }
static void cb_hello(void* p, usb_redir_hello_header*) { self(p)->on_hello(); }
static void cb_reset(void* p) { self(p)->on_reset(); }
static void cb_set_configuration(void* p, uint64_t id, usb_redir_set_configuration_header* h) {
    self(p)->on_set_configuration(id, h->configuration);
}
static void cb_get_configuration(void* p, uint64_t id) { self(p)->on_get_configuration(id); }
static void cb_set_alt(void* p, uint64_t id, usb_redir_set_alt_setting_header* h) {
    self(p)->on_set_alt(id, h->interface, h->alt);
}
static void cb_get_alt(void* p, uint64_t id, usb_redir_get_alt_setting_header* h) {
    self(p)->on_get_alt(id, h->interface);
}
static void cb_start_int(void* p, uint64_t id, usb_redir_start_interrupt_receiving_header* h) {
    self(p)->on_interrupt_receiving(id, h->endpoint, true);
}
static void cb_stop_int(void* p, uint64_t id, usb_redir_stop_interrupt_receiving_header* h) {
    self(p)->on_interrupt_receiving(id, h->endpoint, false);
}
static void cb_cancel(void* p, uint64_t id) { self(p)->on_cancel(id); }
static void cb_control(void* p, uint64_t id, usb_redir_control_packet_header* h, uint8_t* data, int len) {
    // Rebuilds the 8-byte SETUP packet from the parsed header, low byte first: a length of 0x0112
    // becomes 12 01.
    const uint8_t setup[8] = {h->requesttype,
                              h->request,
                              static_cast<uint8_t>(h->value),
                              static_cast<uint8_t>(h->value >> 8),
                              static_cast<uint8_t>(h->index),
                              static_cast<uint8_t>(h->index >> 8),
                              static_cast<uint8_t>(h->length),
                              static_cast<uint8_t>(h->length >> 8)};
    self(p)->on_control(id, setup, data, len);
    // The parser hands the buffer over, so it is freed here after on_control() has copied what it
    // needs. data is null for a packet without any.
    if (data) usbredirparser_free_packet_data(self(p)->parser(), data);
}
static void cb_bulk(void* p, uint64_t id, usb_redir_bulk_packet_header* h, uint8_t* data, int len) {
    // A bulk length comes in two halves: length 0x1170 with length_high 1 makes 70000.
    self(p)->on_data(id, false, h->endpoint, h->length | uint32_t(h->length_high) << 16, data, len);
    if (data) usbredirparser_free_packet_data(self(p)->parser(), data);
}
static void cb_interrupt(void* p, uint64_t id, usb_redir_interrupt_packet_header* h, uint8_t* data, int len) {
    self(p)->on_data(id, true, h->endpoint, h->length, data, len);
    if (data) usbredirparser_free_packet_data(self(p)->parser(), data);
}
// Requests this device has no use for are refused, as a host without them would.
static void cb_iso_start(void* p, uint64_t id, usb_redir_start_iso_stream_header* h) {
    // The status goes back under the request's id, which lets the client match the refusal to what
    // it asked.
    usb_redir_iso_stream_status_header s{usb_redir_inval, h->endpoint};
    usbredirparser_send_iso_stream_status(self(p)->parser(), id, &s);
}
static void cb_alloc_streams(void* p, uint64_t id, usb_redir_alloc_bulk_streams_header* h) {
    usb_redir_bulk_streams_status_header s{h->endpoints, 0, usb_redir_inval};
    usbredirparser_send_bulk_streams_status(self(p)->parser(), id, &s);
}
static void cb_start_bulk_receiving(void* p, uint64_t id, usb_redir_start_bulk_receiving_header* h) {
    usb_redir_bulk_receiving_status_header s{h->stream_id, h->endpoint, usb_redir_inval};
    usbredirparser_send_bulk_receiving_status(self(p)->parser(), id, &s);
}
}

// ---- Socket ---------------------------------------------------------------------------------

UsbRedirServer::UsbRedirServer(Machine& m, UsbController& device, uint16_t port)
    : m_(m), dev_(device), usb_port_(m, device) {
    // These stay quiet until a client connects, because the port has no power before
    // accept_client().
    usb_port_.on_enabled = [this] { port_enabled(); };
    usb_port_.on_frame = [this] { start_frame(); };
    usb_port_.on_gone = [this] { device_gone(); };
    const TcpListener l = listen_loopback(port, 1, "usbredir server");
    listen_fd_ = l.fd;
    port_ = l.port;
}

UsbRedirServer::~UsbRedirServer() {
    // An empty reason drops the client without a note.
    if (fd_ >= 0) drop_client({});
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

void UsbRedirServer::note(const std::string& s) {
    if (on_note) on_note(s);
}

void UsbRedirServer::log(int level, const char* msg) {
    // usbredir's levels rise as messages matter less, so errors pass and warnings, info and debug
    // text are dropped.
    if (level <= usbredirparser_error) note(std::string("usbredir: ") + msg);
}

// Follows the parser's convention: a positive count for data, 0 for nothing yet, -1 for the end.
// recv() returns 0 when the peer has closed, so that case must become -1 and not be passed on as
// it is.
int UsbRedirServer::sock_read(uint8_t* data, int count) {
    if (fd_ < 0) return -1;
    const ssize_t n = ::recv(fd_, data, static_cast<size_t>(count), 0);
    if (n > 0) return static_cast<int>(n);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    return -1;  // the client has gone (or the socket failed)
}

int UsbRedirServer::sock_write(const uint8_t* data, int count) {
    if (fd_ < 0) return -1;
    // MSG_NOSIGNAL makes a write to a closed connection return an error; without it SIGPIPE would
    // by default end the whole simulator. A partial count is returned as it is, and the parser
    // keeps the rest.
    const ssize_t n = ::send(fd_, data, static_cast<size_t>(count), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return -1;
}

void UsbRedirServer::accept_client() {
    // The socket is non-blocking, so a silent client does not hold up the simulation in poll().
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    // Transfers are small and each waits for the one before: no Nagle delay.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd_ = fd;
    ++connections_;
    parser_ = usbredirparser_create();
    if (!parser_) throw std::runtime_error("usbredir server: out of memory");
    // priv and the callbacks are in place before usbredirparser_init(), as the parser reaches this
    // object through them.
    parser_->priv = this;
    parser_->log_func = cb_log;
    parser_->read_func = cb_read;
    parser_->write_func = cb_write;
    parser_->hello_func = cb_hello;
    parser_->reset_func = cb_reset;
    parser_->set_configuration_func = cb_set_configuration;
    parser_->get_configuration_func = cb_get_configuration;
    parser_->set_alt_setting_func = cb_set_alt;
    parser_->get_alt_setting_func = cb_get_alt;
    parser_->start_interrupt_receiving_func = cb_start_int;
    parser_->stop_interrupt_receiving_func = cb_stop_int;
    parser_->cancel_data_packet_func = cb_cancel;
    parser_->control_packet_func = cb_control;
    parser_->bulk_packet_func = cb_bulk;
    parser_->interrupt_packet_func = cb_interrupt;
    parser_->start_iso_stream_func = cb_iso_start;
    parser_->alloc_bulk_streams_func = cb_alloc_streams;
    parser_->start_bulk_receiving_func = cb_start_bulk_receiving;
    // 64-bit ids fit the uint64_t ids kept with the transfers, and the 32-bit bulk length allows a
    // bulk transfer above 65535 bytes.
    uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
    usbredirparser_caps_set_cap(caps, usb_redir_cap_connect_device_version);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_ep_info_max_packet_size);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_64bits_ids);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_32bits_bulk_length);
    // A usbredir parser plays one of two sides; this flag picks the one that has the device and
    // answers requests.
    usbredirparser_init(parser_, "qlrt-sim", caps, USB_REDIR_CAPS_SIZE, usbredirparser_fl_usb_host);
    hello_ = false;
    // The cable goes in: VBUS on, the device's pull-up is watched every frame.
    session_ = Session::None;
    error_.clear();
    usb_port_.power_on();
}

// Ends the connection and makes room for the next client. device_gone() comes first because it
// still uses the parser, and because power_off() does not raise on_gone.
void UsbRedirServer::drop_client(const std::string& why) {
    if (!why.empty()) note(why);
    device_gone();
    usb_port_.power_off();
    if (parser_) usbredirparser_destroy(parser_);
    parser_ = nullptr;
    ::close(fd_);
    fd_ = -1;
    hello_ = false;
}

// Does the socket's work in one pass without waiting: send what is left over, read and handle new
// packets, then send the replies these caused. Bus transactions do not run here but from scheduler
// events.
void UsbRedirServer::poll() {
    if (fd_ < 0) {
        accept_client();
        if (fd_ < 0) return;
    }
    // A client that does not take its replies is not read from until it does.
    if (usbredirparser_has_data_to_write(parser_) && usbredirparser_do_write(parser_) != 0)
        return drop_client("usbredir client: write failed");
    // Unread input stays in the socket, so TCP slows the client down and the memory held by
    // replies stays bounded.
    if (usbredirparser_get_bufferered_output_size(parser_) > kMaxQueuedReplies) return;
    const int r = usbredirparser_do_read(parser_);
    // drop_client() destroys the parser, so poll() must return at once. A packet that cannot be
    // parsed is just noted, and the connection goes on.
    if (r == usbredirparser_read_io_error) return drop_client("usbredir client disconnected");
    if (r != 0) note("usbredir: a packet from the client could not be parsed");
    if (usbredirparser_has_data_to_write(parser_) && usbredirparser_do_write(parser_) != 0)
        drop_client("usbredir client: write failed");
}

// ---- Port: attach, debounce, reset, the device's own setup -------------------------------------

// The bus reset has ended: the device answers at address 0.
void UsbRedirServer::port_enabled() {
    address_ = 0;
    ctl_not_before_ = m_.now() + kResetRecovery;
    // Tells a reset the client asked for from a fresh start. After the first, the descriptors and
    // ep0_max_ are still known and the client still has the device, so a new address is enough;
    // the second needs the whole setup.
    if (guest_reset_) {
        // The client's reset: the device comes back at its address, unconfigured.
        guest_reset_ = false;
        configuration_ = 0;
        alt_.clear();
        for (auto& [ep, p] : pipes_) p.toggle = false;
        session_ = Session::Ready;
        // Goes to the front of the queue, because client requests that arrived during the reset
        // are meant for the device at kAddress and would otherwise be sent to address 0.
        submit_control(
            {0x00, kSetAddress, kAddress, 0, 0, 0, 0, 0}, {},
            [this](int status, std::vector<uint8_t>&) {
                if (status != usb_redir_success) return;
                address_ = kAddress;
                ctl_not_before_ = m_.now() + kSetAddressRecovery;
            },
            0, /*first=*/true);
    } else {
        session_ = Session::Setup;
        begin_setup();
    }
}

void UsbRedirServer::device_gone() {
    // A disconnect is sent just for a device the client has been told about, and before
    // drop_client() destroys the parser.
    if (presented_ && parser_) usbredirparser_send_device_disconnect(parser_);
    presented_ = false;
    drop_all();
    m_.sched().cancel(service_event_);
    service_event_ = 0;
    address_ = 0;
    // Back to the smallest size, so the first descriptor read of the next device works whatever
    // its endpoint 0 size is.
    ep0_max_ = 8;
    guest_reset_ = false;
    configuration_ = 0;
    alt_.clear();
    session_ = Session::None;
}

// Every transfer in progress or queued is dropped without a reply: the device
// has gone, and with it everything the client asked of it.
void UsbRedirServer::drop_all() {
    ctl_active_ = false;
    // Done callbacks go with their transfers, which also ends a setup chain that is still under
    // way.
    ctl_ = Xfer{};
    ctl_queue_.clear();
    pipes_.clear();
}

// After the port's SOF.
void UsbRedirServer::start_frame() {
    for (auto& [ep, p] : pipes_) {
        // Zero lies in the past, so a pipe held back by a NAK or timeout is due again.
        p.retry_at = 0;
        for (Xfer& t : p.queue) t.data_this_frame = false;
        if (!p.receiving) continue;
        // Counts frames between interrupt polls. An interval of 10 makes the pipe due now and
        // leaves 9, so it is due again ten frames later. An interval of 0, or an endpoint not in
        // endpoints_, counts as 1. due stays set until do_receive() polls.
        if (p.countdown == 0) {
            p.due = true;
            p.countdown = std::max<unsigned>(1,
                                             [&, ep = ep] {
                                                 for (const Endpoint& e : endpoints_)
                                                     if (e.address == ep) return unsigned(e.interval);
                                                 return 1u;
                                             }()) -
                          1;
        } else {
            --p.countdown;
        }
    }
    ctl_.retry_at = 0;
    schedule_service(usb_port_.frame_start() + usb_transaction_time(0));
}

void UsbRedirServer::schedule_service(Cycles at) {
    // One event at a time: a pending one keeps its time and the new call is ignored. A time
    // already past is raised to the present.
    if (service_event_) return;
    service_event_ = m_.sched().at(std::max(at, m_.now()), [this] {
        service_event_ = 0;
        service();
    });
}

// A pipe has work when a transfer is queued or its interrupt poll is due, but retry_at holds back
// both.
bool UsbRedirServer::pipe_due(const Pipe& p) const {
    const Cycles now = m_.now();
    if (now < p.retry_at) return false;
    return !p.queue.empty() || (p.receiving && p.due);
}

void UsbRedirServer::service() {
    if (!usb_port_.enabled()) return;
    const Cycles now = m_.now();
    const Cycles end = usb_port_.frame_end();
    // Nothing starts after the frame's end; start_frame() schedules the next pass.
    if (now >= end) return;
    // Control first, then the endpoints in turn.
    if (now >= ctl_not_before_ && now >= ctl_.retry_at && (ctl_active_ || !ctl_queue_.empty())) {
        const Cycles cost = do_control();
        // The next pass follows after the bus time used, and at least one cycle later, so time
        // moves on even at zero cost.
        if (usb_port_.enabled()) schedule_service(now + std::max<Cycles>(cost, 1));
        return;
    }
    // After a client reset, transfers may be queued before SET_ADDRESS is done, so the endpoints
    // wait until the device is at kAddress.
    if (session_ == Session::Ready && address_ == kAddress) {
        std::vector<uint8_t> eps;
        // rr_ is an index into the endpoints that have a pipe now, so the list is built on each
        // pass, and the modulo keeps the index in range after pipes have gone. With three
        // endpoints and rr_ = 2 the order is 2, 0, 1, and serving index 0 sets rr_ to 1.
        for (const auto& [ep, p] : pipes_) eps.push_back(ep);
        for (size_t i = 0; i < eps.size(); ++i) {
            const uint8_t ep = eps[(rr_ + i) % eps.size()];
            Pipe& p = pipes_[ep];
            if (!pipe_due(p)) continue;
            rr_ = static_cast<unsigned>((rr_ + i + 1) % eps.size());
            // On one endpoint a queued transfer goes before interrupt receiving.
            const Cycles cost = !p.queue.empty() ? do_pipe(ep, p) : do_receive(ep, p);
            if (usb_port_.enabled()) schedule_service(now + std::max<Cycles>(cost, 1));
            return;
        }
    }
    // Nothing to do now: come back when the first NAKed pipe is due in this frame.
    Cycles next = end;
    // A control transfer waits for the recovery time or its NAK retry, whichever is later.
    if (ctl_active_ || !ctl_queue_.empty()) next = std::min(next, std::max(ctl_not_before_, ctl_.retry_at));
    for (const auto& [ep, p] : pipes_)
        if (!p.queue.empty() || (p.receiving && p.due)) next = std::min(next, p.retry_at);
    if (next > now && next < end) schedule_service(next);
}

// ---- The device's own setup: address, descriptors ----------------------------------------------

void UsbRedirServer::begin_setup() {
    auto failed = [this](const std::string& what) {
        // session_ stays at Setup after a failure, so present() keeps refusing until the device is
        // plugged in anew and the setup runs again.
        error_ = what;
        note("usbredir: the device cannot be presented: " + what);
    };
    // A chain in which the done callback of one request submits the next: 8 bytes of the device
    // descriptor, the address, the whole device descriptor, the configuration header, the whole
    // configuration. The order matters, because later requests use the ep0_max_ and address_ set
    // by earlier ones.
    submit_control({0x80, kGetDescriptor, 0, kDevice, 0, 0, 8, 0}, {}, [this, failed](int st, std::vector<uint8_t>& d) {
        if (st != usb_redir_success || d.size() < 8) return failed("GET_DESCRIPTOR(device) failed");
        ep0_max_ = d[7];
        submit_control({0x00, kSetAddress, kAddress, 0, 0, 0, 0, 0}, {}, [this, failed](int st, std::vector<uint8_t>&) {
            if (st != usb_redir_success) return failed("SET_ADDRESS failed");
            // Changed after the status stage, up to which the device still answers at address 0.
            address_ = kAddress;
            ctl_not_before_ = m_.now() + kSetAddressRecovery;
            submit_control(
                {0x80, kGetDescriptor, 0, kDevice, 0, 0, 18, 0}, {}, [this, failed](int st, std::vector<uint8_t>& d) {
                    if (st != usb_redir_success || d.size() != 18) return failed("GET_DESCRIPTOR(device, 18) failed");
                    device_desc_ = d;
                    submit_control(
                        {0x80, kGetDescriptor, 0, kConfiguration, 0, 0, 9, 0}, {},
                        [this, failed](int st, std::vector<uint8_t>& h) {
                            if (st != usb_redir_success || h.size() != 9)
                                return failed("GET_DESCRIPTOR(configuration, 9) failed");
                            // The total length comes low byte first: 4B 00 gives 75.
                            const uint16_t total = static_cast<uint16_t>(h[2] | h[3] << 8);
                            submit_control(
                                {0x80, kGetDescriptor, 0, kConfiguration, 0, 0, static_cast<uint8_t>(total),
                                 static_cast<uint8_t>(total >> 8)},
                                {}, [this, failed, total](int st, std::vector<uint8_t>& c) {
                                    // The size is tested before parse_configuration(), so a
                                    // cut-off descriptor set is refused without being parsed.
                                    if (st != usb_redir_success || c.size() != total || !parse_configuration(c))
                                        return failed("the configuration descriptor is not usable");
                                    config_desc_ = c;
                                    // Set before present(), which checks it. If the client's hello
                                    // has not come yet, present() does nothing here and on_hello()
                                    // calls it again.
                                    session_ = Session::Ready;
                                    present();
                                });
                        });
                });
        });
    });
}

// Walks the descriptors by their length bytes and collects the interfaces and endpoints of
// alternate setting 0. An endpoint belongs to the interface descriptor before it, so iface and alt
// carry over from one round to the next. Returns false for a broken chain or when no interface is
// found.
bool UsbRedirServer::parse_configuration(const std::vector<uint8_t>& c) {
    endpoints_.clear();
    interfaces_.clear();
    if (c.size() < 9) return false;
    config_value_ = c[5];
    uint8_t iface = 0, alt = 0;
    for (size_t i = 0; i + 2 <= c.size();) {
        const uint8_t len = c[i], type = c[i + 1];
        // A length of 0 would leave i in place and loop for ever, and one that reaches past the
        // end would read outside c, so both reject the whole set.
        if (len < 2 || i + len > c.size()) return false;
        if (type == kInterface && len >= 9) {
            iface = c[i + 2];
            alt = c[i + 3];
            if (alt == 0) interfaces_.push_back({iface, c[i + 5], c[i + 6], c[i + 7]});
        } else if (type == kEndpoint && len >= 7 && alt == 0) {
            // The low two bits of the attributes are the transfer type, 2 for bulk and 3 for
            // interrupt, which on_data() compares. The packet size is in the low 11 bits: 40 00
            // gives 64.
            endpoints_.push_back({c[i + 2], static_cast<uint8_t>(c[i + 3] & 3), c[i + 6], iface,
                                  static_cast<uint16_t>((c[i + 4] | c[i + 5] << 8) & 0x7FF)});
        }
        i += len;
    }
    return !interfaces_.empty();
}

void UsbRedirServer::send_info() {
    usb_redir_ep_info_header ep{};
    // Unused slots are marked invalid, because the zeros from the initialisation would mean
    // control endpoints.
    std::fill(std::begin(ep.type), std::end(ep.type), uint8_t(usb_redir_type_invalid));
    // Slot 0 is endpoint 0 OUT and slot 16 is endpoint 0 IN, which exist without a configuration.
    ep.type[0] = ep.type[16] = usb_redir_type_control;
    ep.max_packet_size[0] = ep.max_packet_size[16] = ep0_max_;
    usb_redir_interface_info_header in{};
    // Before the announcement the endpoints are listed although no configuration is set, so the
    // client learns what the device offers. Once announced, an unconfigured device shows just
    // endpoint 0.
    if (configuration_ != 0 || !presented_) {
        for (const Endpoint& e : endpoints_) {
            // 0x02 goes to slot 2 and 0x81 to slot 17.
            const unsigned i = ep_index(e.address);
            ep.type[i] = e.type;
            ep.interval[i] = e.interval;
            ep.interface[i] = e.interface;
            ep.max_packet_size[i] = e.max_packet;
        }
        for (const Interface& f : interfaces_) {
            // The packet has room for 32 interfaces.
            if (in.interface_count >= 32) break;
            const unsigned i = in.interface_count++;
            in.interface[i] = f.number;
            in.interface_class[i] = f.cls;
            in.interface_subclass[i] = f.subclass;
            in.interface_protocol[i] = f.protocol;
        }
    }
    usbredirparser_send_ep_info(parser_, &ep);
    usbredirparser_send_interface_info(parser_, &in);
}

void UsbRedirServer::present() {
    // Called when the setup ends and when the hello comes, in whichever order; the call that finds
    // both done goes through. presented_ stops a second announcement of the same device.
    if (!hello_ || presented_ || session_ != Session::Ready || device_desc_.size() != 18 || !parser_) return;
    // usbredir expects the endpoint and interface lists before device_connect. presented_ must
    // still be false here, or send_info() would leave the endpoints out.
    send_info();
    usb_redir_device_connect_header h{};
    h.speed = usb_redir_speed_full;
    h.device_class = device_desc_[4];
    h.device_subclass = device_desc_[5];
    h.device_protocol = device_desc_[6];
    h.vendor_id = static_cast<uint16_t>(device_desc_[8] | device_desc_[9] << 8);
    h.product_id = static_cast<uint16_t>(device_desc_[10] | device_desc_[11] << 8);
    h.device_version_bcd = static_cast<uint16_t>(device_desc_[12] | device_desc_[13] << 8);
    usbredirparser_send_device_connect(parser_, &h);
    presented_ = true;
    ++presentations_;
}

void UsbRedirServer::on_hello() {
    hello_ = true;
    present();
}

// ---- Client requests ---------------------------------------------------------------------------

void UsbRedirServer::on_reset() {
    // A reset is taken up just when the device is set up and its pull-up is on; during setup or
    // another reset it is ignored.
    if (session_ != Session::Ready || !dev_.pullup()) return;
    // Transfers on the endpoints end; control requests wait for the reset.
    end_pipes(usb_redir_ioerror);
    // The transfer in progress cannot survive the reset and ends with an I/O error, told to its
    // done callback or, without one, to the client. Queued transfers stay and run afterwards.
    if (ctl_active_) {
        ctl_active_ = false;
        if (ctl_.done) ctl_.done(usb_redir_ioerror, ctl_.in);
        else reply_control(ctl_, usb_redir_ioerror);
    }
    m_.sched().cancel(service_event_);
    service_event_ = 0;
    // port_enabled() reads this when the reset has ended and then skips the full setup. presented_
    // stays true, so the client sees no disconnect.
    guest_reset_ = true;
    session_ = Session::None;
    usb_port_.reset();
}

// Every transfer queued on an endpoint ends with `status`; interrupt receiving stops.
void UsbRedirServer::end_pipes(int status) {
    for (auto& [ep, p] : pipes_) {
        // The reply goes out before the queue is cleared, so the client hears of each transfer it
        // had waiting.
        for (Xfer& t : p.queue) reply_data(t, status);
        p.queue.clear();
        p.receiving = false;
    }
}

// Queues a control transfer the server builds itself. done receives a usbredir status and the
// bytes read; having one is what tells finish_control() and on_cancel() that this is not a
// client's control packet. first puts it before requests already waiting.
void UsbRedirServer::submit_control(std::array<uint8_t, 8> setup, std::vector<uint8_t> out,
                                    std::function<void(int, std::vector<uint8_t>&)> done, uint64_t id, bool first) {
    Xfer t;
    t.id = id;
    t.control = true;
    t.setup = setup;
    t.out = std::move(out);
    t.done = std::move(done);
    if (first) ctl_queue_.push_front(std::move(t));
    else ctl_queue_.push_back(std::move(t));
    // Without an enabled frame that has time left no event is needed, as start_frame() schedules
    // one.
    if (usb_port_.enabled() && m_.now() < usb_port_.frame_end()) schedule_service(m_.now());
}

void UsbRedirServer::on_control(uint64_t id, const uint8_t (&setup)[8], const uint8_t* data, int len) {
    std::array<uint8_t, 8> s;
    std::copy(std::begin(setup), std::end(setup), s.begin());
    Xfer t;
    t.id = id;
    t.control = true;
    t.setup = s;
    // Bit 7 of the request type means device to host, where there is nothing to send.
    if (!(s[0] & 0x80) && data && len > 0) t.out.assign(data, data + len);
    // A request that cannot run is answered and not dropped, so the client does not wait for it.
    if (!presented_) {
        reply_control(t, usb_redir_ioerror);
        return;
    }
    // Passing it on would move the device to an address that service() does not use.
    if (s[0] == 0x00 && s[1] == kSetAddress) {  // the device keeps the address this port gave it
        reply_control(t, usb_redir_success);
        return;
    }
    ctl_queue_.push_back(std::move(t));
    if (usb_port_.enabled() && m_.now() < usb_port_.frame_end()) schedule_service(m_.now());
}

// For an IN endpoint length is the most the client will take; for OUT the copied data decides how
// much is sent.
void UsbRedirServer::on_data(uint64_t id, bool interrupt, uint8_t ep, uint32_t length, const uint8_t* data, int len) {
    Xfer t;
    t.id = id;
    t.interrupt = interrupt;
    t.ep = ep;
    t.length = length;
    if (!(ep & 0x80) && data && len > 0) t.out.assign(data, data + len);
    const uint8_t type = ep_type(ep);
    // ep_type() gives 0xFF for an unknown endpoint, which is neither 3 (interrupt) nor 2 (bulk),
    // so no pipe is made for one. The limit bounds what a single request can make the server
    // collect.
    if (!presented_ || configuration_ == 0 || type != (interrupt ? 3 : 2) || length > kMaxTransfer) {
        reply_data(t, presented_ ? usb_redir_inval : usb_redir_ioerror);
        return;
    }
    // The first transfer on an endpoint creates its pipe; later ones wait behind it and run in
    // order.
    pipes_[ep].queue.push_back(std::move(t));
    if (usb_port_.enabled() && m_.now() < usb_port_.frame_end()) schedule_service(m_.now());
}

void UsbRedirServer::on_set_configuration(uint64_t id, uint8_t config) {
    if (!presented_) {
        usb_redir_configuration_status_header h{usb_redir_ioerror, configuration_};
        usbredirparser_send_configuration_status(parser_, id, &h);
        return;
    }
    // The endpoints' transfers end with the configuration they belong to.
    end_pipes(usb_redir_cancelled);
    submit_control({0x00, kSetConfiguration, config, 0, 0, 0, 0, 0}, {}, [this, id](int st, std::vector<uint8_t>&) {
        if (!parser_) return;
        // finish_control() calls after_standard_request() before this callback, so configuration_
        // is the new value after a success and the old one after a refusal.
        usb_redir_configuration_status_header h{static_cast<uint8_t>(st), configuration_};
        usbredirparser_send_configuration_status(parser_, id, &h);
        // Which endpoints exist depends on the configuration, so the client gets the lists again,
        // after the status.
        if (st == usb_redir_success) send_info();
    });
}

void UsbRedirServer::on_get_configuration(uint64_t id) {
    usb_redir_configuration_status_header h{static_cast<uint8_t>(presented_ ? usb_redir_success : usb_redir_ioerror),
                                            configuration_};
    usbredirparser_send_configuration_status(parser_, id, &h);
}

void UsbRedirServer::on_set_alt(uint64_t id, uint8_t iface, uint8_t alt) {
    if (!presented_) {
        usb_redir_alt_setting_status_header h{usb_redir_ioerror, iface, 0};
        usbredirparser_send_alt_setting_status(parser_, id, &h);
        return;
    }
    // 0x01 addresses an interface: the setting goes into wValue and the interface number into
    // wIndex.
    submit_control({0x01, kSetInterface, alt, 0, iface, 0, 0, 0}, {},
                   [this, id, iface, alt](int st, std::vector<uint8_t>&) {
                       if (st == usb_redir_success) {
                           alt_[iface] = alt;
                           for (const Endpoint& e : endpoints_)
                               if (e.interface == iface) pipes_[e.address].toggle = false;
                       }
                       if (!parser_) return;
                       // alt_ takes the new setting on success alone, so a refusal reports the
                       // earlier one, or 0 where none was set.
                       usb_redir_alt_setting_status_header h{static_cast<uint8_t>(st), iface, alt_[iface]};
                       usbredirparser_send_alt_setting_status(parser_, id, &h);
                   });
}

void UsbRedirServer::on_get_alt(uint64_t id, uint8_t iface) {
    const bool known = std::any_of(interfaces_.begin(), interfaces_.end(),
                                   [&](const Interface& f) { return f.number == iface; });
    // count() is asked first so that a query does not add an entry to alt_. Without a
    // configuration the answer is an error, even for a known interface.
    usb_redir_alt_setting_status_header h{
        static_cast<uint8_t>(presented_ && known && configuration_ ? usb_redir_success : usb_redir_inval), iface,
        alt_.count(iface) ? alt_[iface] : uint8_t(0)};
    usbredirparser_send_alt_setting_status(parser_, id, &h);
}

void UsbRedirServer::on_interrupt_receiving(uint64_t id, uint8_t ep, bool start) {
    int st = usb_redir_success;
    if (!presented_) {
        st = usb_redir_ioerror;
    } else if (!(ep & 0x80) || ep_type(ep) != 3) {
        st = usb_redir_inval;
    } else {
        Pipe& p = pipes_[ep];
        p.receiving = start;
        // With the counter at 0 the next start_frame() makes the first poll due, so receiving does
        // not begin with a whole interval of waiting.
        p.countdown = 0;
        p.due = false;
    }
    usb_redir_interrupt_receiving_status_header h{static_cast<uint8_t>(st), ep};
    usbredirparser_send_interrupt_receiving_status(parser_, id, &h);
}

void UsbRedirServer::on_cancel(uint64_t id) {
    // Transfers with a done callback are passed over here and in the queue, because their ids are
    // the server's and could equal one of the client's. An id found nowhere is ignored, as its
    // transfer may have ended before the cancel came.
    if (ctl_active_ && !ctl_.done && ctl_.id == id) {
        ctl_active_ = false;
        reply_control(ctl_, usb_redir_cancelled);
        return;
    }
    for (auto it = ctl_queue_.begin(); it != ctl_queue_.end(); ++it) {
        if (!it->done && it->id == id) {
            reply_control(*it, usb_redir_cancelled);
            // Returning at once matters, because erase() makes the iterator invalid.
            ctl_queue_.erase(it);
            return;
        }
    }
    for (auto& [ep, p] : pipes_) {
        for (auto it = p.queue.begin(); it != p.queue.end(); ++it) {
            if (it->id == id) {
                // Bytes of it the device has sent already go back with it.
                reply_data(*it, usb_redir_cancelled);
                p.queue.erase(it);
                return;
            }
        }
    }
}

void UsbRedirServer::reply_control(const Xfer& t, int status) {
    if (!parser_) return;
    usb_redir_control_packet_header h{};
    h.endpoint = t.setup[0] & 0x80;
    h.requesttype = t.setup[0];
    h.request = t.setup[1];
    h.value = static_cast<uint16_t>(t.setup[2] | t.setup[3] << 8);
    h.index = static_cast<uint16_t>(t.setup[4] | t.setup[5] << 8);
    h.status = static_cast<uint8_t>(status);
    if (t.device_to_host()) {
        // A read returns what has arrived, also when it ended early with an error or a cancel.
        h.length = static_cast<uint16_t>(t.in.size());
        usbredirparser_send_control_packet(parser_, t.id, &h, const_cast<uint8_t*>(t.in.data()),
                                           static_cast<int>(t.in.size()));
    } else {
        // For a host-to-device request length says how much was taken, the whole data stage on
        // success and 0 otherwise. No data goes back.
        h.length = status == usb_redir_success ? static_cast<uint16_t>(t.out.size()) : 0;
        usbredirparser_send_control_packet(parser_, t.id, &h, nullptr, 0);
    }
}

void UsbRedirServer::reply_data(const Xfer& t, int status) {
    if (!parser_) return;
    const bool in = t.ep & 0x80;
    // For OUT, offset counts the bytes the device acknowledged, so a transfer that ends early
    // reports how far it got: 130 bytes stopped after two 64-byte packets give 128.
    const uint32_t n = in ? static_cast<uint32_t>(t.in.size()) : static_cast<uint32_t>(t.offset);
    uint8_t* d = in ? const_cast<uint8_t*>(t.in.data()) : nullptr;
    if (t.interrupt) {
        usb_redir_interrupt_packet_header h{t.ep, static_cast<uint8_t>(status), static_cast<uint16_t>(n)};
        usbredirparser_send_interrupt_packet(parser_, t.id, &h, d, in ? static_cast<int>(n) : 0);
    } else {
        usb_redir_bulk_packet_header h{};
        h.endpoint = t.ep;
        h.status = static_cast<uint8_t>(status);
        // The length is split into halves: 70000 is 0x11170, so 0x1170 goes here and 1 into
        // length_high.
        h.length = static_cast<uint16_t>(n);
        h.length_high = static_cast<uint16_t>(n >> 16);
        usbredirparser_send_bulk_packet(parser_, t.id, &h, d, in ? static_cast<int>(n) : 0);
    }
}

uint16_t UsbRedirServer::max_packet(uint8_t ep) const {
    for (const Endpoint& e : endpoints_)
        if (e.address == ep) return e.max_packet;
    return 0;
}

uint8_t UsbRedirServer::ep_type(uint8_t ep) const {
    for (const Endpoint& e : endpoints_)
        if (e.address == ep) return e.type;
    return 0xFF;
}

// ---- Transactions ---------------------------------------------------------------------------------

// What a standard request changes on the host's side of the pipes once the device took it.
void UsbRedirServer::after_standard_request(const std::array<uint8_t, 8>& s) {
    // Bits 5 and 6 are set for class and vendor requests, which change nothing here.
    if ((s[0] & 0x60) != 0) return;
    if (s[0] == 0x02 && s[1] == kClearFeature && s[2] == 0 && s[3] == 0) {  // ENDPOINT_HALT: DATA0 again
        auto it = pipes_.find(s[4]);
        if (it != pipes_.end()) it->second.toggle = false;
    } else if (s[1] == kSetConfiguration && s[0] == 0x00) {
        configuration_ = s[2];
        alt_.clear();
        // Transfers still queued are answered before their pipes are removed; the other way round
        // they would vanish without a reply. Interrupt receiving ends too and has to be started
        // again by the client.
        end_pipes(usb_redir_cancelled);
        pipes_.clear();
    } else if (s[1] == kSetInterface && s[0] == 0x01) {
        alt_[s[4]] = s[2];
        for (const Endpoint& e : endpoints_)
            if (e.interface == s[4]) pipes_[e.address].toggle = false;
    }
}

void UsbRedirServer::finish_control(int status) {
    // Moved out, and ctl_ made blank, before the callback runs, since a callback may submit the
    // next request. after_standard_request() also comes first, so callbacks and replies see the
    // new configuration and alternate settings.
    Xfer t = std::move(ctl_);
    ctl_active_ = false;
    ctl_ = Xfer{};
    if (status == usb_redir_success) after_standard_request(t.setup);
    if (t.done) t.done(status, t.in);
    else reply_control(t, status);
}

Cycles UsbRedirServer::do_control() {
    const Cycles now = m_.now();
    if (!ctl_active_) {
        // service() has checked that a transfer is waiting.
        ctl_ = std::move(ctl_queue_.front());
        ctl_queue_.pop_front();
        ctl_active_ = true;
        ctl_.stage = Xfer::Stage::Setup;
        // The time starts when the transfer first runs, so waiting in the queue does not count
        // against it.
        ctl_.deadline = now + kControlTimeout;
    }
    if (now > ctl_.deadline) {
        finish_control(usb_redir_timeout);
        return usb_transaction_time(0);
    }
    const UsbControlTransfer::Result r = ctl_.transact(dev_, address_, ep0_max_);
    using Step = UsbControlTransfer::Step;
    switch (r.step) {
        case Step::Going: break;
        // Until retry_at control is passed over in service(), which leaves the bus to the
        // endpoints while the device is not ready.
        case Step::Nak: ctl_.retry_at = now + kNakRetry; break;
        case Step::Done: finish_control(usb_redir_success); break;
        case Step::Stall: finish_control(usb_redir_stall); break;
        case Step::NoHandshake: finish_control(usb_redir_ioerror); break;
        case Step::Babble: finish_control(usb_redir_babble); break;
    }
    return r.bus_time;
}

void UsbRedirServer::finish_pipe(Pipe& p, int status) {
    // Takes the head off the queue before replying, so a reference to it held by the caller is
    // invalid after this call.
    Xfer t = std::move(p.queue.front());
    p.queue.pop_front();
    reply_data(t, status);
}

// One transaction of the transfer at the head of an endpoint's queue.
Cycles UsbRedirServer::do_pipe(uint8_t ep, Pipe& p) {
    // t lies in the queue and is gone after finish_pipe(), so what follows such a call must not
    // use it.
    Xfer& t = p.queue.front();
    const Cycles now = m_.now();
    const uint16_t maxp = max_packet(ep);
    std::vector<uint8_t> d;
    bool d1 = false;
    if (ep & 0x80) {
        const Handshake h = dev_.in(address_, ep & 0x0F, d, d1);
        switch (h) {
            case Handshake::Ack:
                t.errors = 0;
                if (d1 != p.toggle) break;  // a repeat of a packet taken already
                p.toggle = !p.toggle;
                // More than the endpoint's packet size, or more than the client asked for, ends
                // the transfer as babble, and nothing of that packet is kept.
                if (d.size() > maxp || t.in.size() + d.size() > t.length) {
                    finish_pipe(p, usb_redir_babble);
                    break;
                }
                t.in.insert(t.in.end(), d.begin(), d.end());
                t.data_this_frame = true;
                // A short packet or the full length ends the transfer. With a length of 512 and
                // 64-byte packets, 64 and then 10 bytes end it at 74, while eight full packets end
                // it at 512.
                if (d.size() < maxp || t.in.size() == t.length) finish_pipe(p, usb_redir_success);
                break;
            case Handshake::Nak:
                // An idle device is asked again next frame; one that is sending, soon.
                p.retry_at = t.data_this_frame ? now + kNakRetry : usb_port_.next_frame();
                break;
            case Handshake::Stall: finish_pipe(p, usb_redir_stall); break;
            case Handshake::Timeout:
                // retry_at belongs to the pipe, so after the last failed try it also delays the
                // next transfer in the queue. errors counts timeouts since the last ACK.
                p.retry_at = usb_port_.next_frame();
                if (++t.errors >= kUsbTransactionRetries) finish_pipe(p, usb_redir_ioerror);
                break;
        }
        return usb_transaction_time(d.size());
    }
    // 130 bytes with a 64-byte limit go as 64, 64 and 2. 128 bytes go as two full packets, with no
    // empty one added; a client that wants one sends it as a transfer without data.
    const size_t n = std::min<size_t>(maxp, t.out.size() - t.offset);
    const Handshake h = dev_.out(address_, ep & 0x0F, t.out.data() + t.offset, n, p.toggle);
    switch (h) {
        case Handshake::Ack:
            t.errors = 0;
            p.toggle = !p.toggle;
            t.offset += n;
            // A transfer ends with its last packet; an empty one is a packet of its own.
            if (t.offset >= t.out.size()) finish_pipe(p, usb_redir_success);
            break;
        // Offset and toggle stay as they are, so the same bytes go out again after the wait.
        case Handshake::Nak: p.retry_at = now + kNakRetry; break;
        case Handshake::Stall: finish_pipe(p, usb_redir_stall); break;
        case Handshake::Timeout:
            p.retry_at = usb_port_.next_frame();
            if (++t.errors >= kUsbTransactionRetries) finish_pipe(p, usb_redir_ioerror);
            break;
    }
    return usb_transaction_time(n);
}

// An interrupt IN endpoint with receiving started: one poll each interval,
// each packet straight to the client.
Cycles UsbRedirServer::do_receive(uint8_t ep, Pipe& p) {
    // Cleared before the answer is known, so after a NAK, a timeout or a repeated packet the next
    // try comes with the next interval, and the client is told nothing.
    p.due = false;
    std::vector<uint8_t> d;
    bool d1 = false;
    const Handshake h = dev_.in(address_, ep & 0x0F, d, d1);
    if (h == Handshake::Ack && d1 == p.toggle) {
        p.toggle = !p.toggle;
        usb_redir_interrupt_packet_header hd{ep, usb_redir_success, static_cast<uint16_t>(d.size())};
        // These packets answer no request, so their ids come from the server's own counter.
        usbredirparser_send_interrupt_packet(parser_, next_interrupt_id_++, &hd, d.data(), static_cast<int>(d.size()));
    } else if (h == Handshake::Stall) {
        usb_redir_interrupt_packet_header hd{ep, usb_redir_stall, 0};
        usbredirparser_send_interrupt_packet(parser_, next_interrupt_id_++, &hd, nullptr, 0);
        // The client is told of the stall and has to start receiving again.
        p.receiving = false;
    }
    return usb_transaction_time(d.size());
}

}  // namespace sim
