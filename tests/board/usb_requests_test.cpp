// Standard and class requests beyond what enumeration sends, carried out
// transaction by transaction on the controller's bus side while the virtual
// host sits configured and idle on endpoint 0.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "usb_dev_serial.h"

namespace {

using Handshake = sim::UsbController::Handshake;
using Bytes = std::vector<uint8_t>;

// Drives the device one bus transaction at a time, so a test sees each handshake, data toggle and
// packet boundary. control() builds a whole transfer from SETUP, data and status stages and sends
// each IN and OUT through until_answered(), which lets virtual time pass while the firmware
// prepares its reply. The tests then compare the returned bytes, or the STALL, with what they
// expect. One device lives through a whole test, so requests act on the state that earlier ones
// left behind.
class UsbRequests : public BoardTest {
protected:
    // Retries a transaction while the device NAKs, letting the firmware run.
    template <class Txn>
    Handshake until_answered(Txn txn) {
        // At most 500 tries 20 us apart, which is 10 ms of virtual time. A device that still NAKs
        // then yields Timeout, which the callers' Ack expectations report as a failure.
        for (int i = 0; i < 500; ++i) {
            const Handshake h = txn();
            if (h != Handshake::Nak) return h;
            board.run_for(sim::us(20));
        }
        return Handshake::Timeout;
    }

    // One control transfer; the IN data (empty for none), or nothing when the
    // device answered with STALL.
    std::optional<Bytes> control(std::array<uint8_t, 8> s, Bytes out = {}) {
        sim::UsbController& dev = *board.chip.usb;
        const uint8_t addr = dev.address();
        uint8_t pkt[8];
        std::copy(s.begin(), s.end(), pkt);
        EXPECT_EQ(dev.setup(addr, pkt), Handshake::Ack);
        // wLength is little-endian in bytes 6 and 7, and bit 7 of byte 0 gives the direction. For
        // an OUT transfer the caller must keep wLength equal to out.size(), as nothing here
        // compares them.
        const size_t length = s[6] | s[7] << 8;
        const bool in_dir = s[0] & 0x80;
        Bytes got, packet;
        // SETUP counts as DATA0, so the first data packet in either direction is DATA1 and the
        // toggle alternates from there.
        bool toggle = true, data1 = false;
        if (length != 0 && in_dir) {
            for (;;) {
                const Handshake h = until_answered([&] { return dev.in(addr, 0, packet, data1); });
                if (h == Handshake::Stall) return std::nullopt;
                EXPECT_EQ(h, Handshake::Ack);
                // EXPECT_EQ only records the failure, so the loop has to be left explicitly. The
                // result then looks like a STALL, but the test has already failed.
                if (h != Handshake::Ack) return std::nullopt;
                EXPECT_EQ(data1, toggle);
                toggle = !toggle;
                got.insert(got.end(), packet.begin(), packet.end());
                // A packet under 64 bytes ends the stage early: the serial number string asks for
                // 255 bytes and stops after 18. A reply that is a multiple of 64 but shorter than
                // wLength needs a zero-length packet to end it.
                if (packet.size() < 64 || got.size() >= length) break;
            }
            // The status stage runs against the data direction, here as an empty OUT that is DATA1
            // whatever the toggle reached.
            EXPECT_EQ(until_answered([&] { return dev.out(addr, 0, nullptr, 0, true); }), Handshake::Ack);
            return got;
        }
        // Skipped when there is no data stage, leaving just the status IN below.
        for (size_t at = 0; at < out.size(); at += 64) {
            const size_t n = std::min<size_t>(64, out.size() - at);
            const Handshake h = until_answered([&] { return dev.out(addr, 0, out.data() + at, n, toggle); });
            if (h == Handshake::Stall) return std::nullopt;
            EXPECT_EQ(h, Handshake::Ack);
            toggle = !toggle;
        }
        const Handshake h = until_answered([&] { return dev.in(addr, 0, packet, data1); });
        if (h == Handshake::Stall) return std::nullopt;
        EXPECT_EQ(h, Handshake::Ack);
        EXPECT_TRUE(packet.empty());
        return got;
    }
};

struct RequestCase {
    const char* what;
    std::array<uint8_t, 8> setup;
    std::optional<Bytes> answer;  // nothing: STALL
};

// An empty optional and an optional holding no bytes compare unequal, which keeps a refusal apart
// from a success without data.
const std::optional<Bytes> kStall;
const std::optional<Bytes> kDone = Bytes{};

TEST_F(UsbRequests, StandardRequestsAnswerAndUnsupportedOnesStall) {
    // Order matters: the HALT rows set, read back and clear one endpoint's state, and the last row
    // reads the line coding before anything has changed it.
    const RequestCase cases[] = {
        {"GET_STATUS device: self-powered", {0x80, 0x00, 0, 0, 0, 0, 2, 0}, Bytes{1, 0}},
        {"GET_STATUS interface 1", {0x81, 0x00, 0, 0, 1, 0, 2, 0}, Bytes{0, 0}},
        {"GET_STATUS interface 2", {0x81, 0x00, 0, 0, 2, 0, 2, 0}, kStall},
        {"GET_STATUS bulk OUT", {0x82, 0x00, 0, 0, 0x01, 0, 2, 0}, Bytes{0, 0}},
        {"SET_FEATURE(HALT) bulk OUT", {0x02, 0x03, 0, 0, 0x01, 0, 0, 0}, kDone},
        {"GET_STATUS bulk OUT: halted", {0x82, 0x00, 0, 0, 0x01, 0, 2, 0}, Bytes{1, 0}},
        {"CLEAR_FEATURE(HALT) bulk OUT", {0x02, 0x01, 0, 0, 0x01, 0, 0, 0}, kDone},
        {"GET_STATUS bulk OUT: running", {0x82, 0x00, 0, 0, 0x01, 0, 2, 0}, Bytes{0, 0}},
        {"GET_STATUS endpoint 3", {0x82, 0x00, 0, 0, 0x03, 0, 2, 0}, kStall},
        {"GET_CONFIGURATION", {0x80, 0x08, 0, 0, 0, 0, 1, 0}, Bytes{1}},
        {"GET_INTERFACE 0", {0x81, 0x0A, 0, 0, 0, 0, 1, 0}, Bytes{0}},
        {"SET_INTERFACE 1, alternate 1", {0x01, 0x0B, 1, 0, 1, 0, 0, 0}, kStall},
        {"SET_INTERFACE 0, alternate 0", {0x01, 0x0B, 0, 0, 0, 0, 0, 0}, kDone},
        {"configuration header", {0x80, 0x06, 0, 2, 0, 0, 9, 0}, Bytes{9, 2, 67, 0, 2, 1, 5, 0xC0, 0}},
        {"configuration index 1", {0x80, 0x06, 1, 2, 0, 0, 0xFF, 0}, kStall},
        {"string 6: the table has six", {0x80, 0x06, 6, 3, 0x09, 0x04, 0xFF, 0}, kStall},
        {"string 3: the serial number",
         {0x80, 0x06, 3, 3, 0x09, 0x04, 0xFF, 0},
         Bytes{18, 3, '1', 0, '2', 0, '3', 0, '4', 0, '5', 0, '6', 0, '7', 0, '8', 0}},
        {"device qualifier", {0x80, 0x06, 0, 6, 0, 0, 10, 0}, kStall},
        {"SET_DESCRIPTOR", {0x00, 0x07, 0, 1, 0, 0, 0, 0}, kStall},
        {"SET_FEATURE(DEVICE_REMOTE_WAKEUP)", {0x00, 0x03, 1, 0, 0, 0, 0, 0}, kStall},
        {"SYNCH_FRAME", {0x82, 0x0C, 0, 0, 0x81, 0, 2, 0}, kStall},
        {"vendor request", {0xC0, 0x01, 0, 0, 0, 0, 4, 0}, kStall},
        {"GET_LINE_CODING to the data interface", {0xA1, 0x21, 0, 0, 1, 0, 7, 0}, kStall},
        {"GET_ENCAPSULATED_RESPONSE", {0xA1, 0x01, 0, 0, 0, 0, 16, 0}, kStall},
        {"GET_LINE_CODING", {0xA1, 0x21, 0, 0, 0, 0, 7, 0}, Bytes{0x00, 0xC2, 0x01, 0x00, 0, 0, 8}},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(control(c.setup), c.answer);
    }
    // An OUT data stage the device does not want is refused at its first packet.
    EXPECT_EQ(control({0x21, 0x00, 0, 0, 0, 0, 4, 0}, Bytes{1, 2, 3, 4}), kStall);
    // The rate is little-endian: 0x80, 0x25 is 0x2580, or 9600 baud. It follows the table because
    // GET_LINE_CODING there expects 0x0001C200, or 115200.
    EXPECT_EQ(control({0x21, 0x20, 0, 0, 0, 0, 7, 0}, Bytes{0x80, 0x25, 0, 0, 0, 0, 8}), kDone);

    // The link still carries commands both ways.
    host().write(test::framed("Who?."));
    ASSERT_TRUE(wait_output(test::framed("I am Torvik QL.R.T.").size()));
    EXPECT_EQ(take_output(), test::framed("I am Torvik QL.R.T."));
}

TEST_F(UsbRequests, ConfigurationZeroEndsTheConnectionAndOneStartsItAgain) {
    // The closing full stop is left out, so the receiver is still inside a frame when the
    // configuration goes away.
    host().write("\nWho?");
    run_ms(10);
    ASSERT_EQ(FW(UsbGetRxMsg_EN), 1);
    EXPECT_EQ(control({0x00, 0x09, 0, 0, 0, 0, 0, 0}), kDone);
    run_ms(2);
    EXPECT_EQ(FW(g_bUSBConfigured), 0);
    EXPECT_EQ(FW(UsbGetRxMsg_EN), 0);
    // Endpoint 0 keeps answering without a configuration, and reports the value 0.
    EXPECT_EQ(control({0x80, 0x08, 0, 0, 0, 0, 1, 0}), Bytes{0});
    EXPECT_EQ(control({0x00, 0x09, 1, 0, 0, 0, 0, 0}), kDone);
    run_ms(2);
    EXPECT_EQ(FW(g_bUSBConfigured), 1);
    // A refused configuration number must leave the current one in force, which the next line
    // checks.
    EXPECT_EQ(control({0x00, 0x09, 2, 0, 0, 0, 0, 0}), kStall);
    EXPECT_EQ(FW(g_bUSBConfigured), 1);
}

}  // namespace
