// The board's USB device served over the usbredir protocol (TCP on 127.0.0.1),
// in place of the virtual USB host: a usbredir client (QEMU's usb-redir
// device) sees the board as a full-speed device on its own host controller,
// and the guest's USB stack enumerates and drives it.
//
// This is the "USB host" side of usbredir: it owns the port the device hangs
// on. A client connecting plugs the cable in (VBUS on); the device's pull-up,
// after the debounce and a bus reset, gets an address and has its descriptors
// read here, then the client is told of it (device_connect). From there the
// client's requests become transactions on the controller model's bus side,
// in 1 ms frames on the virtual clock: control transfers stage by stage,
// bulk and interrupt transfers packet by packet, a NAKed pipe tried again
// later. A bulk IN request is held until the device has sent a short packet
// or filled it; an endpoint with interrupt receiving started is polled at its
// interval. STALLs go back as stalls; the client's reset is a bus reset. The
// device dropping its pull-up is a device_disconnect; the client leaving
// unplugs the cable.
//
// Use from the host thread between runs (the firmware is paused then):
// poll() moves the socket's bytes, the transfers run inside Board::run_for.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/machine.h"
#include "sim/usb.h"
#include "sim/usb_port.h"

struct usbredirparser;

namespace sim {

class UsbRedirServer {
public:
    // Listens on 127.0.0.1:port (0: a free port, see port()); throws
    // std::runtime_error when it cannot.
    UsbRedirServer(Machine& m, UsbController& device, uint16_t port);
    ~UsbRedirServer();
    UsbRedirServer(const UsbRedirServer&) = delete;
    UsbRedirServer& operator=(const UsbRedirServer&) = delete;

    uint16_t port() const { return port_; }
    // Accepts a client, reads its packets, writes what is queued for it.
    void poll();
    // The socket to wait on (with the listening one) between polls.
    int client_fd() const { return fd_; }
    int listen_fd() const { return listen_fd_; }

    bool client_connected() const { return fd_ >= 0; }
    // The client has been told of the device (and not of its disconnect since).
    bool device_presented() const { return presented_; }
    // Times the device was presented, and client connections, since construction.
    int presentations() const { return presentations_; }
    int connections() const { return connections_; }
    // Why the device could not be presented (its descriptors, a request that
    // failed); empty while nothing failed.
    const std::string& error() const { return error_; }
    // Called with each line worth telling a person (client gone, setup failed).
    std::function<void(const std::string&)> on_note;

    static constexpr Cycles kResetRecovery = ms(10);
    static constexpr Cycles kSetAddressRecovery = ms(2);
    static constexpr Cycles kControlTimeout = ms(5000);
    static constexpr Cycles kNakRetry = us(50);
    static constexpr uint8_t kAddress = 1;
    // A transfer asking for more is refused (usb_redir_inval); replies queued
    // beyond kMaxQueuedReplies stop the reading of requests.
    static constexpr uint32_t kMaxTransfer = 1u << 20;
    static constexpr uint64_t kMaxQueuedReplies = 1u << 20;

    // ---- Internal, public for the parser's callbacks -----------------------------------
    // A control transfer, or a bulk or interrupt one (its data in `out`,
    // `in` and `offset` likewise).
    struct Xfer : UsbControlTransfer {
        uint64_t id = 0;
        bool control = false;
        bool interrupt = false;
        uint8_t ep = 0;       // endpoint address, bit 7 = IN
        uint32_t length = 0;  // bytes asked for (IN) or sent (OUT)
        bool data_this_frame = false;
        Cycles retry_at = 0;
        // Internal transfers (own enumeration, standard requests the client
        // asks through packets of their own) end here instead of on the socket.
        std::function<void(int status, std::vector<uint8_t>&)> done;
    };
    void on_hello();
    void on_reset();
    void on_control(uint64_t id, const uint8_t (&setup)[8], const uint8_t* data, int len);
    void on_data(uint64_t id, bool interrupt, uint8_t ep, uint32_t length, const uint8_t* data, int len);
    void on_set_configuration(uint64_t id, uint8_t config);
    void on_get_configuration(uint64_t id);
    void on_set_alt(uint64_t id, uint8_t iface, uint8_t alt);
    void on_get_alt(uint64_t id, uint8_t iface);
    void on_interrupt_receiving(uint64_t id, uint8_t ep, bool start);
    void on_cancel(uint64_t id);
    int sock_read(uint8_t* data, int count);
    int sock_write(const uint8_t* data, int count);
    void log(int level, const char* msg);
    usbredirparser* parser() const { return parser_; }

private:
    using Handshake = UsbController::Handshake;
    // What runs on the enabled port: the device's own setup, then the client's transfers.
    enum class Session { None, Setup, Ready };
    struct Endpoint {
        uint8_t address = 0, type = 0, interval = 0, interface = 0;
        uint16_t max_packet = 0;
    };
    struct Interface {
        uint8_t number = 0, cls = 0, subclass = 0, protocol = 0;
    };
    struct Pipe {
        std::deque<Xfer> queue;
        bool toggle = false;
        // Interrupt receiving: polled every `interval` frames, each packet sent on.
        bool receiving = false;
        unsigned countdown = 0;
        bool due = false;
        Cycles retry_at = 0;
    };

    void accept_client();
    void drop_client(const std::string& why);
    void port_enabled();
    void start_frame();
    void schedule_service(Cycles at);
    void service();
    void device_gone();
    void drop_all();
    void bus_reset();
    void begin_setup();
    void present();

    void submit_control(std::array<uint8_t, 8> setup, std::vector<uint8_t> out,
                        std::function<void(int, std::vector<uint8_t>&)> done, uint64_t id = 0, bool first = false);
    void end_pipes(int status);
    Cycles do_control();
    void finish_control(int status);
    Cycles do_pipe(uint8_t ep, Pipe& p);
    Cycles do_receive(uint8_t ep, Pipe& p);
    void finish_pipe(Pipe& p, int status);
    bool pipe_due(const Pipe& p) const;
    void reply_control(const Xfer& t, int status);
    void reply_data(const Xfer& t, int status);
    bool parse_configuration(const std::vector<uint8_t>& c);
    void send_info();
    void note(const std::string& s);
    void after_standard_request(const std::array<uint8_t, 8>& s);
    uint16_t max_packet(uint8_t ep) const;
    uint8_t ep_type(uint8_t ep) const;

    Machine& m_;
    UsbController& dev_;
    int listen_fd_ = -1, fd_ = -1;
    uint16_t port_ = 0;
    usbredirparser* parser_ = nullptr;
    bool hello_ = false;
    bool presented_ = false;
    int presentations_ = 0, connections_ = 0;
    std::string error_;

    UsbPort usb_port_;
    Session session_ = Session::None;
    Scheduler::Id service_event_ = 0;
    uint8_t address_ = 0;
    uint8_t ep0_max_ = 8;
    Cycles ctl_not_before_ = 0;
    bool guest_reset_ = false;  // a bus reset the client asked for is in progress

    std::deque<Xfer> ctl_queue_;
    Xfer ctl_;
    bool ctl_active_ = false;
    std::map<uint8_t, Pipe> pipes_;  // by endpoint address
    unsigned rr_ = 0;
    uint64_t next_interrupt_id_ = 1;

    std::vector<uint8_t> device_desc_;
    std::vector<uint8_t> config_desc_;
    uint8_t config_value_ = 0;   // the configuration the descriptors describe
    uint8_t configuration_ = 0;  // the one set
    std::vector<Endpoint> endpoints_;
    std::vector<Interface> interfaces_;
    std::map<uint8_t, uint8_t> alt_;  // interface -> alternate setting
};

}  // namespace sim
