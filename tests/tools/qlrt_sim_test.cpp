// qlrt-sim as a user runs it: the board's USB serial link on a pseudo-terminal
// that an ordinary serial program opens; the command-line interface.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "crc.h"
#include "log_support.h"

namespace {

// Generous bounds for a busy machine; nothing here is asserted on time.
constexpr auto kStartBound = std::chrono::seconds(20);
constexpr auto kReplyBound = std::chrono::seconds(10);

struct Outcome {
    int status = -1;
    std::string out, err;
};

// qlrt-sim in a folder of its own ("@DIR@" in an argument names it), through
// the tool tests' one process helper.
class Sim {
public:
    explicit Sim(std::vector<std::string> args) : proc_(dir_, in_dir(std::move(args))) {}
    std::string dir() const { return dir_.path(); }
    void terminate() { proc_.terminate(); }
    bool exited() { return !proc_.running(); }
    Outcome wait() {
        const auto status = proc_.wait(60);
        return {status ? *status : -1, proc_.out(), proc_.err()};
    }

private:
    std::vector<std::string> in_dir(std::vector<std::string> args) const {
        for (std::string& a : args)
            if (const size_t at = a.find("@DIR@"); at != std::string::npos) a.replace(at, 5, dir_.path());
        return args;
    }
    tool::TempDir dir_;
    tool::SimProcess proc_;
};

// Opens the link like a serial program: raw, 8 data bits, no echo.
int open_serial(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) return -1;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    cfsetspeed(&t, B115200);
    t.c_cflag |= CLOCAL | CREAD;
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

bool wait_for_path(const std::string& path, Sim& p) {
    const auto end = std::chrono::steady_clock::now() + kStartBound;
    struct stat st {};
    while (std::chrono::steady_clock::now() < end) {
        if (::stat(path.c_str(), &st) == 0) return true;
        if (p.exited()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Reads until `want` bytes have arrived (or the bound passes / the sim ends).
std::string read_bytes(int fd, size_t want) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + kReplyBound;
    while (got.size() < want && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        if (p.revents & (POLLHUP | POLLERR)) break;
        char buf[512];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

TEST(QlrtSim, UsbLinkOnAPseudoTerminalCarriesCommandsAndReplies) {
    Sim sim({"--usb", "@DIR@/ttyQLRT", "--for", "4"});
    const std::string link = sim.dir() + "/ttyQLRT";
    ASSERT_TRUE(wait_for_path(link, sim)) << sim.wait().err;
    struct stat st {};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    const int fd = open_serial(link);
    ASSERT_GE(fd, 0);

    const std::string identity = "\nI am Torvik QL.R.T.44FE\r";
    const struct {
        const char* name;
        std::string send;
        std::string expect;
    } cases[] = {
        {"identity", "\nWho?.5DEC\r", identity},
        {"bad CRC", "\nWho?.5DED\r", "\n!!!USB_Rx_CRC Error !!!\r"},
        {"two frames in one write", "\nWho?.5DEC\r\nWho?.5DED\r", identity + "\n!!!USB_Rx_CRC Error !!!\r"},
        {"frame split over writes", "\nWho", ""},
        {"rest of the split frame", "?.5DEC\r", identity},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::write(fd, c.send.data(), c.send.size()), static_cast<ssize_t>(c.send.size()));
        if (!c.expect.empty()) {
            EXPECT_EQ(read_bytes(fd, c.expect.size()), c.expect);
        }
    }
    ::close(fd);

    const Outcome r = sim.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(::lstat(link.c_str(), &st), 0) << "the symlink outlived qlrt-sim";
}

// As fast as the host allows, the link still answers every command.
TEST(QlrtSim, AtFullSpeedThePseudoTerminalKeepsAnswering) {
    Sim sim({"--usb", "@DIR@/tty", "--speed", "max"});
    const std::string link = sim.dir() + "/tty";
    ASSERT_TRUE(wait_for_path(link, sim)) << sim.wait().err;
    const int fd = open_serial(link);
    ASSERT_GE(fd, 0);
    const std::string identity = "\nI am Torvik QL.R.T.44FE\r";
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(::write(fd, "\nWho?.5DEC\r", 11), 11);
        EXPECT_EQ(read_bytes(fd, identity.size()), identity) << "command " << i;
    }
    ::close(fd);
    sim.terminate();
    const Outcome r = sim.wait();
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(QlrtSim, SigtermEndsTheRunAndRemovesTheSymlink) {
    Sim sim({"--usb", "@DIR@/tty"});
    const std::string link = sim.dir() + "/tty";
    ASSERT_TRUE(wait_for_path(link, sim)) << sim.wait().err;
    sim.terminate();
    const Outcome r = sim.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st {};
    EXPECT_NE(::lstat(link.c_str(), &st), 0);
}

TEST(QlrtSim, HelpDescribesEveryOption) {
    Sim sim({"--help"});
    const Outcome r = sim.wait();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (const char* opt :
         {"--usb PATH", "--for SECONDS", "--speed N|max", "--eeprom FILE", "--strap-low", "--help", "Exit status"})
        EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
}

TEST(QlrtSim, BadArgumentsAreUsageErrors) {
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"--for"}, "--for needs a value"},
        {{"--for", "abc"}, "not 'abc'"},
        {{"--for", "-1"}, "not '-1'"},
        {{"--for", "2x"}, "not '2x'"},
        {{"--for=nan"}, "not 'nan'"},
        {{"--usb"}, "--usb needs a value"},
        {{"--usb="}, "--usb needs a path"},
        {{"--usb", "a", "--usb", "b"}, "--usb given twice"},
        {{"stray"}, "unexpected argument 'stray'"},
        {{"--speed", "0"}, "--speed needs a number above 0 or max, not '0'"},
        {{"--speed", "fast"}, "not 'fast'"},
        {{"--speed=-2"}, "not '-2'"},
        {{"--speed", "2", "--speed", "max"}, "--speed given twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        Sim sim(c.args);
        const Outcome r = sim.wait();
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

TEST(QlrtSim, RefusesToReplaceAFileThatIsNotASymlink) {
    Sim probe({"--help"});
    (void)probe.wait();
    const std::string path = probe.dir() + "/plain";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    Sim sim({"--usb", path, "--for", "1"});
    const Outcome r = sim.wait();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("exists and is not a symlink"), std::string::npos) << r.err;
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

}  // namespace
