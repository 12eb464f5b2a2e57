// The port and flash commands through qlrt-sim's USB pseudo-terminal, opened
// like /dev/ttyACM0 by an ordinary serial program: exact bytes back.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "crc.h"
#include "log_support.h"

namespace {

using tool::PtyClient;
using tool::SimProcess;
using tool::TempDir;

// Drives the simulator end to end: each test starts its own instance, writes framed command lines
// to its pseudo-terminal and compares the replies byte for byte. SetUp() opens the terminal only
// after the simulator has made it, and expect() handles one command with its reply. Command order
// matters within a test, because a port initialised or a switch toggled by one command changes
// later replies.
class UsbPtyCommands : public ::testing::Test {
protected:
    // Built top down and destroyed bottom up: sim needs dir and usb for its arguments, and host is
    // released before sim.
    TempDir dir;
    std::string usb = dir / "ttyACM0";
    // No Modbus devices: only the test records advance the record numbering.
    SimProcess sim{dir, {"--usb", usb, "--uart0", "none", "--uart1", "none", "--for", "30"}};
    std::unique_ptr<PtyClient> host;

    void SetUp() override {
        ASSERT_TRUE(sim.made(usb, 10)) << sim.err();
        host = std::make_unique<PtyClient>(usb);
        ASSERT_TRUE(host->ok());
    }
    // Sends one command line and waits for `reply` to arrive after everything
    // received before it.
    void expect(const std::string& command, const std::string& reply) {
        const size_t before = host->received().size();
        ASSERT_TRUE(host->write(test::framed(command)));
        ASSERT_TRUE(host->wait_for(reply, 10)) << "after " << command << " got: " << host->received().substr(before);
        // The reply must begin exactly where the earlier input ended, so stray output ahead of it
        // fails even when the reply itself arrived.
        EXPECT_EQ(host->received().substr(before, reply.size()), reply) << command;
    }
};

std::string line(const std::string& text) { return "\n" + text + "\r"; }

TEST_F(UsbPtyCommands, UartCommandsAnswerByteForByte) {
    expect("UART7.Sent=Hi.", "Please initial UART7 before used");
    expect("UART7.Status.", line("UART7 baud rate is 115200 bit/s"));
    // Rates are hexadecimal: 1C200 is 115200, and 2580 below is 9600.
    expect("UART1.Initial=1C200.", test::framed("UART1.Initial=1C200.OK.") + line("UART1 baud rate is 115200 bit/s"));
    EXPECT_EQ(test::framed("UART1.Initial=1C200.OK."), "\nUART1.Initial=1C200.OK.9B63\r");
    expect("UART1.Sent=Hello.", "\nUART1.Sent=Hello.OK.F14F\r");
    expect("UART7.Initial=2580.", test::framed("UART7.Initial=2580.OK.") + line("UART7 baud rate is 9600 bit/s"));
    expect("UART7.Sent=Hi.", test::framed("UART7.Sent=Hi.OK."));
}

TEST_F(UsbPtyCommands, FlashWriteThenReadBack) {
    // The address is hexadecimal, 1000 being 4096. The rightmost pair is byte 0, so 0102 reads
    // back as 01 at index 1 and 02 at index 0.
    expect("SFA.W8Add=1000.DATA=0102.",
           line(" Write address 4096 ") + line(" Write N 02 ") + line(" SPI Flash A Write done "));
    expect("SFA.R8Add=1000.DATA=02.", line(" Flash_A Data[01] is 01 ") + line(" Flash_A Data[00] is 02 "));
}

TEST_F(UsbPtyCommands, StopSwitchesOnTheOnceASecondTestRecord) {
    expect("Stop.", line(" Test is 255 "));
    const size_t from = host->received().size();
    const std::string three = line(" Write Data Address 0") + line(" Write Data Address 1024") +
                              line(" Write Data Address 2048");
    ASSERT_TRUE(host->wait_for(three, 10)) << host->received().substr(from);
    EXPECT_EQ(host->received().substr(from, three.size()), three);
    expect("Stop.", line(" Test is 0 "));
}

}  // namespace
