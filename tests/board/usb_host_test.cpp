// The firmware's USB device as the virtual PC sees it: what enumeration reads,
// the serial-port requests of a CDC-ACM driver, and a command line through the
// real bulk pipes.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "crc.h"

namespace {

using Host = sim::UsbHost;
using UsbHostBoardTest = BoardTest;

std::vector<uint8_t> string_descriptor(const std::string& text) {
    std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * text.size()), 3};
    for (char c : text) {
        d.push_back(static_cast<uint8_t>(c));
        d.push_back(0);
    }
    return d;
}

TEST_F(UsbHostBoardTest, EnumerationReadsExactlyTheDescriptors) {
    const Host::Descriptors& d = host().descriptors();
    EXPECT_EQ(d.vid, 0x1CBE);
    EXPECT_EQ(d.pid, 0x0002);
    EXPECT_TRUE(d.self_powered);
    EXPECT_EQ(d.max_power_ma, 0u);
    EXPECT_EQ(d.attributes, 0xC0);
    EXPECT_EQ(d.language, 0x0409);

    // Device (8 bytes at address 0, then in full), the qualifier a full-speed
    // device refuses when it claims USB 2.0, the configuration (header, then
    // whole), then string 0 and every string the descriptors name.
    std::vector<std::string> reads;
    for (const auto& r : host().descriptor_reads())
        reads.push_back(std::to_string(r.type) + "/" + std::to_string(r.index) + (r.stalled ? " stalled" : ""));
    std::vector<std::string> expected{"1/0", "1/0"};
    if (d.usb_version >= 0x0200) expected.push_back("6/0 stalled");
    for (const char* s : {"2/0", "2/0", "3/0", "3/1", "3/2", "3/3", "3/4", "3/5"}) expected.push_back(s);
    EXPECT_EQ(reads, expected);

    const std::map<uint8_t, std::string> strings{{1, "Quillmar"},
                                                 {2, "Orvo"},
                                                 {3, "12345678"},
                                                 {4, "ACM Control Interface"},
                                                 {5, "Self Powered Configuration"}};
    EXPECT_EQ(d.strings, strings);
    EXPECT_EQ(d.serial, 3);
    for (const auto& r : host().descriptor_reads()) {
        if (r.type != 3) continue;
        if (r.index == 0) EXPECT_EQ(r.data, (std::vector<uint8_t>{4, 3, 0x09, 0x04}));
        else EXPECT_EQ(r.data, string_descriptor(strings.at(r.index))) << "string " << int(r.index);
    }
}

TEST_F(UsbHostBoardTest, LineCodingAlwaysReadsBack115200_8N1) {
    EXPECT_EQ(host().line_coding(), (Host::LineCoding{115200, 0, 0, 8}));  // read at enumeration
    host().set_line_coding(9600, 2, 2, 7);                                 // 9600 7E2
    host().get_line_coding();
    ASSERT_TRUE(run_until([&] { return !host().control_busy(); }, 20));
    EXPECT_EQ(host().line_coding(), (Host::LineCoding{115200, 0, 0, 8}));
}

TEST_F(UsbHostBoardTest, SerialPortRequestsChangeNothingInTheTraffic) {
    const std::string identity = test::framed("I am Torvik QL.R.T.");
    EXPECT_EQ(exchange("Who?.", 30), identity);
    const struct {
        const char* name;
        void (*request)(Host&);
    } cases[] = {
        {"9600 7E2", [](Host& h) { h.set_line_coding(9600, 2, 2, 7); }},
        {"DTR and RTS off", [](Host& h) { h.set_control_line_state(false, false); }},
        {"DTR on", [](Host& h) { h.set_control_line_state(true, false); }},
        {"break on", [](Host& h) { h.send_break(0xFFFF); }},
        {"break off", [](Host& h) { h.send_break(0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.request(host());
        EXPECT_EQ(exchange("Who?.", 30), identity);
    }
}

TEST_F(UsbHostBoardTest, ReattachEnumeratesAgainAndTrafficResumes) {
    host().detach();
    run_ms(50);
    EXPECT_FALSE(host().enumerated());
    host().attach();
    ASSERT_TRUE(wait_enumerated());
    EXPECT_EQ(host().enumerations(), 2);
    EXPECT_EQ(exchange("Who?.", 30), test::framed("I am Torvik QL.R.T."));
}

using UsbLinkBoardTest = BoardTest;

TEST_F(UsbLinkBoardTest, ManyFramesInOneWriteAreAllAnsweredInOrder) {
    // 60 frames (660 bytes) in one transfer of 11 packets; 60 replies of
    // 25 bytes (1500 bytes) come back through the library's transmit buffer.
    std::string frames, expected;
    for (int i = 0; i < 60; ++i) {
        frames += test::framed("Who?.");
        expected += test::framed("I am Torvik QL.R.T.");
    }
    send_raw(frames);
    ASSERT_TRUE(run_until([&] { return output().size() >= expected.size(); }, 200));
    EXPECT_EQ(take_output(), expected);
}

}  // namespace
