// qlrt-can: the board's CAN text turned into socketcand frames and back, with
// python-can as the client and a scripted board on a pseudo-terminal.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "crc.h"
#include "log_support.h"
#include "qlrt/can_lines.h"

namespace {

using qlrt::CanReport;
using sim::CanFrame;

using tool::can_frame;

// A line as the board sends it, without the line feed and carriage return.
std::string with_crc(const std::string& text) {
    char d[5];
    std::snprintf(d, sizeof d, "%04X", test::crc16_modbus(text));
    return text + d;
}

TEST(CanLines, ReportLinesBecomeFramesOnlyWithTheirCrc) {
    using K = CanReport::Kind;
    struct Case {
        std::string line;
        K kind;
        CanFrame f;
    } cases[] = {
        {"CANBus.SDID=0123.DATA=112233.2309", K::Frame, can_frame(0x123, false, false, 3, {0x11, 0x22, 0x33})},
        {"CANBus.EXID=18FF50E5.DATA=0102030405060708.E082", K::Frame,
         can_frame(0x18FF50E5, true, false, 8, {1, 2, 3, 4, 5, 6, 7, 8})},
        {"CANBus.SDID=07FF.DATA=.3EB9", K::Frame, can_frame(0x7FF, false, false, 0)},
        // Labelled by the mode: an 11-bit value under EXID is an extended frame.
        {with_crc("CANBus.EXID=00000123.DATA=AA."), K::Frame, can_frame(0x123, true, false, 1, {0xAA})},
        {"CANBus.SDID=0123.DATA=112233.2308", K::BadCrc, {}},
        {"CANBus.SDID=0123.DATA=112234.2309", K::BadCrc, {}},
        {"CANBus.EXID=18FF50E5.DATA=0102030405060708.e082", K::BadCrc, {}},
        {"I am Torvik QL.R.T.44FF", K::BadCrc, {}},
        // Correct CRC, but not a frame.
        {with_crc("CANBus.SDID=0800.DATA=."), K::Malformed, {}},
        {with_crc("CANBus.EXID=20000000.DATA=."), K::Malformed, {}},
        {with_crc("CANBus.SDID=0123.DATA=112."), K::Malformed, {}},
        {with_crc("CANBus.SDID=123.DATA=11."), K::Malformed, {}},
        {with_crc("CANBus.SDID=0123.DATA=112233445566778899."), K::Malformed, {}},
        {with_crc("CANBus.SDID=01g3.DATA=."), K::Malformed, {}},
        {"CANBus.SDID=0123.DATA=112233.", K::Malformed, {}},  // no CRC at all
        // Other lines.
        {"I am Torvik QL.R.T.44FE", K::NotReport, {}},
        {"CANBus Speed is 500 KHz", K::NotReport, {}},
        {"CAN0 Last Error Code = ACK Error(0x3)", K::NotReport, {}},
        {"", K::NotReport, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const CanReport r = qlrt::parse_can_report(c.line);
        EXPECT_EQ(int(r.kind), int(c.kind));
        if (c.kind == K::Frame) {
            EXPECT_EQ(r.frame, c.f);
        }
    }
}

TEST(CanLines, FramesBecomeSendCommandsAndLogLines) {
    struct Case {
        CanFrame f;
        std::optional<std::string> command;
        std::string log;
    } cases[] = {
        {can_frame(0x123, false, false, 2, {1, 2}), "CANBus.CANID=123.DATA=0102.", "(12.500000) can0 123#0102\n"},
        {can_frame(0x005, false, false, 8, {1, 2, 3, 4, 5, 6, 7, 0xFF}), "CANBus.CANID=5.DATA=01020304050607FF.",
         "(12.500000) can0 005#01020304050607FF\n"},
        {can_frame(0x18FF50E5, true, false, 1, {0xAB}), "CANBus.CANEXID=18FF50E5.DATA=AB.", "(12.500000) can0 18FF50E5#AB\n"},
        {can_frame(0x7FF, false, true, 3), "CANBus.CANIDRTR=7FF.DATA=000000.", "(12.500000) can0 7FF#R3\n"},
        {can_frame(0x1ABCDEF0, true, true, 8), "CANBus.CANEXIDRTR=1ABCDEF0.DATA=0000000000000000.",
         "(12.500000) can0 1ABCDEF0#R8\n"},
        // The command needs a data byte.
        {can_frame(0x100, false, false, 0), std::nullopt, "(12.500000) can0 100#\n"},
        {can_frame(0x100, false, true, 0), std::nullopt, "(12.500000) can0 100#R\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        EXPECT_EQ(qlrt::can_send_command(c.f), c.command);
        EXPECT_EQ(qlrt::canutils_log_line(c.f, 12.5, "can0"), c.log);
    }
}

// qlrt-can with its port number read from its first line on stderr.
class CanTool {
public:
    CanTool(const tool::TempDir& dir, std::vector<std::string> args)
        : p_(dir, tool::SimProcess::Program{std::string(QLRT_BIN_DIR) + "/qlrt-can"}, std::move(args)) {}
    // The port once it listens (0 if it does not within 10 s).
    unsigned port() {
        const auto port = p_.said(std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)\n"));
        return port ? unsigned(std::stoul(*port)) : 0;
    }
    tool::SimProcess& process() { return p_; }

private:
    tool::SimProcess p_;
};

std::string framed(const std::string& text) { return "\n" + with_crc(text) + "\r"; }

TEST(QlrtCan, PythonCanClientTalksToTheBoardThroughIt) {
    tool::TempDir dir;
    tool::FakeBoard board;
    ASSERT_FALSE(board.path().empty());
    const std::string log = dir / "can.log";
    CanTool can(dir, {"--device", board.path(), "--bitrate", "500k", "--socketcand", "0", "--log", log});
    // The bit rate first; the server opens once the board has acknowledged it.
    ASSERT_TRUE(board.heard(framed("CANBus.CANID=0.") + framed("CANBus.Initial=7A120."))) << board.received();
    ASSERT_TRUE(board.say(framed("CANBus.Initial=7A120.OK.")));
    const unsigned port = can.port();
    ASSERT_NE(port, 0u) << can.process().err();

    const std::string script = dir / "client.py";
    std::ofstream(script) << R"PY(
import sys, can
port, log = int(sys.argv[1]), sys.argv[2]
bus = can.Bus(interface='socketcand', host='127.0.0.1', port=port, channel='can0')
print('ready', flush=True)
def show(m, kind=True):
    k = ('ext ' if m.is_extended_id else 'std ') if kind else ''
    return '%s%X %d %s' % (k, m.arbitration_id, m.dlc, m.data.hex() if m.data else '')
# python-can's socketcand interface marks every frame it receives extended,
# and has no remote frames: the kind is shown from the log only.
for _ in range(3):
    m = bus.recv(10)
    print('rx', show(m, False) if m else 'timeout', flush=True)
bus.send(can.Message(arbitration_id=0x123, data=[1, 2], is_extended_id=False))
bus.send(can.Message(arbitration_id=0x1ABCDEF0, data=[0xde, 0xad, 0xbe, 0xef]))
bus.send(can.Message(arbitration_id=0x100, data=[], is_extended_id=False))
bus.send(can.Message(arbitration_id=0x7FF, data=[0x55], is_extended_id=False))
print('sent', flush=True)
import time
time.sleep(0.5)
bus.shutdown()
for m in can.CanutilsLogReader(log):
    print('log', show(m))
)PY";
    tool::SimProcess py(dir, tool::SimProcess::Program{"/usr/bin/python3"}, {script, std::to_string(port), log});
    ASSERT_TRUE(py.printed("ready", 10)) << py.err();
    // Reports with a broken CRC and other lines between the good ones.
    ASSERT_TRUE(board.say(framed("CANBus.SDID=0123.DATA=112233.")));
    ASSERT_TRUE(board.say("\nCANBus.SDID=0124.DATA=112233.2309\r"));
    ASSERT_TRUE(board.say("\nCANBus Speed is 500 KHz\r"));
    ASSERT_TRUE(board.say(framed("CANBus.EXID=18FF50E5.DATA=0102030405060708.")));
    ASSERT_TRUE(board.say("\nCANBus.EXID=18FF50E5.DATA=01020304050607.E082\r"));
    ASSERT_TRUE(board.say(framed("CANBus.SDID=07FF.DATA=.")));
    // The data and remote frames reach the board as send commands; the frame
    // without data cannot.
    EXPECT_TRUE(board.heard(framed("CANBus.CANID=123.DATA=0102.") + framed("CANBus.CANEXID=1ABCDEF0.DATA=DEADBEEF.") +
                            framed("CANBus.CANID=7FF.DATA=55.")))
        << board.received();
    ASSERT_EQ(py.wait(30), 0) << py.err();
    EXPECT_EQ(py.out(),
              "ready\n"
              "rx 123 3 112233\n"
              "rx 18FF50E5 8 0102030405060708\n"
              "rx 7FF 0 \n"
              "sent\n"
              "log std 123 3 112233\n"
              "log ext 18FF50E5 8 0102030405060708\n"
              "log std 7FF 0 \n"
              "log std 123 2 0102\n"
              "log ext 1ABCDEF0 4 deadbeef\n"
              "log std 7FF 1 55\n");
    can.process().stop();
    EXPECT_NE(can.process().err().find("qlrt-can: 3 frames from the board, 3 to it; 2 lines with a wrong CRC, "
                                       "0 malformed reports, 1 frames the board cannot send\n"),
              std::string::npos)
        << can.process().err();
}

TEST(QlrtCan, UsageAndErrors) {
    tool::TempDir dir;
    tool::FakeBoard silent;
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"--help"}, 0},
        {{"--bogus"}, 2},
        {{"extra"}, 2},
        {{"--bitrate", "fast"}, 2},
        {{"--bitrate", "2M"}, 2},
        {{"--bitrate", "500.5"}, 2},
        {{"--socketcand", "70000"}, 2},
        {{"--socketcand"}, 2},
        {{"--channel", "can 0"}, 2},
        {{"--device", dir / "no-such-tty"}, 1},
        // No board answers the bit rate.
        {{"--device", silent.path(), "--bitrate", "125000", "--socketcand", "0"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        tool::SimProcess p(dir, tool::SimProcess::Program{std::string(QLRT_BIN_DIR) + "/qlrt-can"}, c.args);
        EXPECT_EQ(p.wait(30), c.status) << p.err();
        if (c.status == 0) {
            EXPECT_NE(p.out().find("--socketcand PORT"), std::string::npos);
        } else {
            EXPECT_EQ(p.out(), "");
            EXPECT_NE(p.err(), "");
        }
    }
}

}  // namespace

namespace {

// The virtual board with the echo node on its CAN bus, qlrt-can on its USB
// link, and python-can's own programs as clients.
TEST(QlrtCanBoard, PythonCanLoggerAndPlayerThroughTheVirtualBoard) {
    tool::TempDir dir;
    const std::string usb = dir / "ttyACM0";
    tool::SimProcess sim(dir, {"--usb", usb, "--can", "echo", "--can-rate", "500000", "--for", "120"});
    ASSERT_TRUE(sim.made(usb, 10)) << sim.err();
    const std::string can_log = dir / "qlrt-can.log";
    CanTool can(dir, {"--device", usb, "--bitrate", "500000", "--socketcand", "0", "--log", can_log});
    const unsigned port = can.port();
    ASSERT_NE(port, 0u) << can.process().err();
    const std::string host = "--host=127.0.0.1", port_arg = "--port=" + std::to_string(port);

    // python-can's logger listens to everything on the bus.
    const std::string logger_log = dir / "logger.log";
    tool::SimProcess logger(dir, tool::SimProcess::Program{"/usr/bin/python3"},
                            {"-m", "can.logger", "-i", "socketcand", "-c", "can0", host, port_arg, "-f", logger_log});
    ASSERT_TRUE(logger.printed("Connected to")) << logger.err();

    // A program sends frames and gets each back from the echo node.
    const std::string script = dir / "echo.py";
    std::ofstream(script) << R"PY(
import sys, can
bus = can.Bus(interface='socketcand', host='127.0.0.1', port=int(sys.argv[1]), channel='can0')
for m in [can.Message(arbitration_id=0x123, data=[1, 2, 3], is_extended_id=False),
          can.Message(arbitration_id=0x18FF50E5, data=[1, 2, 3, 4, 5, 6, 7, 8]),
          can.Message(arbitration_id=0x7FF, data=[0x55], is_extended_id=False)]:
    bus.send(m)
    got = bus.recv(10)
    print('%X %s' % (got.arbitration_id, got.data.hex()) if got else 'timeout', flush=True)
bus.shutdown()
)PY";
    tool::SimProcess echo(dir, tool::SimProcess::Program{"/usr/bin/python3"}, {script, std::to_string(port)});
    ASSERT_EQ(echo.wait(60), 0) << echo.err();
    EXPECT_EQ(echo.out(), "123 010203\n18FF50E5 0102030405060708\n7FF 55\n");

    // python-can's player replays a log through the board.
    const std::string replay = dir / "replay.log";
    std::ofstream(replay) << "(1.000000) can0 321#AABB\n(1.200000) can0 1ABCDE01#01\n";
    tool::SimProcess player(dir, tool::SimProcess::Program{"/usr/bin/python3"},
                            {"-m", "can.player", "-i", "socketcand", "-c", "can0", host, port_arg, replay});
    ASSERT_EQ(player.wait(60), 0) << player.err();

    // Ten frames on the bus: five sent through the board, five echoed. Wait
    // for the last echo to reach the log, then stop the logger with Ctrl-C.
    const std::string last_echo = "1ABCDE01#01\n";
    std::string text;
    tool::wait_until(
        [&] {
            const auto bytes = tool::read_file(can_log);
            text = bytes ? std::string(bytes->begin(), bytes->end()) : "";
            return text.find(last_echo) != text.rfind(last_echo);
        },
        10);
    logger.interrupt();
    ASSERT_EQ(logger.wait(30), 0) << logger.err();
    can.process().stop();
    EXPECT_NE(can.process().err().find("qlrt-can: 5 frames from the board, 5 to it; 0 lines with a wrong CRC"),
              std::string::npos)
        << can.process().err();

    // Both logs read back by python-can's log reader, frame for frame.
    // (Sorted: an echo and the player's next frame may cross.)
    const std::string reader = dir / "read.py";
    std::ofstream(reader) << R"PY(
import sys, can
lines = ['%s %X %d %s' % ('ext' if m.is_extended_id else 'std', m.arbitration_id, m.dlc, m.data.hex())
         for m in can.LogReader(sys.argv[1])]
print('\n'.join(sorted(lines)))
)PY";
    const std::string frames =
        "ext 18FF50E5 8 0102030405060708\next 18FF50E5 8 0102030405060708\n"
        "ext 1ABCDE01 1 01\next 1ABCDE01 1 01\n"
        "std 123 3 010203\nstd 123 3 010203\n"
        "std 321 2 aabb\nstd 321 2 aabb\n"
        "std 7FF 1 55\nstd 7FF 1 55\n";
    tool::SimProcess read_can(dir, tool::SimProcess::Program{"/usr/bin/python3"}, {reader, can_log});
    ASSERT_EQ(read_can.wait(30), 0) << read_can.err();
    EXPECT_EQ(read_can.out(), frames) << text;
    // The logger's client marks every frame extended (python-can's socketcand
    // interface does): identifiers and data only.
    tool::SimProcess read_logger(dir, tool::SimProcess::Program{"/usr/bin/python3"}, {reader, logger_log});
    ASSERT_EQ(read_logger.wait(30), 0) << read_logger.err();
    std::string want_logger;
    for (const char* l : {"123 3 010203", "123 3 010203", "18FF50E5 8 0102030405060708", "18FF50E5 8 0102030405060708",
                          "1ABCDE01 1 01", "1ABCDE01 1 01", "321 2 aabb", "321 2 aabb", "7FF 1 55", "7FF 1 55"})
        want_logger += std::string("ext ") + l + "\n";
    EXPECT_EQ(read_logger.out(), want_logger);
}

}  // namespace
