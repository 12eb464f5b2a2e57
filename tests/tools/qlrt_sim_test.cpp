// qlrt-sim as a user runs it: the board's USB serial link on a pseudo-terminal
// that an ordinary serial program opens; the command-line interface.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "crc.h"

extern char** environ;

namespace {

const std::string kSim = std::string(QLRT_BIN_DIR) + "/qlrt-sim";

// Generous bounds for a busy machine; nothing here is asserted on time.
constexpr auto kStartBound = std::chrono::seconds(20);
constexpr auto kReplyBound = std::chrono::seconds(10);

struct Outcome {
    int status = -1;
    std::string out, err;
};

std::string slurp(int fd) {
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
    return s;
}

// A qlrt-sim process with its stdout and stderr captured in files.
class SimProcess {
public:
    explicit SimProcess(std::vector<std::string> args, const std::string& program = kSim) {
        char tmpl[] = "/tmp/qlrt-sim-test-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        std::vector<std::string> argv{program};
        for (auto& a : args) {
            const size_t at = a.find("@DIR@");
            if (at != std::string::npos) a.replace(at, 5, dir_);
            argv.push_back(a);
        }
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, (dir_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, (dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, cargv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~SimProcess() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        std::system(("rm -rf " + dir_).c_str());
    }
    const std::string& dir() const { return dir_; }
    pid_t pid() const { return pid_; }
    Outcome wait() {
        Outcome r;
        if (pid_ <= 0) return r;
        int st = 0;
        ::waitpid(pid_, &st, 0);
        reaped_ = true;
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        for (auto [name, dst] : {std::pair{"/stdout", &r.out}, std::pair{"/stderr", &r.err}}) {
            const int fd = ::open((dir_ + name).c_str(), O_RDONLY);
            if (fd >= 0) {
                *dst = slurp(fd);
                ::close(fd);
            }
        }
        return r;
    }
    bool exited() {
        if (reaped_) return true;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            reaped_ = true;
            return true;
        }
        return false;
    }

private:
    std::string dir_;
    pid_t pid_ = -1;
    bool reaped_ = false;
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

bool wait_for_path(const std::string& path, SimProcess& p) {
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
    SimProcess sim({"--usb", "@DIR@/ttyQLRT", "--for", "4"});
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
    SimProcess sim({"--usb", "@DIR@/tty", "--speed", "max"});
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
    ::kill(sim.pid(), SIGTERM);
    const Outcome r = sim.wait();
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(QlrtSim, SigtermEndsTheRunAndRemovesTheSymlink) {
    SimProcess sim({"--usb", "@DIR@/tty"});
    const std::string link = sim.dir() + "/tty";
    ASSERT_TRUE(wait_for_path(link, sim)) << sim.wait().err;
    ::kill(sim.pid(), SIGTERM);
    const Outcome r = sim.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st {};
    EXPECT_NE(::lstat(link.c_str(), &st), 0);
}

TEST(QlrtSim, HelpDescribesEveryOption) {
    SimProcess sim({"--help"});
    const Outcome r = sim.wait();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (const char* opt : {"--usb PATH", "--for SECONDS", "--speed N|max", "--eeprom FILE", "--strap-low",
                            "--core CORE", "--image ELF", "--help", "Exit status"})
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
        {{"--core", "arm"}, "--core needs host or chip, not 'arm'"},
        {{"--core", "chip", "--core", "host"}, "--core given twice"},
        {{"--image", "x.elf"}, "--image needs --core chip"},
        {{"--core", "chip", "--image="}, "--image needs a file name"},
        {{"--speed", "0"}, "--speed needs a number above 0 or max, not '0'"},
        {{"--speed", "fast"}, "not 'fast'"},
        {{"--speed=-2"}, "not '-2'"},
        {{"--speed", "2", "--speed", "max"}, "--speed given twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        SimProcess sim(c.args);
        const Outcome r = sim.wait();
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

TEST(QlrtSim, RefusesToReplaceAFileThatIsNotASymlink) {
    SimProcess probe({"--help"});
    (void)probe.wait();
    const std::string path = probe.dir() + "/plain";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    SimProcess sim({"--usb", path, "--for", "1"});
    const Outcome r = sim.wait();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("exists and is not a symlink"), std::string::npos) << r.err;
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// The chip image on the instruction core behind the same pseudo-terminal (the
// optimised program: the emulator is many times slower under the sanitizers).
TEST(QlrtSim, ChipCoreRunsTheImageBehindThePseudoTerminal) {
    SimProcess sim({"--core", "chip", "--usb", "@DIR@/tty", "--for", "1"}, QLRT_RELEASE_BIN_DIR "/qlrt-sim");
    const std::string link = sim.dir() + "/tty";
    ASSERT_TRUE(wait_for_path(link, sim)) << sim.wait().err;
    const int fd = open_serial(link);
    ASSERT_GE(fd, 0);
    const std::string who = "\nWho?.5DEC\r", identity = "\nI am Torvik QL.R.T.44FE\r";
    ASSERT_EQ(::write(fd, who.data(), who.size()), static_cast<ssize_t>(who.size()));
    EXPECT_EQ(read_bytes(fd, identity.size()), identity);
    ::close(fd);
    const Outcome r = sim.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST(QlrtSim, ChipCoreRefusesAnImageItCannotLoad) {
    SimProcess probe({"--help"});
    (void)probe.wait();
    const std::string text = probe.dir() + "/not-an-image";
    const int fd = ::open(text.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "hello\n", 6), 6);
    ::close(fd);
    const struct {
        std::string image, message;
    } cases[] = {
        {probe.dir() + "/missing.elf", "cannot open " + probe.dir() + "/missing.elf"},
        {text, "not-an-image: file shorter than an ELF32 header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        SimProcess sim({"--core", "chip", "--image", c.image, "--for", "1"});
        const Outcome r = sim.wait();
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

}  // namespace
