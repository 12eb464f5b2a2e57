// The board's USB device over usbredir (qlrt-sim --usbredir): a client made
// with libusbredirparser, as QEMU's usb-redir device is, sees the device
// appear, enumerates and configures it, and moves commands and replies
// through control and bulk packets; stalls, resets, cancels and the client
// leaving come out as a USB host would see them.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <usbredirparser.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "crc.h"
#include "loopback_client.h"
#include "sim/board.h"
#include "sim/usb.h"
#include "sim/usb_redir.h"

namespace {

struct Reply {
    int status = -1;
    std::vector<uint8_t> data;
    uint32_t length = 0;
};

// The guest side of usbredir, as QEMU's usb-redir device is.
class Client {
public:
    explicit Client(uint16_t port) : conn_(port) {
        if (!conn_.ok()) ADD_FAILURE() << "connect failed";
        p_ = usbredirparser_create();
        p_->priv = this;
        p_->log_func = [](void*, int level, const char* msg) {
            if (level <= usbredirparser_warning) ADD_FAILURE() << "usbredir: " << msg;
        };
        p_->read_func = [](void* priv, uint8_t* d, int n) -> int {
            const ssize_t r = ::recv(self(priv)->conn_.fd(), d, static_cast<size_t>(n), MSG_DONTWAIT);
            return r > 0 ? static_cast<int>(r) : r == 0 ? -1 : 0;
        };
        p_->write_func = [](void* priv, uint8_t* d, int n) -> int {
            return static_cast<int>(::send(self(priv)->conn_.fd(), d, static_cast<size_t>(n), MSG_NOSIGNAL));
        };
        p_->device_connect_func = [](void* priv, usb_redir_device_connect_header* h) {
            self(priv)->device = *h;
            ++self(priv)->connects;
        };
        p_->device_disconnect_func = [](void* priv) { ++self(priv)->disconnects; };
        p_->ep_info_func = [](void* priv, usb_redir_ep_info_header* h) { self(priv)->ep = *h; };
        p_->interface_info_func = [](void* priv, usb_redir_interface_info_header* h) { self(priv)->interfaces = *h; };
        p_->configuration_status_func = [](void* priv, uint64_t id, usb_redir_configuration_status_header* h) {
            self(priv)->replies[id] = {h->status, {}, h->configuration};
        };
        p_->interrupt_packet_func = [](void* priv, uint64_t, usb_redir_interrupt_packet_header*, uint8_t* d, int) {
            usbredirparser_free_packet_data(self(priv)->p_, d);
        };
        p_->interrupt_receiving_status_func = [](void* priv, uint64_t id,
                                                 usb_redir_interrupt_receiving_status_header* h) {
            self(priv)->replies[id] = {h->status, {}, 0};
        };
        p_->control_packet_func = [](void* priv, uint64_t id, usb_redir_control_packet_header* h, uint8_t* d, int n) {
            self(priv)->replies[id] = {h->status, std::vector<uint8_t>(d, d + n), h->length};
            usbredirparser_free_packet_data(self(priv)->p_, d);
        };
        p_->bulk_packet_func = [](void* priv, uint64_t id, usb_redir_bulk_packet_header* h, uint8_t* d, int n) {
            self(priv)->replies[id] = {h->status, std::vector<uint8_t>(d, d + n),
                                       h->length | uint32_t(h->length_high) << 16};
            usbredirparser_free_packet_data(self(priv)->p_, d);
        };
        uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
        for (int c : {usb_redir_cap_connect_device_version, usb_redir_cap_ep_info_max_packet_size,
                      usb_redir_cap_64bits_ids, usb_redir_cap_32bits_bulk_length})
            usbredirparser_caps_set_cap(caps, c);
        usbredirparser_init(p_, "test client", caps, USB_REDIR_CAPS_SIZE, 0);
    }
    ~Client() { usbredirparser_destroy(p_); }
    void io() {
        usbredirparser_do_write(p_);
        usbredirparser_do_read(p_);
    }
    uint64_t control(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
                     std::vector<uint8_t> out = {}) {
        usb_redir_control_packet_header h{static_cast<uint8_t>(type & 0x80), request, type, 0, value, index, length};
        const uint64_t id = next_id_++;
        usbredirparser_send_control_packet(p_, id, &h, out.empty() ? nullptr : out.data(),
                                           static_cast<int>(out.size()));
        return id;
    }
    // IN: `length` bytes asked for; OUT: the bytes of `out`.
    uint64_t bulk(uint8_t ep, uint32_t length, std::string_view out = {}) {
        if (!out.empty()) length = static_cast<uint32_t>(out.size());
        usb_redir_bulk_packet_header h{};
        h.endpoint = ep;
        h.length = static_cast<uint16_t>(length);
        h.length_high = static_cast<uint16_t>(length >> 16);
        const uint64_t id = next_id_++;
        usbredirparser_send_bulk_packet(
            p_, id, &h, out.empty() ? nullptr : reinterpret_cast<uint8_t*>(const_cast<char*>(out.data())),
            static_cast<int>(out.size()));
        return id;
    }
    uint64_t set_configuration(uint8_t c) {
        usb_redir_set_configuration_header h{c};
        const uint64_t id = next_id_++;
        usbredirparser_send_set_configuration(p_, id, &h);
        return id;
    }
    uint64_t start_interrupt(uint8_t ep) {
        usb_redir_start_interrupt_receiving_header h{ep};
        const uint64_t id = next_id_++;
        usbredirparser_send_start_interrupt_receiving(p_, id, &h);
        return id;
    }
    void cancel(uint64_t id) { usbredirparser_send_cancel_data_packet(p_, id); }
    void reset() { usbredirparser_send_reset(p_); }

    // Endpoints of a type, from ep_info (address with bit 7 for IN).
    std::vector<uint8_t> endpoints(uint8_t type) const {
        std::vector<uint8_t> r;
        for (unsigned i = 1; i < 32; ++i)
            if (i != 16 && ep.type[i] == type) r.push_back(static_cast<uint8_t>((i & 0x10) << 3 | (i & 0x0F)));
        return r;
    }

    usb_redir_device_connect_header device{};
    usb_redir_ep_info_header ep{};
    usb_redir_interface_info_header interfaces{};
    int connects = 0, disconnects = 0;
    std::map<uint64_t, Reply> replies;

private:
    static Client* self(void* p) { return static_cast<Client*>(p); }
    test::LoopbackClient conn_;
    usbredirparser* p_ = nullptr;
    uint64_t next_id_ = 1;
};

class UsbRedir : public ::testing::Test {
protected:
    UsbRedir() : board_(test::on_test_core(test::without_usb_cable())), server_(board_.machine, *board_.chip.usb, 0) {
        board_.power_on();
        client_ = std::make_unique<Client>(server_.port());
    }
    // Runs the board a frame at a time, moving the socket's bytes, until
    // `done` holds or `limit` of virtual time has passed.
    bool pump(const std::function<bool()>& done, sim::Cycles limit = sim::seconds(5)) {
        const sim::Cycles end = board_.machine.now() + limit;
        while (!done()) {
            if (board_.machine.now() >= end || board_.stopped()) return false;
            board_.run_for(sim::ms(1));
            server_.poll();
            if (client_) client_->io();
        }
        return true;
    }
    Reply wait(uint64_t id) {
        EXPECT_TRUE(pump([&] { return client_->replies.count(id) != 0; })) << "no reply to request " << id;
        return client_->replies[id];
    }
    void configure() {
        ASSERT_TRUE(pump([&] { return client_->connects > 0; })) << server_.error();
        ASSERT_EQ(wait(client_->set_configuration(1)).status, usb_redir_success);
        const auto in = client_->endpoints(usb_redir_type_bulk);
        ASSERT_EQ(in.size(), 2u);
        bulk_out_ = in[0] & 0x80 ? in[1] : in[0];
        bulk_in_ = in[0] & 0x80 ? in[0] : in[1];
    }
    // A command line out, its reply back in one bulk IN request.
    std::string round_trip(std::string_view command) {
        const uint64_t in = client_->bulk(bulk_in_, 64);
        const Reply out = wait(client_->bulk(bulk_out_, 0, test::framed(command)));
        EXPECT_EQ(out.status, usb_redir_success);
        const Reply r = wait(in);
        EXPECT_EQ(r.status, usb_redir_success);
        return std::string(r.data.begin(), r.data.end());
    }

    sim::Board board_;
    sim::UsbRedirServer server_;
    std::unique_ptr<Client> client_;
    uint8_t bulk_in_ = 0, bulk_out_ = 0;
};

TEST_F(UsbRedir, PresentsTheBoardAndCarriesCommands) {
    ASSERT_TRUE(pump([&] { return client_->connects > 0; })) << server_.error();
    EXPECT_EQ(client_->device.speed, usb_redir_speed_full);
    EXPECT_EQ(client_->device.vendor_id, 0x1CBE);
    EXPECT_EQ(client_->device.product_id, 0x0002);
    EXPECT_EQ(client_->interfaces.interface_count, 2u);
    EXPECT_EQ(client_->endpoints(usb_redir_type_bulk).size(), 2u);
    ASSERT_EQ(client_->endpoints(usb_redir_type_interrupt).size(), 1u);
    const uint8_t notify = client_->endpoints(usb_redir_type_interrupt)[0];
    EXPECT_TRUE(notify & 0x80);

    // Descriptors as a guest reads them: 64 bytes asked, the 18 there are; a string.
    Reply d = wait(client_->control(0x80, 6, 0x0100, 0, 64));
    ASSERT_EQ(d.status, usb_redir_success);
    ASSERT_EQ(d.data.size(), 18u);
    EXPECT_EQ(d.data[1], 1);
    EXPECT_EQ(d.data[8] | d.data[9] << 8, 0x1CBE);
    Reply s = wait(client_->control(0x80, 6, 0x0302, 0x0409, 255));
    ASSERT_EQ(s.status, usb_redir_success);
    EXPECT_EQ(std::string(s.data.begin(), s.data.end()), std::string("\x0A\x03O\0r\0v\0o\0", 10));

    configure();
    // A bulk IN request waits while the board has nothing to say.
    const uint64_t held = client_->bulk(bulk_in_, 64);
    EXPECT_FALSE(pump([&] { return client_->replies.count(held) != 0; }, sim::ms(50)));
    const Reply out = wait(client_->bulk(bulk_out_, 0, test::framed("Who?.")));
    EXPECT_EQ(out.status, usb_redir_success);
    EXPECT_EQ(out.length, test::framed("Who?.").size());
    const Reply r = wait(held);
    EXPECT_EQ(std::string(r.data.begin(), r.data.end()), test::framed("I am Torvik QL.R.T."));
    EXPECT_EQ(wait(client_->start_interrupt(notify)).status, usb_redir_success);
    // A reply longer than a packet fills one request in full packets.
    EXPECT_EQ(round_trip("UART1.Status."), "\nUART1 baud rate is 115200 bit/s\r");
}

// Refused requests come back as stalls, and the device answers the next one.
TEST_F(UsbRedir, StallsGoBackAndTheDeviceCarriesOn) {
    configure();
    struct Case {
        const char* what;
        uint8_t type, request;
        uint16_t value, index, length;
    };
    const Case cases[] = {
        {"device qualifier of a full-speed device", 0x80, 6, 0x0600, 0, 10},
        {"a string that is not there", 0x80, 6, 0x0309, 0x0409, 255},
        {"a request no one defined", 0xC0, 0x55, 0, 0, 4},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wait(client_->control(c.type, c.request, c.value, c.index, c.length)).status, usb_redir_stall)
            << c.what;
        EXPECT_EQ(wait(client_->control(0x80, 6, 0x0100, 0, 18)).data.size(), 18u) << "after " << c.what;
    }
    EXPECT_EQ(round_trip("Who?."), test::framed("I am Torvik QL.R.T."));
}

// The client's reset is a bus reset: what was pending ends, the device comes
// back unconfigured at its address, and a new configuration carries commands.
TEST_F(UsbRedir, ResetEndsTransfersAndTheDeviceComesBack) {
    configure();
    EXPECT_EQ(round_trip("Who?."), test::framed("I am Torvik QL.R.T."));
    const uint64_t held = client_->bulk(bulk_in_, 64);
    client_->reset();
    EXPECT_EQ(wait(held).status, usb_redir_ioerror);
    EXPECT_EQ(wait(client_->control(0x80, 6, 0x0100, 0, 18)).data.size(), 18u);
    EXPECT_EQ(wait(client_->control(0x80, 8, 0, 0, 1)).data, std::vector<uint8_t>{0});  // GET_CONFIGURATION
    EXPECT_EQ(client_->disconnects, 0);
    ASSERT_EQ(wait(client_->set_configuration(1)).status, usb_redir_success);
    EXPECT_EQ(round_trip("Who?."), test::framed("I am Torvik QL.R.T."));
}

// A halted bulk IN endpoint answers with stalls until the client clears the
// halt; the pipe then restarts at DATA0 on both sides and nothing is lost.
TEST_F(UsbRedir, HaltedEndpointStallsUntilCleared) {
    configure();
    EXPECT_EQ(round_trip("Who?."), test::framed("I am Torvik QL.R.T."));                   // the toggle is at DATA1 now
    ASSERT_EQ(wait(client_->control(0x02, 3, 0, bulk_in_, 0)).status, usb_redir_success);  // SET_FEATURE(HALT)
    EXPECT_EQ(wait(client_->bulk(bulk_in_, 64)).status, usb_redir_stall);
    ASSERT_EQ(wait(client_->control(0x02, 1, 0, bulk_in_, 0)).status, usb_redir_success);  // CLEAR_FEATURE(HALT)
    EXPECT_EQ(round_trip("Who?."), test::framed("I am Torvik QL.R.T."));
    EXPECT_EQ(round_trip("Who?."), test::framed("I am Torvik QL.R.T."));
}

// Requests the device cannot take are refused with the status a host gives
// them, and the device goes on working.
TEST_F(UsbRedir, RequestsItCannotTakeAreRefused) {
    // Before the configuration is set, no endpoint but 0 takes transfers.
    ASSERT_TRUE(pump([&] { return client_->connects > 0; })) << server_.error();
    EXPECT_EQ(wait(client_->bulk(0x81, 64)).status, usb_redir_inval);
    EXPECT_EQ(wait(client_->set_configuration(7)).status, usb_redir_stall);
    configure();
    struct Case {
        const char* what;
        uint8_t ep;
        uint32_t length;
        int status;
    };
    const Case cases[] = {
        {"an endpoint the configuration does not have", 0x85, 64, usb_redir_inval},
        {"the interrupt endpoint as a bulk one", client_->endpoints(usb_redir_type_interrupt)[0], 16, usb_redir_inval},
        {"more than a transfer may carry", bulk_in_, sim::UsbRedirServer::kMaxTransfer + 1, usb_redir_inval},
    };
    for (const Case& c : cases) EXPECT_EQ(wait(client_->bulk(c.ep, c.length)).status, c.status) << c.what;
    EXPECT_EQ(round_trip("Who?."), test::framed("I am Torvik QL.R.T."));
}

TEST_F(UsbRedir, CancelledRequestComesBackCancelled) {
    configure();
    const uint64_t held = client_->bulk(bulk_in_, 64);
    pump([] { return false; }, sim::ms(10));
    client_->cancel(held);
    EXPECT_EQ(wait(held).status, usb_redir_cancelled);
    EXPECT_EQ(round_trip("Who?."), test::framed("I am Torvik QL.R.T."));
}

// The client leaving unplugs the board; the next one finds it again.
TEST_F(UsbRedir, ClientLeavingUnplugsTheBoard) {
    configure();
    EXPECT_TRUE(board_.chip.usb->vbus());
    client_.reset();
    ASSERT_TRUE(pump([&] { return !server_.client_connected(); }));
    EXPECT_FALSE(board_.chip.usb->vbus());
    client_ = std::make_unique<Client>(server_.port());
    configure();
    EXPECT_EQ(server_.presentations(), 2);
    EXPECT_EQ(server_.connections(), 2);
    EXPECT_EQ(round_trip("Who?."), test::framed("I am Torvik QL.R.T."));
}

}  // namespace
