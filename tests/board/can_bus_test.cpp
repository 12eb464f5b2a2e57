// The CAN0 port end to end: commands in on the USB link, frames on the virtual
// CAN bus, report and error lines out, byte for byte.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "CAN0.h"
#include "board_fixture.h"
#include "sim/can.h"
#include "sim/can_bus.h"
#include "sim/usb_host.h"

namespace {

using Lines = std::vector<std::string>;

constexpr uint32_t k500k = 500000;

// A board whose bus has the given other nodes, with every attempt on the bus recorded.
class CanBoard : public BoardTest {
protected:
    void SetUp() override {
        BoardTest::SetUp();
        board.can_bus->monitor = [this](const sim::CanBus::Attempt& a) { attempts.push_back(a); };
    }
    sim::CanQueueNode& node(const std::string& kind, uint32_t rate = k500k) {
        return dynamic_cast<sim::CanQueueNode&>(board.add_can_node(kind, rate));
    }
    // Frames the board completed on the bus.
    std::vector<sim::CanFrame> board_frames() const {
        std::vector<sim::CanFrame> out;
        for (const auto& a : attempts)
            if (a.ok && a.sender && std::string(a.sender->name()) == "board") out.push_back(a.frame);
        return out;
    }
    static sim::CanFrame frame(uint32_t id, bool extended, std::vector<uint8_t> data, bool remote = false,
                               uint8_t dlc = 0) {
        sim::CanFrame f;
        f.id = id;
        f.extended = extended;
        f.remote = remote;
        f.dlc = remote || dlc ? dlc : static_cast<uint8_t>(data.size());
        for (size_t i = 0; i < data.size() && i < 8; ++i) f.data[i] = data[i];
        return f;
    }
    std::vector<sim::CanBus::Attempt> attempts;
};

TEST_F(CanBoard, InitialIsAlwaysAcknowledgedAndStatusShowsTheRate) {
    EXPECT_EQ(exchange("CANBus.Initial=7A120."), "\nCANBus.Initial=7A120.OK.CB99\r");
    EXPECT_EQ(exchange("CANBus.Status."), "\nCANBus Speed is 500 KHz\r\nCANBus Extend ID\r");
    EXPECT_EQ(exchange("CANBus.Initial=F4240."), test::framed("CANBus.Initial=F4240.OK."));
    EXPECT_EQ(exchange("CANBus.Status."), "\nCANBus Speed is 1000 KHz\r\nCANBus Extend ID\r");
}

// Each send option with the echo node: the frame goes out as asked and comes
// back as its report line. The identifier format of message object 2 is the
// one current at the last Initial, so each case selects the format first.
TEST_F(CanBoard, EachSendOptionComesBackFromTheEchoNode) {
    node("echo");
    struct Case {
        const char* select;  // a send without data: sets the format, queues nothing
        const char* send;
        sim::CanFrame on_bus;
        std::string report;  // the report text; its CRC is checked by the test's own CRC
    };
    const Case cases[] = {
        {"CANBus.CANID=1.", "CANBus.CANID=123.DATA=112233.", frame(0x123, false, {0x11, 0x22, 0x33}),
         "CANBus.SDID=0123.DATA=112233."},
        {"CANBus.CANEXID=1.", "CANBus.CANEXID=18FF50E5.DATA=0102030405060708.",
         frame(0x18FF50E5, true, {1, 2, 3, 4, 5, 6, 7, 8}), "CANBus.EXID=18FF50E5.DATA=0102030405060708."},
        {"CANBus.CANID=1.", "CANBus.CANIDRTR=7FF.DATA=000000.", frame(0x7FF, false, {}, true, 3),
         "CANBus.SDID=07FF.DATA=000000."},
        {"CANBus.CANEXID=1.", "CANBus.CANEXIDRTR=1ABCDEF0.DATA=0000.", frame(0x1ABCDEF0, true, {}, true, 2),
         "CANBus.EXID=1ABCDEF0.DATA=0000."},
        // An option outside the four sends with the format and frame type of the last one.
        {"CANBus.CANID=1.", "CANBus.Sent=7FF.DATA=AB.", frame(0x7FF, false, {0xAB}), "CANBus.SDID=07FF.DATA=AB."},
    };
    for (const Case& c : cases) {
        attempts.clear();
        EXPECT_EQ(exchange(c.select), "");
        ASSERT_EQ(exchange("CANBus.Initial=7A120."), test::framed("CANBus.Initial=7A120.OK.")) << c.send;
        EXPECT_EQ(exchange(c.send, 30), test::framed(c.report)) << c.send;
        EXPECT_EQ(board_frames(), std::vector<sim::CanFrame>{c.on_bus}) << c.send;
    }
}

// With debug messages on, each completed transmission is told by the handler,
// and the send is acknowledged; the echo's frame follows as its report.
TEST_F(CanBoard, DebugTellsEveryTransmission) {
    node("echo");
    EXPECT_EQ(exchange("CANBus.Initial=7A120."), test::framed("CANBus.Initial=7A120.OK."));
    EXPECT_EQ(exchange("Debug."), "\nDebug Message is 01\r");
    EXPECT_EQ(exchange("CANBus.CANEXID=100.DATA=01.", 30), test::framed("CANBus.CANEXID=100.DATA=01.OK.") +
                                                               "\nCAN 0 Transmitted a Message Successfully\r" +
                                                               test::framed("CANBus.EXID=00000100.DATA=01."));
    EXPECT_EQ(exchange("Debug."), "\nDebug Message is 00\r");
    EXPECT_EQ(exchange("CANBus.CANEXID=100.DATA=02.", 30), test::framed("CANBus.EXID=00000100.DATA=02."));
}

// Restarts while frames keep arriving: the rings are emptied under the live
// interrupt; every report after that is whole and in order.
TEST_F(CanBoard, RestartsDuringTrafficKeepReportsWhole) {
    sim::CanQueueNode& peer = node("ack", 1000000);
    EXPECT_EQ(exchange("CANBus.Initial=F4240."), test::framed("CANBus.Initial=F4240.OK."));
    for (int i = 0; i < 3000; ++i) peer.send(frame(static_cast<uint32_t>(i), true, {static_cast<uint8_t>(i)}));
    for (int k = 0; k < 10; ++k) {
        send("CANBus.Initial=F4240.");
        run_ms(17);
    }
    run_ms(400);
    ASSERT_FALSE(board.stopped()) << board.stop_reason();
    int last_id = -1, reports = 0, acks = 0;
    for (const std::string& l : lines()) {
        if (l == "CANBus.Initial=F4240.OK." + test::crc_digits("CANBus.Initial=F4240.OK.")) {
            ++acks;
            continue;
        }
        // A restart may cut into a frame on the wire: error lines and a reset, no harm.
        if (l.rfind("CAN0", 0) == 0) continue;
        ASSERT_EQ(l.size(), 33u) << l;
        ASSERT_EQ(l.substr(29), test::crc_digits(l.substr(0, 29))) << l;
        const int id = std::stoi(l.substr(12, 8), nullptr, 16);
        char text[32];
        std::snprintf(text, sizeof text, "CANBus.EXID=%08X.DATA=%02X.", id, id & 0xFF);
        EXPECT_EQ(l.substr(0, 29), text);
        EXPECT_GT(id, last_id) << l;
        last_id = id;
        ++reports;
    }
    EXPECT_EQ(acks, 10);
    EXPECT_GT(reports, 2000);
}

// The worked examples arrive with the CRCs given for them.
TEST_F(CanBoard, WorkedExamplesByteForByte) {
    sim::CanQueueNode& peer = node("ack");
    EXPECT_EQ(exchange("CANBus.CANID=1."), "");
    EXPECT_EQ(exchange("CANBus.Initial=7A120."), "\nCANBus.Initial=7A120.OK.CB99\r");
    peer.send(frame(0x123, false, {0x11, 0x22, 0x33}));
    peer.send(frame(0x7FF, false, {}));
    run_ms(20);
    EXPECT_EQ(take_output(), "\nCANBus.SDID=0123.DATA=112233.2309\r\nCANBus.SDID=07FF.DATA=.3EB9\r");
    EXPECT_EQ(exchange("CANBus.CANEXID=1."), "");
    EXPECT_EQ(exchange("CANBus.Initial=7A120."), "\nCANBus.Initial=7A120.OK.CB99\r");
    peer.send(frame(0x18FF50E5, true, {1, 2, 3, 4, 5, 6, 7, 8}));
    run_ms(20);
    EXPECT_EQ(take_output(), "\nCANBus.EXID=18FF50E5.DATA=0102030405060708.E082\r");
}

// Started in extended mode, a CANID send switches the handler to 11-bit frames
// while message object 2 still takes only 29-bit ones: nothing is reported
// until the next Initial. Started in standard mode, a CANEXID send keeps
// 29-bit frames flowing (both formats reach the object).
TEST_F(CanBoard, ModeSwitchAfterInitial) {
    sim::CanQueueNode& peer = node("ack");
    EXPECT_EQ(exchange("CANBus.Initial=7A120."), test::framed("CANBus.Initial=7A120.OK."));
    EXPECT_EQ(exchange("CANBus.CANID=5.DATA=01."), "");
    peer.send(frame(0x123, false, {1}));
    peer.send(frame(0x1234567, true, {2}));
    run_ms(20);
    EXPECT_EQ(take_output(), "");
    EXPECT_EQ(exchange("CANBus.Initial=7A120."), test::framed("CANBus.Initial=7A120.OK."));
    peer.send(frame(0x123, false, {1}));
    peer.send(frame(0x1234567, true, {2}));
    run_ms(20);
    EXPECT_EQ(take_output(), test::framed("CANBus.SDID=0123.DATA=01."));
    EXPECT_EQ(exchange("CANBus.CANEXID=5.DATA=01."), "");
    peer.send(frame(0x123, false, {1}));
    peer.send(frame(0x1234567, true, {2}));
    run_ms(20);
    EXPECT_EQ(take_output(), test::framed("CANBus.EXID=01234567.DATA=02."));
}

// Settings word 0 written by the EEPROM command starts the port at that rate.
TEST_F(CanBoard, EepromWordZeroStartsThePort) {
    node("echo");
    EXPECT_EQ(exchange("EEPROM.W16Add=0.DATA=0007A120."),
              "\nEEPROM Write\r\nEERPOM_Add=0, EEPROM_WriteData=500000, 4\r");
    EXPECT_EQ(exchange("CANBus.Status."), "\nCANBus Speed is 500 KHz\r\nCANBus Extend ID\r");
    EXPECT_EQ(exchange("CANBus.CANEXID=1ABCDEF0.DATA=0102.", 30), test::framed("CANBus.EXID=1ABCDEF0.DATA=0102."));
}

// A rate no bit timing reaches leaves the port off the bus, and says so.
TEST_F(CanBoard, InitialWithAnImpossibleRate) {
    node("echo");
    EXPECT_EQ(exchange("CANBus.Initial=0."),
              "\nCAN0 Bit Rate 0 bit/s Not Possible\r" + test::framed("CANBus.Initial=0.OK."));
    EXPECT_EQ(exchange("CANBus.Status."), "\nCANBus Speed is 0 KHz\r\nCANBus Extend ID\r");
    EXPECT_EQ(exchange("CANBus.CANEXID=100.DATA=01.", 30), "");
    EXPECT_TRUE(attempts.empty());
    // A good rate afterwards brings it up.
    EXPECT_EQ(exchange("CANBus.Initial=7A120."), test::framed("CANBus.Initial=7A120.OK."));
    EXPECT_EQ(exchange("CANBus.CANEXID=100.DATA=01.", 30), test::framed("CANBus.EXID=00000100.DATA=01."));
}

// The bit rate a command sets: exact, approximate within 0.5 % (told once),
// or refused (the port stays off, its rate 0). The node runs at the asked rate.
struct CanRateCase {
    const char* name;
    const char* command;
    std::string reply;
    uint32_t node_rate;
    bool running;
};
void PrintTo(const CanRateCase& c, std::ostream* os) { *os << c.name; }

std::string eeprom_word0(uint32_t rate) {
    return "\nEEPROM Write\r\nEERPOM_Add=0, EEPROM_WriteData=" + std::to_string(rate) + ", 4\r";
}

class CanRate : public CanBoard, public ::testing::WithParamInterface<CanRateCase> {};

TEST_P(CanRate, InitialTellsAnApproximateRateAndRefusesOneTooFarOff) {
    const CanRateCase& c = GetParam();
    node("echo", c.node_rate);
    EXPECT_EQ(exchange(c.command), c.reply);
    EXPECT_EQ(exchange("CANBus.Status."),
              "\nCANBus Speed is " + std::to_string(c.running ? c.node_rate / 1000 : 0) + " KHz\r\nCANBus Extend ID\r");
    EXPECT_EQ(exchange("CANBus.CANEXID=100.DATA=01.", 30),
              c.running ? test::framed("CANBus.EXID=00000100.DATA=01.") : "");
    EXPECT_EQ(board_frames().size(), c.running ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, CanRate,
    ::testing::Values(
        CanRateCase{"Exact", "CANBus.Initial=7A120.", test::framed("CANBus.Initial=7A120.OK."), 500000, true},
        CanRateCase{"Near", "CANBus.Initial=F1B30.",
                    "\nCAN0 Bit Rate Set To 987654 bit/s\r" + test::framed("CANBus.Initial=F1B30.OK."), 990000, true},
        CanRateCase{"JustWithin", "CANBus.Initial=331E3.",
                    "\nCAN0 Bit Rate Set To 208333 bit/s\r" + test::framed("CANBus.Initial=331E3.OK."), 209379, true},
        CanRateCase{"JustBeyond", "CANBus.Initial=331E4.",
                    "\nCAN0 Bit Rate 209380 bit/s Not Possible\r" + test::framed("CANBus.Initial=331E4.OK."), 209380,
                    false},
        CanRateCase{"FarOff", "CANBus.Initial=ECD30.",
                    "\nCAN0 Bit Rate 970032 bit/s Not Possible\r" + test::framed("CANBus.Initial=ECD30.OK."), 970032,
                    false},
        CanRateCase{"EepromNear", "EEPROM.W16Add=0.DATA=000F1B30.",
                    eeprom_word0(990000) + "\nCAN0 Bit Rate Set To 987654 bit/s\r", 990000, true},
        CanRateCase{"EepromFarOff", "EEPROM.W16Add=0.DATA=000ECD30.",
                    eeprom_word0(970032) + "\nCAN0 Bit Rate 970032 bit/s Not Possible\r", 970032, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The restarts after bus errors keep the rate the command set, and tell it no
// more: alone on the bus, each send is an error cycle and nothing else.
TEST_F(CanBoard, RestartsAfterErrorsDoNotTellTheRateAgain) {
    EXPECT_EQ(exchange("CANBus.Initial=F1B30."),
              "\nCAN0 Bit Rate Set To 987654 bit/s\r" + test::framed("CANBus.Initial=F1B30.OK."));
    for (int i = 0; i < 3; ++i) {
        send("CANBus.CANEXID=100.DATA=01.");
        run_ms(10);
    }
    const Lines got = lines();
    EXPECT_EQ(std::count(got.begin(), got.end(), "CAN0_Reset"), 3) << output();
    EXPECT_EQ(output().find("Bit Rate"), std::string::npos) << output();
    EXPECT_EQ(board.chip.can[0]->bit_rate(), 987654u);
}

// Length codes 9-15 mean 8 data bytes: the report shows 8, nothing more.
TEST_F(CanBoard, LengthCodeAbove8ReportsEightBytes) {
    sim::CanQueueNode& peer = node("ack");
    EXPECT_EQ(exchange("CANBus.Initial=7A120."), test::framed("CANBus.Initial=7A120.OK."));
    peer.send(frame(0x10, true, {1, 2, 3, 4, 5, 6, 7, 8}, false, 15));
    run_ms(20);
    EXPECT_EQ(take_output(), test::framed("CANBus.EXID=00000010.DATA=0102030405060708."));
}

// Alone on the bus: acknowledge errors, the error report, the restart; a new
// send goes out again (and fails the same way).
TEST_F(CanBoard, AloneOnTheBusAckErrorResetAndSendingAgain) {
    EXPECT_EQ(exchange("CANBus.Initial=7A120."), test::framed("CANBus.Initial=7A120.OK."));
    for (int round = 0; round < 2; ++round) {
        attempts.clear();
        send("CANBus.CANEXID=100.DATA=01.");
        run_ms(30);
        const Lines got = lines();
        take_output();
        ASSERT_GE(got.size(), 3u) << round;
        size_t i = 0;
        while (i < got.size() && got[i] == "CAN0 Last Error Code = ,ACK Error(0x3)") ++i;
        EXPECT_GE(i, 1u) << "the handler's line first";
        ASSERT_LT(i, got.size());
        EXPECT_EQ(got[i], "CAN0 Last Error Code = ACK Error(0x3)");
        EXPECT_EQ(got.back(), "CAN0_Reset");
        for (size_t k = i + 1; k + 1 < got.size(); ++k)
            EXPECT_TRUE(got[k] == "CAN0 Error Passive" || got[k] == "CAN0 Warning Status" ||
                        got[k] == "CAN0 Bus-Off Status")
                << got[k];
        ASSERT_FALSE(attempts.empty()) << round;
        for (const auto& a : attempts) {
            EXPECT_FALSE(a.ok);
            EXPECT_EQ(a.lec, 3u);
            EXPECT_EQ(a.frame.id, 0x100u);
        }
        // After the restart nothing is retried: the transmit ring was emptied.
        attempts.clear();
        run_ms(20);
        EXPECT_TRUE(attempts.empty());
        EXPECT_EQ(take_output(), "");
    }
}

// Another node at another bit rate: error reports and restarts, never a frame.
TEST_F(CanBoard, BitRateMismatchGivesErrorsNotFrames) {
    sim::CanQueueNode& peer = node("ack", 250000);
    EXPECT_EQ(exchange("CANBus.Initial=7A120."), test::framed("CANBus.Initial=7A120.OK."));
    for (uint32_t id = 1; id <= 3; ++id) peer.send(frame(id, true, {1, 2}));
    run_ms(50);
    const std::string out = take_output();
    EXPECT_EQ(out.find("CANBus.EXID"), std::string::npos) << out;
    EXPECT_NE(out.find("\nCAN0_Reset\r"), std::string::npos) << out;
    EXPECT_NE(out.find("\nCAN0 Last Error Code = "), std::string::npos) << out;
}

// A node at another rate destroys every frame the board sends until the board
// is bus-off; each of the 128 recovery sequences then raises a bit 0 error, and
// each error is one cycle of lines: the handler's own, the report, the reset.
// The cycles come faster than the link takes them, yet every report follows
// the handler line it belongs to.
TEST_F(CanBoard, BusOffRecoveryKeepsEachHandlerLineBeforeItsReport) {
    node("ack", 250000);
    EXPECT_EQ(exchange("CANBus.Initial=7A120."), test::framed("CANBus.Initial=7A120.OK."));
    for (int i = 0; i < 64 && output().find("\nCAN0 Bus-Off Status\r") == std::string::npos; ++i) {
        send("CANBus.CANEXID=100.DATA=01.");
        run_ms(2);
    }
    ASSERT_NE(output().find("\nCAN0 Bus-Off Status\r"), std::string::npos) << "never bus-off";
    run_ms(400);
    const std::string head = "CAN0 Last Error Code = ";
    const auto handler_line = [&](const std::string& l) {
        return l == "CAN0 Last Error Code =" || l == head + "No Event(0x7)" || l.rfind(head + ",", 0) == 0;
    };
    int cycles = 0, recovery_sequences = 0;
    std::string last_handler_code;  // of the cycle's last handler line
    bool reported = false;
    for (const std::string& l : lines()) {
        SCOPED_TRACE("cycle " + std::to_string(cycles) + ": " + l);
        if (handler_line(l)) {
            ASSERT_FALSE(reported) << "a handler line after the report of its cycle";
            if (l.rfind(head + ",", 0) == 0) last_handler_code = l.substr(head.size() + 1);
            if (l == head + ",Bit 0 Error(0x5)") ++recovery_sequences;
        } else if (l.rfind(head, 0) == 0) {
            ASSERT_FALSE(last_handler_code.empty()) << "a report before its handler line";
            EXPECT_EQ(l.substr(head.size()), last_handler_code);
            reported = true;
        } else if (l == "CAN0_Reset") {
            ASSERT_FALSE(last_handler_code.empty()) << "a reset before its handler line";
            ++cycles;
            last_handler_code.clear();
            reported = false;
        } else {
            EXPECT_TRUE(l == "CAN0 Error Passive" || l == "CAN0 Warning Status" || l == "CAN0 Bus-Off Status");
        }
    }
    EXPECT_TRUE(last_handler_code.empty()) << "the last cycle is complete";
    // A sequence that ends while the port restarts raises no interrupt: not every one is told.
    EXPECT_GT(recovery_sequences, 64) << "in " << cycles << " cycles";
    EXPECT_EQ(FW(CAN0_LineLost), 0u);
    take_output();
    run_ms(50);
    EXPECT_EQ(take_output(), "") << "recovered: the cycles have ended";
}

// A record that lost arbitration waits in message object 1 while the frames
// that beat it arrive; it is sent, not replaced by the next record.
TEST_F(CanBoard, RecordWaitingInObject1IsSentNotReplaced) {
    sim::CanQueueNode& flood = node("ack", 1000000);
    EXPECT_EQ(exchange("CANBus.Initial=F4240."), test::framed("CANBus.Initial=F4240.OK."));
    for (int i = 0; i < 200; ++i) flood.send(frame(0x001, true, {}));
    send("CANBus.CANEXID=100.DATA=01.");
    send("CANBus.CANEXID=101.DATA=02.");
    send("CANBus.CANEXID=102.DATA=03.");
    run_ms(200);
    const std::vector<sim::CanFrame> want = {frame(0x100, true, {1}), frame(0x101, true, {2}), frame(0x102, true, {3})};
    EXPECT_EQ(board_frames(), want);
    EXPECT_EQ(flood.queued(), 0u);
}

// The heaviest report stream (standard frames without data back to back at
// 1 Mbit/s): frames wait in the receive ring while the USB link is busy; any
// that find it full are counted and told; reported + lost = sent, every report
// whole and in order.
TEST_F(CanBoard, ReceiveFloodLosesNothingSilently) {
    sim::CanQueueNode& flood = node("ack", 1000000);
    EXPECT_EQ(exchange("CANBus.CANID=1."), "");
    EXPECT_EQ(exchange("CANBus.Initial=F4240."), test::framed("CANBus.Initial=F4240.OK."));
    constexpr int kFrames = 2000;
    for (int i = 0; i < kFrames; ++i) flood.send(frame(static_cast<uint32_t>(i), false, {}));
    run_ms(1000);
    int reported = 0, last_id = -1;
    uint64_t lost = 0;
    for (const std::string& l : lines()) {
        if (l.rfind("CAN0 Rx Frames Lost = ", 0) == 0) {
            lost = std::stoull(l.substr(22));
            continue;
        }
        ASSERT_EQ(l.size(), 27u) << l;
        const std::string text = l.substr(0, 23);
        ASSERT_EQ(l.substr(23), test::crc_digits(text)) << l;
        const int id = std::stoi(text.substr(12, 4), nullptr, 16);
        EXPECT_GT(id, last_id);
        last_id = id;
        ++reported;
    }
    EXPECT_EQ(reported + lost, static_cast<uint64_t>(kFrames));
}

// A receive flood checked line by line: every report whole with its CRC, the
// identifiers (sent as i % 2048) in order; frames missing between two reports
// (before the first, between two, after the last) must add up to the loss the
// board told.
struct FloodTally {
    uint64_t reported = 0, lost = 0, gaps = 0;
};
FloodTally tally_flood(const Lines& lines, int frames_sent) {
    FloodTally t;
    int last_id = -1;
    for (const std::string& l : lines) {
        if (l.rfind("CAN0 Rx Frames Lost = ", 0) == 0) {
            t.lost = std::stoull(l.substr(22));
            continue;
        }
        EXPECT_GE(l.size(), 27u) << l;
        if (l.size() < 27u) continue;
        EXPECT_EQ(l.substr(l.size() - 4), test::crc_digits(l.substr(0, l.size() - 4))) << l;
        const int id = std::stoi(l.substr(12, 4), nullptr, 16);
        t.gaps += static_cast<uint64_t>((id - last_id - 1 + 2048) % 2048);
        last_id = id;
        ++t.reported;
    }
    t.gaps += static_cast<uint64_t>(((frames_sent - 1) % 2048 - last_id + 2048) % 2048);  // lost at the end
    return t;
}

constexpr int kSecondOfFrames = 20000;  // about 1 s of the bus: one logging second at least

// With the UART polling and flash logging on, the frames the interrupt stores
// during the flash's erase and program waits are drained meanwhile: 8-byte
// frames back to back at 1 Mbit/s over a logging second are all reported.
TEST_F(CanBoard, FloodThroughTheFlashLoggingLosesNothing) {
    sim::CanQueueNode& flood = node("ack", 1000000);
    EXPECT_EQ(exchange("CANBus.CANID=1."), "");
    EXPECT_EQ(exchange("CANBus.Initial=F4240."), test::framed("CANBus.Initial=F4240.OK."));
    constexpr int kFrames = 9000;  // about 1.1 s of the bus
    for (int i = 0; i < kFrames; ++i) {
        const auto b = static_cast<uint8_t>(i);
        flood.send(frame(static_cast<uint32_t>(i % 2048), false, {b, 1, 2, 3, 4, 5, 6, b}));
    }
    run_ms(1300);
    ASSERT_EQ(flood.queued(), 0u);
    const FloodTally t = tally_flood(lines(), kFrames);
    EXPECT_EQ(t.reported, static_cast<uint64_t>(kFrames));
    EXPECT_EQ(t.lost, 0u);
    EXPECT_EQ(t.gaps, 0u);
}

// A host that stops reading: the USB ring fills, frames wait in the receive
// ring until it is full, then the newest are refused and counted; the waiting
// ones are reported whole, and the loss line tells the total. reported + lost = sent.
TEST_F(CanBoard, FullReceiveRingRefusesTheNewestAndTellsTheLoss) {
    sim::CanQueueNode& flood = node("ack", 1000000);
    EXPECT_EQ(exchange("CANBus.CANID=1."), "");
    EXPECT_EQ(exchange("CANBus.Initial=F4240."), test::framed("CANBus.Initial=F4240.OK."));
    for (int i = 0; i < kSecondOfFrames; ++i) flood.send(frame(static_cast<uint32_t>(i % 2048), false, {}));
    board.usb_host->set_reading(false);
    run_ms(60);  // a loss shorter than the 2048 identifiers, so that gaps count it
    board.usb_host->set_reading(true);
    run_ms(1200);
    ASSERT_EQ(flood.queued(), 0u);
    const FloodTally t = tally_flood(lines(), kSecondOfFrames);
    EXPECT_GT(t.lost, 0u);
    EXPECT_EQ(t.reported + t.lost, static_cast<uint64_t>(kSecondOfFrames));
    EXPECT_EQ(t.gaps, t.lost) << "each lost frame is a gap in the reports, nothing else is";
    take_output();
    EXPECT_EQ(exchange("CANBus.Status."), "\nCANBus Speed is 1000 KHz\r\nCANBus Stanard ID\r\nCANBus Lost Tx=0 Rx=" +
                                              std::to_string(t.lost) + " Line=0\r");
}

}  // namespace
