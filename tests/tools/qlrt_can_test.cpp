// qlrt-can: the board's CAN text turned into socketcand frames and back, with
// python-can as the client and a scripted board on a pseudo-terminal.
#include <gtest/gtest.h>

#include <signal.h>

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
        {can_frame(0x18FF50E5, true, false, 1, {0xAB}), "CANBus.CANEXID=18FF50E5.DATA=AB.",
         "(12.500000) can0 18FF50E5#AB\n"},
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
        // With the direction mark, as can-utils and python-can read it.
        std::string marked = c.log;
        marked.insert(marked.size() - 1, " T");
        EXPECT_EQ(qlrt::canutils_log_line(c.f, 12.5, "can0", qlrt::Direction::Tx), marked);
        marked[marked.size() - 2] = 'R';
        EXPECT_EQ(qlrt::canutils_log_line(c.f, 12.5, "can0", qlrt::Direction::Rx), marked);
    }
}

TEST(CanLines, BitRatesAsTheToolsTakeThem) {
    const struct {
        const char* text;
        std::optional<uint32_t> bps;
    } cases[] = {
        {"500000", 500000},
        {"500k", 500000},
        {"500K", 500000},
        {"1M", 1000000},
        {"1000000", 1000000},
        {"12.5k", 12500},
        {"0.5M", 500000},
        {"1", 1},
        {".5k", 500},
        {"1.000M", 1000000},
        {"0", {}},
        {"1000001", {}},
        {"1.1M", {}},
        {"2M", {}},
        {"500.5", {}},
        {"500kb", {}},
        {"k", {}},
        {".", {}},
        {"", {}},
        {"-500000", {}},
        {"5e5", {}},
        {"1..5k", {}},
        {"99999999999999999999", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(qlrt::parse_can_bit_rate(c.text), c.bps);
    }
}

TEST(CanLines, SlcanFrameLinesBothWays) {
    const struct {
        std::string line;
        std::optional<CanFrame> f;
        std::string out;  // the frame written back; empty: the line itself
    } cases[] = {
        {"t1233112233", can_frame(0x123, false, false, 3, {0x11, 0x22, 0x33}), ""},
        {"T18FF50E580102030405060708", can_frame(0x18FF50E5, true, false, 8, {1, 2, 3, 4, 5, 6, 7, 8}), ""},
        {"r7FF3", can_frame(0x7FF, false, true, 3), ""},
        {"R1ABCDEF08", can_frame(0x1ABCDEF0, true, true, 8), ""},
        {"t0000", can_frame(0, false, false, 0), ""},
        {"t7ffa1aabb", {}, ""},  // length code above 8
        {"t1ab2aabb", can_frame(0x1AB, false, false, 2, {0xAA, 0xBB}), "t1AB2AABB"},
        {"t12321122EA5F", can_frame(0x123, false, false, 2, {0x11, 0x22}), "t12321122"},  // a time stamp
        {"t8001AA", {}, ""},
        {"T2000000000", {}, ""},
        {"t12321", {}, ""},
        {"t123211223", {}, ""},
        {"t12G1AA", {}, ""},
        {"t123", {}, ""},
        {"x1231AA", {}, ""},
        {"", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto f = qlrt::parse_slcan_frame(c.line);
        EXPECT_EQ(f, c.f);
        if (f) {
            EXPECT_EQ(qlrt::slcan_frame_line(*f), c.out.empty() ? c.line : c.out);
        }
    }
    EXPECT_EQ(qlrt::slcan_bit_rate('0'), 10000u);
    EXPECT_EQ(qlrt::slcan_bit_rate('6'), 500000u);
    EXPECT_EQ(qlrt::slcan_bit_rate('8'), 1000000u);
    EXPECT_EQ(qlrt::slcan_bit_rate('9'), std::nullopt);
}

// The board's error lines, as it prints them, into SocketCAN error frames.
TEST(CanLines, BoardErrorLinesBecomeErrorFrames) {
    using E = qlrt::CanErrorFrame;
    auto frame = [](uint32_t id, std::array<uint8_t, 8> d) { return E{id, d}; };
    const struct {
        const char* what;
        std::vector<std::string> lines;
        std::vector<E> frames;
    } cases[] = {
        {"alone on the bus: acknowledge error, report, restart",
         {"CAN0 Last Error Code = ,ACK Error(0x3)", "CAN0 Last Error Code = ACK Error(0x3)", "CAN0_Reset"},
         {frame(0x200001A8, {0, 0, 0, 0x19, 0, 0, 0, 0})}},
        {"stuff error and error passive",
         {"CAN0 Last Error Code = ,Stuff Error(0x1)", "CAN0 Last Error Code = Stuff Error(0x1)", "CAN0 Error Passive",
          "CAN0_Reset"},
         {frame(0x2000018C, {0, 0x30, 0x04, 0, 0, 0, 0, 0})}},
        {"bus-off with warning, bit 0 error",
         {"CAN0 Last Error Code = Bit 0 Error(0x5)", "CAN0 Warning Status", "CAN0 Bus-Off Status", "CAN0_Reset"},
         {frame(0x200001CC, {0, 0x0C, 0x08, 0, 0, 0, 0, 0})}},
        {"CRC and form errors; bit 1",
         {"CAN0 Last Error Code = ,CRC Error(0x6)", "CAN0_Reset", "CAN0 Last Error Code = ,Format Error(0x2)",
          "CAN0 Last Error Code = ,Bit 1 Error(0x4)", "CAN0_Reset"},
         {frame(0x20000188, {0, 0, 0, 0x08, 0, 0, 0, 0}), frame(0x20000088, {0, 0, 0x02, 0, 0, 0, 0, 0}),
          frame(0x20000188, {0, 0, 0x10, 0, 0, 0, 0, 0})}},
        {"an error the board dropped (a frame came first): closed by the next line",
         {"CAN0 Last Error Code = ,ACK Error(0x3)", "CANBus.SDID=0123.DATA=11.1242"},
         {frame(0x200000A8, {0, 0, 0, 0x19, 0, 0, 0, 0})}},
        {"a restart after an unexpected cause",
         {"", "CAN0_IntStatus = 00000021", "CAN0_Reset"},
         {frame(0x20000100, {})}},
        {"other lines", {"CAN0 Last Error Code = No Event(0x7)", "CAN 0 Transmitted a Message Successfully"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qlrt::CanErrorFrames errors;
        std::vector<E> got;
        for (const auto& l : c.lines)
            if (auto e = errors.feed(qlrt::classify_board_can_line(l))) got.push_back(*e);
        EXPECT_EQ(got, c.frames);
    }
    EXPECT_EQ(qlrt::canutils_error_line(frame(0x200001A8, {0, 0, 0, 0x19, 0, 0, 0, 0}), 12.5, "can0"),
              "(12.500000) can0 200001A8#0000001900000000 R\n");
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
    // Then the debug messages, which carry what the flow control counts.
    ASSERT_TRUE(board.heard(framed("Debug."))) << board.received();
    ASSERT_TRUE(board.say("\nDebug Message is 01\r"));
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
    // Each is logged once the board has sent it (acknowledged, then transmitted).
    const std::string sent = "\nCAN 0 Transmitted a Message Successfully\r";
    ASSERT_TRUE(board.say(framed("CANBus.CANID=123.DATA=0102.OK.") +
                          framed("CANBus.CANEXID=1ABCDEF0.DATA=DEADBEEF.OK.") + sent + sent +
                          framed("CANBus.CANID=7FF.DATA=55.OK.") + sent));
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
    EXPECT_NE(can.process().err().find(
                  "qlrt-can: 3 frames from the board, 3 onto the bus, 0 waiting in the board; 0 error reports; lost: "
                  "0 dropped by the board, 0 discarded by its restarts, 0 received it lost, 0 not taken by clients, "
                  "0 the socket could not keep; 1 frames the board cannot send; 2 lines with a wrong CRC, "
                  "0 malformed reports\n"),
              std::string::npos)
        << can.process().err();
}

// The board refuses the bit rate: qlrt-can says so and fails.
TEST(QlrtCan, RefusedBitRateIsAnError) {
    tool::TempDir dir;
    tool::FakeBoard board;
    CanTool can(dir, {"--device", board.path(), "--bitrate", "3", "--socketcand", "0"});
    ASSERT_TRUE(board.heard(framed("CANBus.CANID=0.") + framed("CANBus.Initial=3."))) << board.received();
    ASSERT_TRUE(board.say("\nCAN0 Bit Rate 3 bit/s Not Possible\r" + framed("CANBus.Initial=3.OK.")));
    EXPECT_EQ(can.process().wait(30), 1);
    EXPECT_NE(can.process().err().find("refused the bit rate: CAN0 Bit Rate 3 bit/s Not Possible\n"), std::string::npos)
        << can.process().err();
    EXPECT_EQ(can.process().err().find("listening"), std::string::npos);
}

// A SocketCAN interface that is not there (or a host without CAN sockets):
// qlrt-can names it and fails, after setting the board up.
TEST(QlrtCan, MissingSocketcanInterfaceIsAnError) {
    tool::TempDir dir;
    tool::FakeBoard board;
    CanTool can(dir, {"--device", board.path(), "--socketcan", "nosuch9"});
    ASSERT_TRUE(board.heard(framed("Debug."))) << board.received();
    ASSERT_TRUE(board.say("\nDebug Message is 01\r"));
    EXPECT_EQ(can.process().wait(30), 1);
    EXPECT_TRUE(std::regex_search(can.process().err(),
                                  std::regex("qlrt-can: (no CAN interface nosuch9|cannot open a CAN socket): .+\n")))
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
        {{"--socketcan", "a-name-longer-than-16"}, 2},
        {{"--slcan"}, 2},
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
    EXPECT_NE(can.process().err().find("qlrt-can: 5 frames from the board, 5 onto the bus, 0 waiting in the board"),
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

// qlrt-can on the virtual board with an echo node on its bus at 1 Mbit/s.
class QlrtCanEcho : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(sim.made(usb, 10)) << sim.err(); }
    tool::TempDir dir;
    const std::string usb = dir / "ttyACM0";
    tool::SimProcess sim{dir, {"--usb", usb, "--can", "echo", "--can-rate", "1M", "--for", "300"}};
};

// python-can's slcan interface on qlrt-can's pseudo-terminal: its bit rate
// starts the board's port; standard, extended and remote frames go out with
// their flags, and what the echo node sends back arrives with its own; a burst
// of frames sent back to back comes back whole and in order.
TEST_F(QlrtCanEcho, PythonCanSlcanInterface) {
    const std::string tty = dir / "slcan", log = dir / "can.log";
    CanTool can(dir, {"--device", usb, "--slcan", tty, "--log", log});
    ASSERT_TRUE(can.process().said(std::regex("slcan on (.*)\n"))) << can.process().err();

    const std::string script = dir / "slcan.py";
    std::ofstream(script) << R"PY(
import sys, can
bus = can.Bus(interface='slcan', channel=sys.argv[1], bitrate=1000000)
print('version', bus.get_version(5), 'serial', bus.get_serial_number(5))
def show(m):
    if m is None: return 'timeout'
    return '%s %s %X %d %s' % ('ext' if m.is_extended_id else 'std', 'rtr' if m.is_remote_frame else 'data',
                               m.arbitration_id, m.dlc, m.data.hex() if m.data else '-')
for m in [can.Message(arbitration_id=0x123, data=[0x11, 0x22, 0x33], is_extended_id=False),
          can.Message(arbitration_id=0x18FF50E5, data=[1, 2, 3, 4, 5, 6, 7, 8], is_extended_id=True),
          can.Message(arbitration_id=0x7FF, is_extended_id=False, is_remote_frame=True, dlc=3),
          can.Message(arbitration_id=0x1ABCDEF0, is_extended_id=True, is_remote_frame=True, dlc=2)]:
    bus.send(m)
    print(show(bus.recv(30)), flush=True)
n = int(sys.argv[2])
for i in range(n):
    bus.send(can.Message(arbitration_id=i & 0x7FF, data=[i & 0xff, i >> 8, 1, 2, 3, 4, 5, 6], is_extended_id=False))
got = []
while len(got) < n:
    m = bus.recv(30)
    if m is None: break
    got.append(m)
print('burst', n, 'back', len(got), 'in order' if all(
    not g.is_extended_id and g.arbitration_id == i & 0x7FF and bytes(g.data[:2]) == bytes([i & 0xff, i >> 8])
    for i, g in enumerate(got)) else 'out of order', flush=True)
bus.shutdown()
)PY";
    constexpr int kBurst = 500;
    tool::SimProcess py(dir, tool::SimProcess::Program{"/usr/bin/python3"}, {script, tty, std::to_string(kBurst)});
    ASSERT_EQ(py.wait(120), 0) << py.err() << can.process().err();
    // The echo node answers a remote frame with a data frame of that length.
    EXPECT_EQ(py.out(),
              "version (10, 13) serial QLRT\n"
              "std data 123 3 112233\n"
              "ext data 18FF50E5 8 0102030405060708\n"
              "std data 7FF 3 000000\n"
              "ext data 1ABCDEF0 2 0000\n"
              "burst 500 back 500 in order\n");

    // The counts while it runs, on SIGUSR1.
    const std::string counts =
        "504 frames from the board, 504 onto the bus, 0 waiting in the board; 0 error reports; "
        "lost: 0 dropped by the board, 0 discarded by its restarts, 0 received it lost, "
        "0 not taken by clients";
    can.process().signal(SIGUSR1);
    EXPECT_TRUE(can.process().said(std::regex("qlrt-can: (" + counts + ")"))) << can.process().err();
    EXPECT_EQ(can.process().err().find("Frame Dropped"), std::string::npos) << can.process().err();

    // The log read back by python-can: each frame sent, then its echo.
    const std::string reader = dir / "read.py";
    std::ofstream(reader) << R"PY(
import sys, can
for i, m in enumerate(can.LogReader(sys.argv[1])):
    if i == 8: break
    print('rx' if m.is_rx else 'tx', 'ext' if m.is_extended_id else 'std', 'rtr' if m.is_remote_frame else 'data',
          '%X %d' % (m.arbitration_id, m.dlc), m.data.hex() if m.data else '-')
)PY";
    tool::SimProcess read(dir, tool::SimProcess::Program{"/usr/bin/python3"}, {reader, log});
    ASSERT_EQ(read.wait(30), 0) << read.err();
    EXPECT_EQ(read.out(),
              "tx std data 123 3 112233\n"
              "rx std data 123 3 112233\n"
              "tx ext data 18FF50E5 8 0102030405060708\n"
              "rx ext data 18FF50E5 8 0102030405060708\n"
              "tx std rtr 7FF 3 -\n"
              "rx std data 7FF 3 000000\n"
              "tx ext rtr 1ABCDEF0 2 -\n"
              "rx ext data 1ABCDEF0 2 0000\n");
}

// 300 frames from a socketcand client back to back while 300 come the other
// way: the client is held off while the board's transmit ring is full, and
// every frame reaches the bus.
TEST_F(QlrtCanEcho, SocketcandClientIsHeldOffNotDropped) {
    CanTool can(dir, {"--device", usb, "--bitrate", "1M", "--socketcand", "0"});
    const unsigned port = can.port();
    ASSERT_NE(port, 0u) << can.process().err();
    const std::string script = dir / "burst.py";
    std::ofstream(script) << R"PY(
import sys, can
bus = can.Bus(interface='socketcand', host='127.0.0.1', port=int(sys.argv[1]), channel='can0')
n = int(sys.argv[2])
for i in range(n):
    bus.send(can.Message(arbitration_id=0x100 + i, data=[i & 0xff, 1, 2, 3, 4, 5, 6, 7], is_extended_id=False))
got = []
while len(got) < n:
    m = bus.recv(30)
    if m is None: break
    got.append(m)
print('back', len(got), 'in order' if all(g.arbitration_id == 0x100 + i and g.data[0] == i & 0xff
                                          for i, g in enumerate(got)) else 'out of order')
bus.shutdown()
)PY";
    tool::SimProcess py(dir, tool::SimProcess::Program{"/usr/bin/python3"}, {script, std::to_string(port), "300"});
    ASSERT_EQ(py.wait(120), 0) << py.err() << can.process().err();
    EXPECT_EQ(py.out(), "back 300 in order\n");
    can.process().stop();
    EXPECT_EQ(can.process().err().find("Frame Dropped"), std::string::npos) << can.process().err();
    EXPECT_NE(can.process().err().find("qlrt-can: 300 frames from the board, 300 onto the bus, 0 waiting in the board; "
                                       "0 error reports; lost: 0 dropped by the board, 0 discarded"),
              std::string::npos)
        << can.process().err();
}

// The slcan text by hand, with the board alone on its bus: the queries, the
// bit rate and open, a frame taken ('z'), then its acknowledge error and the
// board's restart as slcan error and state lines, the status flags, the same
// in the log as an error frame; refusals with a bell.
TEST(QlrtCanBoard, SlcanByHandWithTheBoardAloneOnItsBus) {
    tool::TempDir dir;
    const std::string usb = dir / "ttyACM0", tty = dir / "slcan", log = dir / "can.log";
    tool::SimProcess sim(dir, {"--usb", usb, "--for", "300"});
    ASSERT_TRUE(sim.made(usb, 10)) << sim.err();
    CanTool can(dir, {"--device", usb, "--slcan", tty, "--log", log});
    ASSERT_TRUE(can.process().said(std::regex("slcan on (.*)\n"))) << can.process().err();
    tool::PtyClient client(tty);
    ASSERT_TRUE(client.ok());
    // Closed: no frame; a bad rate, an unknown command.
    ASSERT_TRUE(client.write("V\rN\rt1231AA\rS9\rY\rS6\rO\r"));
    ASSERT_TRUE(client.wait_for("V1013\rNQLRT\r\a\a\a\r\r", 30)) << client.received();
    ASSERT_TRUE(client.write("t1233112233\r"));
    ASSERT_TRUE(client.wait_for("\r\rz\re1a\rsa000000\r", 30)) << client.received() << can.process().err();
    ASSERT_TRUE(client.write("F\rF\rt1000\rC\rt1231AA\r"));
    // A data frame without data is refused; closed again, frames are too.
    EXPECT_TRUE(client.wait_for("sa000000\rF80\rF00\r\a\r\a", 30)) << client.received();
    can.process().stop();
    const auto bytes = tool::read_file(log);
    ASSERT_TRUE(bytes);
    const std::string text(bytes->begin(), bytes->end());
    EXPECT_TRUE(std::regex_match(text, std::regex("\\([0-9]+\\.[0-9]{6}\\) can0 200001A8#0000001900000000 R\n")))
        << text;
    EXPECT_NE(can.process().err().find("0 onto the bus, 0 waiting in the board; 1 error reports; lost: 0 dropped "
                                       "by the board, 1 discarded by its restarts"),
              std::string::npos)
        << can.process().err();
}

}  // namespace
