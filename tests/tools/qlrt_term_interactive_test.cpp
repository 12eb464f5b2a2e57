// qlrt-term on a terminal (a tmux pane), against a scripted board on a
// pseudo-terminal: line editing, history, time-stamped lines, the wrong-CRC
// mark, and the board's lines printed while a command is being typed.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "crc.h"
#include "log_support.h"

namespace {

std::string framed(const std::string& text) {
    char d[5];
    std::snprintf(d, sizeof d, "%04X", test::crc16_modbus(text));
    return "\n" + text + d + "\r";
}

std::string sh_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

class Tmux {
public:
    explicit Tmux(const tool::TempDir& dir) : sock_(dir / "tmux.sock") {}
    ~Tmux() { run("kill-server"); }
    int run(const std::string& args) {
        return std::system(("tmux -S " + sh_quote(sock_) + " -f /dev/null " + args + " >/dev/null 2>&1").c_str());
    }
    std::string pane() { return tool::sh("tmux -S " + sh_quote(sock_) + " capture-pane -p -t q 2>/dev/null").out; }
    // Waits (at most 30 s: tmux is slow on a loaded machine) until the pane
    // shows a line the pattern matches.
    bool wait_for(const std::string& pattern) {
        const std::regex re(pattern, std::regex::multiline);
        return tool::wait_until([&] { return std::regex_search(pane(), re); }, 30);
    }
    void keys(const std::string& k) { run("send-keys -t q " + k); }
    // qlrt-term on the device in a 150x40 pane, its history in the folder;
    // true once the prompt shows.
    bool start_term(const tool::TempDir& home, const std::string& device) {
        const std::string cmd = "env HOME=" + home.path() + " " + std::string(QLRT_BIN_DIR) + "/qlrt-term -d " + device;
        return run("new-session -d -s q -x 150 -y 40 " + sh_quote(cmd)) == 0 && wait_for("^qlrt> ?$");
    }

private:
    std::string sock_;
};

TEST(QlrtTermInteractive, EditingHistoryStampsAndTheWrongCrcMark) {
    tool::TempDir dir;
    tool::FakeBoard board;
    ASSERT_FALSE(board.path().empty());
    Tmux tmux(dir);
    ASSERT_TRUE(tmux.start_term(dir, board.path())) << tmux.pane();

    // Backspace, and a letter put in at the start of the line.
    tmux.keys("Whx BSpace 'o?.' Enter");
    ASSERT_TRUE(board.heard(framed("Who?."))) << board.received();
    tmux.keys("ebug. C-a D Enter");
    ASSERT_TRUE(board.heard(framed("Who?.") + framed("Debug."))) << board.received();
    // Two steps back in the history.
    tmux.keys("Up Up Enter");
    ASSERT_TRUE(board.heard(framed("Who?.") + framed("Debug.") + framed("Who?."))) << board.received();

    // The board talks while a command is half typed.
    tmux.keys("UART1");
    ASSERT_TRUE(tmux.wait_for("^qlrt> UART1$")) << tmux.pane();
    ASSERT_TRUE(board.say(framed("I am Torvik QL.R.T.")));
    ASSERT_TRUE(board.say("\nCANBus.SDID=0123.DATA=112233.2308\r"));  // 2309 is right
    ASSERT_TRUE(board.say("\nDebug Message is 01\r"));
    const std::string stamp = R"(^\[\d\d:\d\d:\d\d\.\d\d\d\] )";
    EXPECT_TRUE(tmux.wait_for(stamp + R"(I am Torvik QL\.R\.T\.44FE$)")) << tmux.pane();
    EXPECT_TRUE(tmux.wait_for(stamp + R"(CANBus\.SDID=0123\.DATA=112233\.2308  <- wrong CRC$)")) << tmux.pane();
    EXPECT_TRUE(tmux.wait_for(stamp + R"(Debug Message is 01$)")) << tmux.pane();
    EXPECT_TRUE(tmux.wait_for(R"(Debug Message is 01\nqlrt> UART1$)")) << tmux.pane();
    // The typed text is still there to finish.
    tmux.keys("'.Status.' Enter");
    EXPECT_TRUE(board.heard(framed("UART1.Status."))) << board.received();

    // Ctrl-D on an empty line ends the session and keeps the history.
    tmux.keys("C-d");
    // The file may be seen before readline has finished writing it: wait for the whole text.
    const std::string expected = "Who?.\nDebug.\nWho?.\nUART1.Status.\n";
    std::string text;
    tool::wait_until(
        [&] {
            if (auto hist = tool::read_file(dir / ".qlrt_term_history")) text.assign(hist->begin(), hist->end());
            return text == expected;
        },
        30);
    EXPECT_EQ(text, expected);
}

// Tab completes the board's command words ('.' and '=' are part of them), and
// help is answered by qlrt-term itself: the board hears nothing of it.
TEST(QlrtTermInteractive, TabCompletesCommandWordsAndHelpIsAnsweredLocally) {
    tool::TempDir dir;
    tool::FakeBoard board;
    ASSERT_FALSE(board.path().empty());
    Tmux tmux(dir);
    ASSERT_TRUE(tmux.start_term(dir, board.path())) << tmux.pane();

    tmux.keys("help Enter");
    ASSERT_TRUE(tmux.wait_for(R"(^  CANBus\.CANEXIDRTR=ID\.DATA=BYTES\. +send an extended remote frame$)"))
        << tmux.pane();
    ASSERT_TRUE(tmux.wait_for(
        R"(^  EEPROM\.FullErase\. +erase the whole EEPROM\nReplies and report lines: docs/commands\.md\nqlrt> ?$)"))
        << tmux.pane();

    tmux.keys("Wh Tab Enter");
    ASSERT_TRUE(board.heard(framed("Who?."))) << board.received();
    // A common prefix first, then the one word.
    tmux.keys("CANBus.CANE Tab");
    ASSERT_TRUE(tmux.wait_for(R"(^qlrt> CANBus\.CANEXID$)")) << tmux.pane();
    tmux.keys("R Tab '1.DATA=00.' Enter");
    ASSERT_TRUE(board.heard(framed("Who?.") + framed("CANBus.CANEXIDRTR=1.DATA=00."))) << board.received();
    EXPECT_EQ(board.received(), framed("Who?.") + framed("CANBus.CANEXIDRTR=1.DATA=00.")) << "help went to the board";
    tmux.keys("C-d");
}

}  // namespace
