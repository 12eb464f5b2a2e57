// UART7 on a pseudo-terminal: text lines a program writes there come back on
// the USB link as checksummed "UART7Rx=" report lines, and text the host
// sends to UART7 reaches the program.
#include <gtest/gtest.h>

#include <string>

#include "crc.h"
#include "log_support.h"

namespace {

using namespace tool;

TEST(Uart7Pty, LinesFromTheProgramComeBackAsReportLines) {
    TempDir dir;
    const std::string usb = dir / "usb", uart7 = dir / "uart7";
    SimProcess sim(dir, {"--usb", usb, "--uart7", "pty:" + uart7, "--for", "120"});
    ASSERT_TRUE(sim.made(usb, 30) && sim.made(uart7, 30)) << sim.err();
    PtyClient host(usb), device(uart7);
    ASSERT_TRUE(host.ok() && device.ok());

    ASSERT_TRUE(host.write(test::framed("Who?.")));
    ASSERT_TRUE(host.wait_for(test::framed("I am Torvik QL.R.T."), 30)) << host.received() << sim.err();
    ASSERT_TRUE(host.write(test::framed("UART7.Initial=1C200.")));
    ASSERT_TRUE(host.wait_for("\nUART7 baud rate is 115200 bit/s\r", 10)) << host.received();
    EXPECT_NE(host.received().find(test::framed("UART7.Initial=1C200.OK.")), std::string::npos);

    // Two lines in one write, the line feed after the first one ignored, and
    // a line that arrives in pieces. Each report carries the CRC of its content.
    ASSERT_TRUE(device.write("Hello UART7\r\nsecond line\r"));
    ASSERT_TRUE(device.write("3rd"));
    ASSERT_TRUE(device.write(" one\r"));
    const std::string reports = test::framed("UART7Rx=Hello UART7.") + test::framed("UART7Rx=second line.") +
                                test::framed("UART7Rx=3rd one.");
    ASSERT_TRUE(host.wait_for(reports, 10)) << host.received();
    const std::string& all = host.received();
    EXPECT_EQ(all.substr(all.size() - reports.size()), reports) << "nothing else after the reports";

    ASSERT_TRUE(host.write(test::framed("UART7.Sent=to the device.")));
    ASSERT_TRUE(device.wait_for("to the device", 10)) << device.received();
    EXPECT_EQ(device.received(), "to the device") << "the text exactly, no line end added";
    EXPECT_TRUE(host.wait_for(test::framed("UART7.Sent=to the device.OK."), 10)) << host.received();
}

}  // namespace
