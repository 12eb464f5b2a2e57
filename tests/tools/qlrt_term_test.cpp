// qlrt-term against the virtual board: command lines framed with their CRC,
// the board's lines printed one per line, CRC checked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "log_support.h"

namespace {

using tool::SimProcess;
using tool::TempDir;

using TermRun = tool::ShellRun;

// Runs qlrt-term with `args` (each quoted for the shell), stdin from the printf format `input`.
TermRun term(const std::vector<std::string>& args, const std::string& input = "") {
    // printf expands the backslash sequences, so a caller writes "\\n" for a line end; a percent
    // sign or single quote in the input would be misread. Empty input gives qlrt-term an immediate
    // end of file.
    std::string cmd = "printf '" + input + "' | '" + std::string(QLRT_BIN_DIR) + "/qlrt-term'";
    // The quoting is plain single quotes, so an argument must not contain one itself.
    for (const auto& a : args) cmd += " '" + a + "'";
    // Standard error is discarded, so the tests can judge only the status, which in a pipeline is
    // that of qlrt-term, and standard output.
    return tool::sh(cmd + " 2>/dev/null");
}

class QlrtTerm : public ::testing::Test {
protected:
    TempDir dir;
    std::string usb = dir / "ttyACM0";
    // Members are built in this order and destroyed in reverse: the simulator needs the directory
    // and the path, and goes before the directory does.
    SimProcess sim{dir, {"--usb", usb, "--for", "30"}};
    // A fatal failure here keeps the test body from running, so no test talks to a link that was
    // never made.
    void SetUp() override { ASSERT_TRUE(sim.made(usb, 10)) << sim.err(); }
};

TEST_F(QlrtTerm, CommandArgumentsAreFramedAndRepliesPrinted) {
    const TermRun r = term({"--device", usb, "--wait", "400", "Who?.", "UART1.Status."});
    EXPECT_EQ(r.status, 0);
    // The identity keeps its CRC digits; the baud rate line carries none and is printed as it
    // came.
    EXPECT_EQ(r.out, "I am Torvik QL.R.T.44FE\nUART1 baud rate is 115200 bit/s\n");
}

// The board has no help command: qlrt-term answers it, as an argument or a line.
TEST_F(QlrtTerm, HelpIsAnsweredHereAndNotSentToTheBoard) {
    for (const TermRun& r : {term({"-d", usb, "help", "Who?."}), term({"-d", usb}, "help\\nWho?.\\n")}) {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind("Commands of the board", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("\n  UART1.Sent=TEXT.  "), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Command not found"), std::string::npos) << r.out;
        EXPECT_TRUE(r.out.ends_with("docs/commands.md\nI am Torvik QL.R.T.44FE\n")) << r.out;
    }
}

// The board's link is for one program at a time, and only a terminal is one:
// a second program on it, or a regular file given as the device, is refused
// with the reason, and nothing is written.
TEST_F(QlrtTerm, TheLinkIsOneProgramsAndOnlyATerminal) {
    const std::string bin = QLRT_BIN_DIR;
    const std::string file = dir / "some.csv";
    std::ofstream(file) << "slot,serial\n";
    struct Tool {
        std::string name, run;  // run: the command with DEV for the device
    } tools[] = {
        {"qlrt-term", bin + "/qlrt-term -d DEV Who?."},
        {"qlrt-log", bin + "/qlrt-log --device DEV"},
        {"qlrt-can", bin + "/qlrt-can --device DEV --socketcand 0"},
    };
    const int held = ::open(usb.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    for (const Tool& t : tools) {
        SCOPED_TRACE(t.name);
        for (const auto& [dev, why] : {std::pair{usb, std::string("is in use by another program")},
                                       std::pair{file, std::string("is not a serial device")}}) {
            std::string cmd = t.run;
            cmd.replace(cmd.find("DEV"), 3, dev);
            const tool::ShellRun r = tool::sh("timeout 20 " + cmd + " </dev/null 2>&1");
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_EQ(r.out.rfind(t.name + ": " + dev + " " + why, 0), 0u) << r.out;
        }
    }
    ::close(held);
    const auto text = tool::read_file(file);
    ASSERT_TRUE(text);
    EXPECT_EQ(std::string(text->begin(), text->end()), "slot,serial\n") << "the file was written";
    // Free again once the holder is gone.
    const TermRun r = term({"-d", usb, "Who?."});
    EXPECT_EQ(r.out, "I am Torvik QL.R.T.44FE\n");
}

TEST_F(QlrtTerm, StripCrcShowsCheckedLinesWithoutTheirDigits) {
    const TermRun r = term({"-d", usb, "--strip-crc", "UART1.Initial=1C200."});
    EXPECT_EQ(r.status, 0);
    // 1C200 is hexadecimal for 115200, the rate that the second line reports. That line has no CRC
    // digits to strip and stays whole.
    EXPECT_EQ(r.out, "UART1.Initial=1C200.OK.\nUART1 baud rate is 115200 bit/s\n");
}

TEST_F(QlrtTerm, CommandLinesFromStandardInput) {
    const TermRun r = term({"-d", usb}, "Who?.\\nDebug.\\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "I am Torvik QL.R.T.44FE\nDebug Message is 01\n");
}

TEST_F(QlrtTerm, ExpectEndsTheRunWithItsStatus) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string out;
    } cases[] = {
        // Found in a reply: the run stops there, without the usual wait.
        {{"--expect", "baud rate is 1152[0-9]+", "--wait", "0", "UART1.Status."},
         "",
         0,
         "UART1 baud rate is 115200 bit/s\n"},
        {{"-e", "Torvik", "-t", "10"}, "Who?.\\n", 0, "I am Torvik QL.R.T.44FE\n"},
        // Not found within the timeout.
        {{"--expect", "Extend ID", "--timeout", "1", "Who?."}, "", 3, "I am Torvik QL.R.T.44FE\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        std::vector<std::string> args = {"-d", usb};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const TermRun r = term(args, c.input);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
    }
}

TEST_F(QlrtTerm, TimestampsOnRequestWhenNotInteractive) {
    const TermRun r = term({"-d", usb, "--timestamps", "Who?."});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(\[\d\d:\d\d:\d\d\.\d\d\d\] I am Torvik QL\.R\.T\.44FE\n)")))
        << r.out;
}

TEST(QlrtTermUsage, HelpAndErrors) {
    TermRun help = term({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* opt :
         {"--device PATH", "--wait MS", "--strip-crc", "--expect REGEX", "--timeout SEC", "--help", "Exit status"})
        EXPECT_NE(help.out.find(opt), std::string::npos) << opt;
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {{"--bogus"}, 2},
        {{"--wait"}, 2},
        {{"--wait", "soon"}, 2},
        {{"--device", "/nonexistent/tty", "Who?."}, 1},
        {{"--device", "/dev/null", std::string(124, 'A')}, 2},
        {{"--expect", "(", "Who?."}, 2},
        {{"--timeout", "0", "Who?."}, 2},
        {{"--timeout"}, 2},
    };
    for (const auto& c : cases) {
        const TermRun r = term(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.out, "") << c.args[0];
    }
}

}  // namespace
