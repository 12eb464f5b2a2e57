// The USB device as the host's CDC driver sees it: the function in the
// configuration and the serial-port requests (the identity strings and the
// line coding read-back are in usb_host_test.cpp).
#include <string>
#include <vector>

#include "board_fixture.h"
#include "usb_dev_serial.h"

namespace {

using Enumeration = BoardTest;

TEST_F(Enumeration, ConfigurationIsOneCdcAcmFunctionWithItsThreeEndpoints) {
    const sim::UsbHost::Descriptors& d = host().descriptors();
    EXPECT_EQ(d.vid, 0x1CBE);
    EXPECT_EQ(d.pid, 0x0002);
    EXPECT_EQ(d.device_class, 0x02);
    EXPECT_EQ(d.ep0_max_packet, 64);
    // Two interfaces (2 × 9) and three endpoints (3 × 7) after the 9-byte configuration header
    // make 48 bytes; the other 19 are the class-specific descriptors.
    EXPECT_EQ(d.configuration.size(), 67u);
    EXPECT_EQ(d.configuration_value, 1);
    EXPECT_FALSE(d.remote_wakeup);
    // These are string indexes, not the strings; 4 belongs to the first interface below.
    EXPECT_EQ(d.manufacturer, 1);
    EXPECT_EQ(d.product, 2);
    EXPECT_EQ(d.serial, 3);
    EXPECT_EQ(d.configuration_string, 5);

    ASSERT_EQ(d.interfaces.size(), 2u);
    EXPECT_EQ(d.interfaces[0].cls, 0x02);
    EXPECT_EQ(d.interfaces[0].subclass, 0x02);
    EXPECT_EQ(d.interfaces[0].string, 4);
    EXPECT_EQ(d.interfaces[1].cls, 0x0A);
    EXPECT_EQ(d.acm_capabilities, 0x06);  // line coding and control lines, break
    EXPECT_EQ(d.comm_interface, 0);
    EXPECT_EQ(d.data_interface, 1);
    // Bit 7 of an address marks the direction to the host, so 0x81 and 0x01 are two endpoints
    // sharing number 1. Attributes 3 means an interrupt endpoint.
    EXPECT_EQ(d.notify.address, 0x82);
    EXPECT_EQ(d.notify.attributes, 3);
    EXPECT_EQ(d.bulk_in.address, 0x81);
    EXPECT_EQ(d.bulk_in.max_packet, 64);
    EXPECT_EQ(d.bulk_out.address, 0x01);
    EXPECT_EQ(d.bulk_out.max_packet, 64);
    EXPECT_EQ(FW(g_bUSBConfigured), 1);
}

// Outcomes of the control transfers after the first `from`.
std::vector<sim::UsbHost::Outcome> outcomes(const sim::UsbHost& h, size_t from) {
    // Taking the log size before the requests as `from` keeps the enumeration's own transfers out
    // of the result.
    std::vector<sim::UsbHost::Outcome> v;
    for (size_t i = from; i < h.control_log().size(); ++i) v.push_back(h.control_log()[i].outcome);
    return v;
}
constexpr sim::UsbHost::Outcome kOk = sim::UsbHost::Outcome::Ok;

TEST_F(Enumeration, BreakHoldsTheFlagUntilClearedOrTimedOutAndTrafficGoesOn) {
    const size_t from = host().control_log().size();
    host().set_control_line_state(false, false);
    // In the CDC request 0xFFFF means a break without end, 0 ends it, and other values are a
    // duration in milliseconds.
    host().send_break(0xFFFF);
    // Requests are queued, so the flag is read once the host has no control transfer left.
    ASSERT_TRUE(run_until([&] { return !host().control_busy(); }));
    EXPECT_EQ(FW(g_bSendingBreak), 1);
    host().set_control_line_state(true, false);
    host().send_break(0);
    ASSERT_TRUE(run_until([&] { return !host().control_busy(); }));
    EXPECT_EQ(FW(g_bSendingBreak), 0);
    host().send_break(20);  // timed: ends by itself
    ASSERT_TRUE(run_until([&] { return !host().control_busy(); }));
    EXPECT_EQ(FW(g_bSendingBreak), 1);
    // 30 ms outlasts the 20 ms break, and no request to end it is sent.
    run_ms(30);
    EXPECT_EQ(FW(g_bSendingBreak), 0);
    // Two line-state requests and three breaks make the five; a stalled one would show here even
    // if the flag looked right.
    EXPECT_EQ(outcomes(host(), from), std::vector(5, kOk));

    // A full command and reply shows that both bulk directions still work after the breaks.
    host().write(test::framed("Who?."));
    ASSERT_TRUE(wait_output(test::framed("I am Torvik QL.R.T.").size()));
    EXPECT_EQ(take_output(), test::framed("I am Torvik QL.R.T."));
    EXPECT_EQ(FW(g_bUSBConfigured), 1);
}

}  // namespace
