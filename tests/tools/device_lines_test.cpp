// A device that sends no line end: qlrt-term, qlrt-can and qlrt-log drop the
// endless line (they keep at most a bounded part of it), say so once on
// standard error with the counts at the end, and take the board's next line.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "crc.h"
#include "log_support.h"

namespace {

using tool::FakeBoard;
using tool::SimProcess;
using tool::TempDir;

// Two lines of 300,000 bytes that never end, each cut short by the line feed
// that opens the next line.
const std::string kEndless = "\n" + std::string(300000, 'x') + "\n" + std::string(300000, 'y');
const char kSaid[] = ": a line from the device ran past 1024 bytes without its end: dropped up to the next line\n";
const char kCounted[] = ": 2 lines longer than 1024 bytes dropped (600000 bytes)\n";

SimProcess tool_on(const TempDir& dir, const std::string& name, std::vector<std::string> args) {
    return SimProcess(dir, SimProcess::Program{std::string(QLRT_BIN_DIR) + "/" + name}, std::move(args));
}

void expect_said_once(const std::string& tool, const std::string& err) {
    const std::string said = tool + kSaid, counted = tool + kCounted;
    const size_t at = err.find(said);
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(said, at + 1), std::string::npos) << "said more than once: " << err;
    EXPECT_NE(err.find(counted), std::string::npos) << err;
    EXPECT_EQ(err.find("xxxx"), std::string::npos);
}

TEST(DeviceLines, QlrtTermDropsALineWithoutEndAndShowsTheNext) {
    TempDir dir;
    FakeBoard board;
    ASSERT_FALSE(board.path().empty());
    SimProcess term = tool_on(dir, "qlrt-term", {"-d", board.path(), "--expect", "^I am", "--timeout", "120"});
    ASSERT_TRUE(board.say(kEndless + test::framed("I am Torvik QL.R.T.")));
    ASSERT_EQ(term.wait(120), 0) << term.err();
    EXPECT_EQ(term.out(), "I am Torvik QL.R.T.44FE\n");
    expect_said_once("qlrt-term", term.err());
}

TEST(DeviceLines, QlrtCanDropsALineWithoutEndAndTakesTheNext) {
    TempDir dir;
    FakeBoard board;
    ASSERT_FALSE(board.path().empty());
    SimProcess can = tool_on(dir, "qlrt-can", {"--device", board.path(), "--socketcand", "0"});
    // qlrt-can turns the board's debug messages on first (its flow control counts them).
    ASSERT_TRUE(board.heard(test::framed("Debug."), 30)) << board.received();
    ASSERT_TRUE(board.say("\nDebug Message is 01\r"));
    ASSERT_TRUE(can.said(std::regex("listening on")));
    ASSERT_TRUE(board.say(kEndless + test::framed("CANBus.SDID=0123.DATA=11.") + "\nCANBus Speed is 500 KHz\r"));
    ASSERT_TRUE(can.said(std::regex("board: CANBus Speed is 500 KHz\n"), 60)) << can.err();
    can.terminate();
    ASSERT_EQ(can.wait(30), 0) << can.err();
    EXPECT_NE(can.err().find("qlrt-can: 1 frames from the board"), std::string::npos) << can.err();
    expect_said_once("qlrt-can", can.err());
}

// qlrt-log against a board whose flash is blank: the endless line comes
// before the identity line; every flash read is answered with erased bytes.
TEST(DeviceLines, QlrtLogDropsALineWithoutEndAndReadsTheLog) {
    TempDir dir;
    FakeBoard board;
    ASSERT_FALSE(board.path().empty());
    SimProcess log = tool_on(dir, "qlrt-log", {"--device", board.path()});
    ASSERT_TRUE(board.heard(test::framed("Who?."), 30)) << board.received();
    ASSERT_TRUE(board.say(kEndless + test::framed("I am Torvik QL.R.T.")));
    const std::regex read("\nSFA\\.R8Add=[0-9A-F]+\\.DATA=([0-9A-F]+)\\.[0-9A-F]{4}\r");
    size_t answered = 0;  // of what the tool sent
    while (log.running()) {
        board.heard("\x01", 0.02);  // takes what the tool sent meanwhile
        const std::string in = board.received().substr(answered);
        std::smatch m;
        if (!std::regex_search(in, m, read)) continue;
        answered += size_t(m.position(0) + m.length(0));
        std::string reply;
        for (unsigned k = unsigned(std::stoul(m[1], nullptr, 16)); k-- > 0;) {
            char line[40];
            std::snprintf(line, sizeof line, "\n Flash_A Data[%02X] is FF \r", k);
            reply += line;
        }
        ASSERT_TRUE(board.say(reply));
    }
    ASSERT_EQ(log.wait(10), 0) << log.err();
    EXPECT_EQ(log.out().find('\n'), log.out().size() - 1) << "the CSV header alone: " << log.out();
    expect_said_once("qlrt-log", log.err());
}

}  // namespace
