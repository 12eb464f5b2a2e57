// qlrt-sim as a user runs it: the board's USB serial link on a pseudo-terminal
// that an ordinary serial program opens; the command-line interface.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "log_support.h"

namespace {

using tool::PtyClient;
using tool::SimProcess;
using tool::TempDir;

// Generous bounds for a busy machine; nothing here is asserted on time.
constexpr double kStartBound = 20;
// Covers a whole run up to its exit, where kStartBound covers just the wait for the symlink to
// appear.
constexpr double kRunBound = 60;

TEST(QlrtSim, UsbLinkOnAPseudoTerminalCarriesCommandsAndReplies) {
    TempDir dir;
    const std::string link = dir / "ttyQLRT";
    // With --for the run ends by itself, so this test never terminates it; the whole conversation
    // below has to fit in these 4 s of virtual time.
    SimProcess sim(dir, {"--usb", link, "--for", "4"});
    ASSERT_TRUE(sim.made(link, kStartBound)) << sim.err();
    struct stat st {};
    // lstat looks at the link itself. stat would follow it to the terminal device, and S_ISLNK
    // could not hold.
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    PtyClient host(link);
    ASSERT_TRUE(host.ok());

    const std::string identity = "\nI am Torvik QL.R.T.44FE\r";
    // The rows run in order over one open link, so they depend on each other: the fourth leaves
    // half a frame behind that the fifth completes.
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
        ASSERT_TRUE(host.write(c.send));
        // An empty expectation reads nothing. Had the half frame drawn a reply, those bytes would
        // come first in the next row's read and fail it there.
        if (!c.expect.empty()) {
            // Asks for as many bytes as the reply has: 25 for the identity, 50 for the two frames
            // in one write, whose replies must come in the order sent.
            EXPECT_EQ(host.next(c.expect.size()), c.expect);
        }
    }

    EXPECT_EQ(sim.wait(kRunBound), 0) << sim.err();
    EXPECT_EQ(sim.out(), "");
    // Checked after the exit, as the link is there while the program runs. lstat also finds a link
    // whose terminal is gone; stat would fail on it and hide the leftover.
    EXPECT_NE(::lstat(link.c_str(), &st), 0) << "the symlink outlived qlrt-sim";
}

// As fast as the host allows, the link still answers every command.
TEST(QlrtSim, AtFullSpeedThePseudoTerminalKeepsAnswering) {
    TempDir dir;
    const std::string link = dir / "tty";
    SimProcess sim(dir, {"--usb", link, "--speed", "max"});
    ASSERT_TRUE(sim.made(link, kStartBound)) << sim.err();
    PtyClient host(link);
    ASSERT_TRUE(host.ok());
    const std::string identity = "\nI am Torvik QL.R.T.44FE\r";
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(host.write("\nWho?.5DEC\r"));
        EXPECT_EQ(host.next(identity.size()), identity) << "command " << i;
    }
    // Without --for the run has no end of its own, so it has to be told to stop before the wait.
    sim.terminate();
    EXPECT_EQ(sim.wait(kRunBound), 0) << sim.err();
}

// A speed no machine keeps: the run falls behind again and again, says so once
// (how far) and still ends at its virtual time.
TEST(QlrtSim, ARunThatCannotKeepItsSpeedSaysSoOnce) {
    TempDir dir;
    // 60 s of virtual time at this speed would have to pass in 6 microseconds of real time.
    const tool::RunResult r = tool::run_sim(dir, {"--speed", "10000000", "--for", "60"}, kRunBound);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // The pattern has to match the whole of standard error, so a second notice or any other output
    // fails the test. The speed 10000000 is printed as 1e+07, hence the escaped plus.
    const std::regex said(
        "^qlrt-sim: the host core cannot keep 1e\\+07 x real time here: [0-9.]+ s of virtual time "
        "took [0-9.]+ s \\([0-9.]+ x real time, [0-9]+ % behind\\); it runs as fast as it can\n$");
    EXPECT_TRUE(std::regex_match(r.err, said)) << r.err;
}

TEST(QlrtSim, SigtermEndsTheRunAndRemovesTheSymlink) {
    TempDir dir;
    const std::string link = dir / "tty";
    SimProcess sim(dir, {"--usb", link});
    ASSERT_TRUE(sim.made(link, kStartBound)) << sim.err();
    sim.terminate();
    // Status 0 means the signal counts as a normal end. Its default action would kill the process
    // before it could remove the link.
    EXPECT_EQ(sim.wait(kRunBound), 0) << sim.err();
    struct stat st {};
    EXPECT_NE(::lstat(link.c_str(), &st), 0);
}

TEST(QlrtSim, HelpDescribesEveryOption) {
    TempDir dir;
    const tool::RunResult r = tool::run_sim(dir, {"--help"}, kRunBound);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (const char* opt : {"--usb PATH", "--for SECONDS", "--speed N|max", "--eeprom FILE", "--strap-low",
                            "--core CORE", "--image ELF", "--help", "Exit status"})
        EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
}

TEST(QlrtSim, BadArgumentsAreUsageErrors) {
    // Values are given both as a separate argument and after '='. "2x" starts with a valid number
    // and "nan" is one to the usual C parsers, so both need a check beyond a plain conversion.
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
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        tool::expect_usage_error(dir, c.args, c.message);
    }
}

TEST(QlrtSim, RefusesToReplaceAFileThatIsNotASymlink) {
    TempDir dir;
    const std::string path = dir / "plain";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const tool::RunResult r = tool::run_sim(dir, {"--usb", path, "--for", "1"}, kRunBound);
    // The arguments themselves are well formed; it is the path that cannot be used.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("exists and is not a symlink"), std::string::npos) << r.err;
    struct stat st {};
    // The file must still be there and still be a regular one, neither removed nor replaced by a
    // link.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// The chip image on the instruction core behind the same pseudo-terminal (the
// optimised program: the emulator is many times slower under the sanitizers).
TEST(QlrtSim, InstructionCoreRunsTheImageBehindThePseudoTerminal) {
    TempDir dir;
    const std::string link = dir / "tty";
    // Names the program to start explicitly, from the release folder. The command below has to be
    // answered within 1 s of virtual time.
    SimProcess sim(dir, SimProcess::Program{QLRT_RELEASE_BIN_DIR "/qlrt-sim"},
                   {"--core", "chip", "--usb", link, "--for", "1"});
    ASSERT_TRUE(sim.made(link, kStartBound)) << sim.err();
    PtyClient host(link);
    ASSERT_TRUE(host.ok());
    const std::string identity = "\nI am Torvik QL.R.T.44FE\r";
    ASSERT_TRUE(host.write("\nWho?.5DEC\r"));
    // The same bytes as from the run without --core: a client cannot tell the cores apart by this
    // reply.
    EXPECT_EQ(host.next(identity.size()), identity);
    EXPECT_EQ(sim.wait(kRunBound), 0) << sim.err();
    EXPECT_EQ(sim.out(), "");
}

TEST(QlrtSim, InstructionCoreRefusesAnImageItCannotLoad) {
    TempDir dir;
    const std::string text = dir / "not-an-image";
    const int fd = ::open(text.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // Six bytes against the 52 of an ELF32 header, so the length is what gets reported, not the
    // content.
    ASSERT_EQ(::write(fd, "hello\n", 6), 6);
    ::close(fd);
    // The first file is never created, the second exists but is no image: one fails on opening,
    // the other on loading.
    const struct {
        std::string image, message;
    } cases[] = {
        {dir / "missing.elf", "cannot open " + (dir / "missing.elf")},
        {text, "not-an-image: file shorter than an ELF32 header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        const tool::RunResult r = tool::run_sim(dir, {"--core", "chip", "--image", c.image, "--for", "1"}, kRunBound);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

}  // namespace
