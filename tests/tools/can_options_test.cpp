// qlrt-sim's CAN options: the nodes on the board's bus and their bit rate.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "crc.h"
#include "log_support.h"

namespace {

using namespace tool;
using Args = std::vector<std::string>;

// Each row is one complete argument list. The item split is checked through the quoted value:
// "echo,,ack" and "echo," both contain an item of no characters, so both expect not '', while a
// wholly empty list has a message of its own.
TEST(CanOptions, BadValuesAreUsageErrors) {
    TempDir dir;
    const struct Case {
        const char* what;
        Args args;
        // Text expected in the error. A short entry such as not '65536' pins just the rejected
        // value, and a longer one also pins the wording around it.
        const char* message;
    } cases[] = {
        {"unknown node", {"--can", "loopback"}, "not 'loopback'"},
        {"empty list", {"--can", ""}, "--can needs a list of"},
        {"empty item", {"--can", "echo,,ack"}, "not ''"},
        {"trailing comma", {"--can", "echo,"}, "not ''"},
        {"none with another node", {"--can", "none,echo"}, "none cannot be combined"},
        {"socketcand without a port", {"--can", "socketcand"}, "not 'socketcand'"},
        {"socketcand port empty", {"--can", "socketcand:"}, "socketcand needs a port from 1 to 65535, not ''"},
        {"socketcand port 0", {"--can", "socketcand:0"}, "not '0'"},
        {"socketcand port too large", {"--can", "socketcand:65536"}, "not '65536'"},
        {"socketcand port not a number", {"--can", "socketcand:http"}, "not 'http'"},
        {"two servers on one port",
         {"--can", "socketcand:29536,socketcand:29536"},
         "two socketcand servers on port 29536"},
        {"missing nodes", {"--can"}, "--can needs a value"},
        {"--can given twice", {"--can", "echo", "--can", "ack"}, "--can given twice"},
        {"rate 0", {"--can-rate", "0"}, "--can-rate needs a bit rate from 1 to 1M bit/s (500000, 500k, 1M), not '0'"},
        {"rate above 1 Mbit/s", {"--can-rate", "1000001"}, "not '1000001'"},
        {"rate above 1M with a unit", {"--can-rate", "1.1M"}, "not '1.1M'"},
        {"rate with an unknown unit", {"--can-rate", "500kb"}, "not '500kb'"},
        {"rate not whole", {"--can-rate", "500.5"}, "not '500.5'"},
        {"negative rate", {"--can-rate", "-500000"}, "not '-500000'"},
        {"missing rate", {"--can-rate"}, "--can-rate needs a value"},
        {"rate given twice", {"--can-rate", "500000", "--can-rate=250000"}, "--can-rate given twice"},
    };
    for (const Case& c : cases) {
        // All rows share one loop, so this label is what tells which of them failed.
        SCOPED_TRACE(c.what);
        expect_usage_error(dir, c.args, c.message);
    }
}

TEST(CanOptions, HelpNamesTheNodesAndTheRate) {
    TempDir dir;
    const RunResult r = run_sim(dir, {"--help"}, 30);
    EXPECT_EQ(r.status, 0);
    // Only these words are pinned, so the help text around them can change freely. EXPECT lets one
    // run list each missing word.
    for (const char* word : {"--can NODES", "echo", "ack", "socketcand:PORT", "none", "--can-rate BPS", "500000"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
}

// A port taken by another program: the bridge cannot listen, the start fails.
TEST(CanOptions, BusySocketcandPortStopsTheStart) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    // The port stays 0 from the initializer, so bind lets the kernel pick a free one, and
    // getsockname below writes the chosen port back into the same struct.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    // getsockname reads this as the buffer's size before it overwrites it, so it must be set
    // first.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    TempDir dir;
    // The listening socket stays open across this run, which keeps the port taken. The port is in
    // network byte order and needs ntohs before it is printed.
    const RunResult r = run_sim(dir, {"--can", "socketcand:" + std::to_string(ntohs(a.sin_port)), "--for", "1"}, 30);
    ::close(fd);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(std::to_string(ntohs(a.sin_port))), std::string::npos) << r.err;
}

// A port no program listens on now (the kernel's pick, given back at once).
uint16_t free_port() {
    // The checks below stop at the first call that fails, so errno still belongs to that call.
    // ADD_FAILURE is used because ASSERT macros cannot return from a function with a value; after
    // a failure the result is port 0.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        ADD_FAILURE() << "no port of the kernel's pick: " << std::strerror(errno);
    // Closed before the return, so that the caller's program can bind the port itself.
    if (fd >= 0) ::close(fd);
    return ntohs(a.sin_port);
}

// qlrt-sim with a socketcand bridge: a python-can program's frame is reported
// on the USB link, and the board's frame reaches the program.
TEST(CanOptions, PythonCanThroughQlrtSim) {
    TempDir dir;
    const std::string usb = dir / "usb";
    const uint16_t port = free_port();
    // The rate as qlrt-can takes it.
    SimProcess sim(dir,
                   {"--usb", usb, "--can", "socketcand:" + std::to_string(port), "--can-rate", "1M", "--for", "120"});
    ASSERT_TRUE(sim.made(usb, 30)) << sim.err();
    PtyClient host(usb);
    ASSERT_TRUE(host.ok());
    // The rate is hexadecimal: F4240 is 1000000, the same as the 1M given to --can-rate.
    ASSERT_TRUE(host.write(test::framed("CANBus.CANID=1.") + test::framed("CANBus.Initial=F4240.")));
    ASSERT_TRUE(host.wait_for(test::framed("CANBus.Initial=F4240.OK."), 30)) << host.received() << sim.err();

    const std::string script = dir / "client.py";
    // The temporary stream is destroyed at the end of this statement, so the script is flushed and
    // closed before python opens it.
    std::ofstream(script) << R"PY(
import sys, can
bus = can.Bus(interface='socketcand', host='127.0.0.1', port=int(sys.argv[1]), channel='can0')
bus.send(can.Message(arbitration_id=0x123, is_extended_id=False, data=[0x11, 0x22, 0x33]))
m = bus.recv(30)
print('timeout' if m is None else '%X %s' % (m.arbitration_id, m.data.hex()))
bus.shutdown()
)PY";
    SimProcess py(dir, SimProcess::Program{"/usr/bin/python3"}, {script, std::to_string(port)});
    // The script sends before it receives, so this report also proves that the client is
    // connected. The board's frame must wait for that, or no program would be there to take it.
    ASSERT_TRUE(host.wait_for("\nCANBus.SDID=0123.DATA=112233.2309\r", 30)) << host.received() << py.err();
    ASSERT_TRUE(host.write(test::framed("CANBus.CANID=7FF.DATA=AB.")));
    ASSERT_EQ(py.wait(30), 0) << py.err();
    // The script exits with 0 even when recv gives up and it prints "timeout", so this comparison,
    // not the exit status, proves that the frame arrived.
    EXPECT_EQ(py.out(), "7FF ab\n");
}

// Settings word 0 kept in the EEPROM image: the next start reads it back, and
// the port stays off, its rate 0, until the host starts it.
TEST(CanOptions, StoredBitRateIsKeptAndThePortStartsOff) {
    TempDir dir;
    const std::string usb = dir / "usb", eeprom = dir / "eeprom.img";
    {
        // The inner scope ends this simulator and its client before the second start uses the same
        // link path and EEPROM image.
        SimProcess sim(dir, {"--usb", usb, "--eeprom", eeprom, "--for", "120"});
        ASSERT_TRUE(sim.made(usb, 30)) << sim.err();
        PtyClient host(usb);
        ASSERT_TRUE(host.ok());
        // Hexadecimal 0003D090 is 250000, which the replies print in decimal.
        ASSERT_TRUE(host.write(test::framed("EEPROM.W16Add=0.DATA=0003D090.")));
        ASSERT_TRUE(host.wait_for("\nEERPOM_Add=0, EEPROM_WriteData=250000, 4\r", 30)) << host.received();
        sim.stop();
    }
    // Nothing writes the word again after this start, so the 250000 read below has to come from
    // the image.
    SimProcess sim(dir, {"--usb", usb, "--eeprom", eeprom, "--for", "120"});
    ASSERT_TRUE(sim.made(usb, 30)) << sim.err();
    PtyClient host(usb);
    ASSERT_TRUE(host.ok());
    ASSERT_TRUE(host.write(test::framed("EEPROM.R16Add=0.")));
    EXPECT_TRUE(host.wait_for("\nEERPOM_Add=0, EEPROM_ReadData=250000\r", 30)) << host.received();
    ASSERT_TRUE(host.write(test::framed("CANBus.Status.")));
    EXPECT_TRUE(host.wait_for("\nCANBus Speed is 0 KHz\r\nCANBus Extend ID\r", 30)) << host.received();
}

// qlrt-sim with an echo node: a frame the host sends comes back as its report.
TEST(CanOptions, EchoNodeAnswersThroughTheUsbLink) {
    TempDir dir;
    const std::string usb = dir / "usb";
    SimProcess sim(dir, {"--usb", usb, "--can", "echo", "--can-rate", "250k", "--for", "120"});
    ASSERT_TRUE(sim.made(usb, 30)) << sim.err();
    PtyClient host(usb);
    ASSERT_TRUE(host.ok());
    // 3D090 is 250000, matching the 250k on the command line.
    ASSERT_TRUE(host.write(test::framed("CANBus.Initial=3D090.")));
    ASSERT_TRUE(host.wait_for(test::framed("CANBus.Initial=3D090.OK."), 30)) << host.received() << sim.err();
    ASSERT_TRUE(host.write(test::framed("CANBus.CANEXID=18FF50E5.DATA=0102030405060708.")));
    // The command says CANEXID and the report EXID, so the sent text coming back unchanged could
    // not satisfy this match.
    EXPECT_TRUE(host.wait_for("\nCANBus.EXID=18FF50E5.DATA=0102030405060708.E082\r", 10)) << host.received();
}

}  // namespace
