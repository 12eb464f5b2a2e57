// python-can on the virtual CAN bus through the socketcand bridge, at 1 Mbit/s:
// frames a python program sends back to back come out of the board as report
// lines, in order, none lost; the board's frames reach the python program.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "log_support.h"
#include "sim/can_bus.h"
#include "sim/socketcand_node.h"

namespace {

constexpr uint32_t k1M = 1000000;
constexpr int kFromPython = 170;  // fits the board's receive ring whatever the USB link does
constexpr int kFromBoard = 20;

using Clock = std::chrono::steady_clock;

class PythonCan : public BoardTest {
protected:
    void SetUp() override {
        BoardTest::SetUp();
        auto n = std::make_unique<sim::SocketcandNode>(board.machine, 0, k1M);
        bridge = n.get();
        board.add_can_node(std::move(n));
        board.can_bus->monitor = [this](const sim::CanBus::Attempt& a) { attempts.push_back(a); };
    }
    sim::SocketcandNode* bridge = nullptr;
    std::vector<sim::CanBus::Attempt> attempts;
};

TEST_F(PythonCan, FramesBothWaysBackToBackInOrder) {
    ASSERT_EQ(exchange("CANBus.Initial=F4240."), test::framed("CANBus.Initial=F4240.OK."));

    tool::TempDir dir;
    const std::string script = dir / "client.py";
    std::ofstream(script) << R"PY(
import sys, can
port, n_out, n_in = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
bus = can.Bus(interface='socketcand', host='127.0.0.1', port=port, channel='can0')
for i in range(n_out):
    bus.send(can.Message(arbitration_id=0x1000000 + i, is_extended_id=True,
                         data=[i & 0xff, 1, 2, 3, 4, 5, 6, (i * 7) & 0xff]))
# Every byte has reached the bridge's socket once the send queue is empty
# (nothing unsent or unacknowledged).
import fcntl, struct, termios, time
sock = bus._SocketCanDaemonBus__socket
while struct.unpack('i', fcntl.ioctl(sock, termios.TIOCOUTQ, b'\0' * 4))[0]:
    time.sleep(0.001)
print('sent', n_out, flush=True)
for _ in range(n_in):
    m = bus.recv(20)
    if m is None:
        print('timeout')
        break
    print('%X %d %s %s' % (m.arbitration_id, m.dlc, m.data.hex(), 'ext' if m.is_extended_id else 'std'))
bus.shutdown()
)PY";
    tool::SimProcess py(
        dir, tool::SimProcess::Program{"/usr/bin/python3"},
        {script, std::to_string(bridge->port()), std::to_string(kFromPython), std::to_string(kFromBoard)});

    // The board's clock stands still until every frame has left the client,
    // so they go onto the bus back to back; the bridge takes as many as its
    // queue holds, the rest wait in the socket.
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    while (!py.printed("sent", 0) && py.running() && Clock::now() < give_up) bridge->poll(10);
    ASSERT_TRUE(py.printed("sent", 0)) << py.err();
    while (bridge->queued() < sim::SocketcandNode::kMaxQueued && Clock::now() < give_up) bridge->poll(10);
    ASSERT_EQ(bridge->queued(), sim::SocketcandNode::kMaxQueued) << py.err();
    size_t most_queued = 0;
    board.can_bus->monitor = [&](const sim::CanBus::Attempt& a) {
        attempts.push_back(a);
        most_queued = std::max(most_queued, bridge->queued());
    };

    std::string want;
    for (int i = 0; i < kFromPython; ++i) {
        char text[64];
        std::snprintf(text, sizeof text, "CANBus.EXID=%08X.DATA=%02X010203040506%02X.", 0x1000000 + i, i & 0xFF,
                      (i * 7) & 0xFF);
        want += test::framed(text);
    }
    for (int ms = 0; ms < 2000 && output().size() < want.size(); ++ms) run_ms(1);
    EXPECT_EQ(take_output(), want);
    EXPECT_LE(most_queued, sim::SocketcandNode::kMaxQueued);
    ASSERT_EQ(attempts.size(), static_cast<size_t>(kFromPython));
    for (size_t i = 0; i < attempts.size(); ++i) {
        EXPECT_TRUE(attempts[i].ok) << i;
        EXPECT_EQ(attempts[i].frame.id, 0x1000000u + i);
        if (i > 0) {
            EXPECT_EQ(attempts[i].start, attempts[i - 1].end) << "frame " << i << " not back to back";
        }
    }

    // The board's frames reach the python program, in order.
    std::string board_frames;
    for (int i = 0; i < kFromBoard; ++i) {
        char cmd[64], line[64];
        std::snprintf(cmd, sizeof cmd, "CANBus.CANEXID=%X.DATA=%02X.", 0x300 + i, i);
        send(cmd);
        std::snprintf(line, sizeof line, "%X 1 %02x ext\n", 0x300 + i, i);
        board_frames += line;
    }
    while (py.running() && Clock::now() < give_up) run_ms(1);
    ASSERT_EQ(py.wait(5), 0) << py.err();
    EXPECT_EQ(py.out(), "sent " + std::to_string(kFromPython) + "\n" + board_frames);
    EXPECT_EQ(bridge->server().bad_commands(), 0u);
}

// Two clients at once: each sees the other's frames and every frame the board
// sends; the board reports both clients' frames. (python-can writes an
// identifier without its format, so the bridge takes one above 0x7FF as
// extended: the identifiers here are.)
TEST_F(PythonCan, SeveralClientsAtOnce) {
    ASSERT_EQ(exchange("CANBus.Initial=F4240."), test::framed("CANBus.Initial=F4240.OK."));
    tool::TempDir dir;
    const std::string script = dir / "clients.py";
    std::ofstream(script) << R"PY(
import sys, can
port = int(sys.argv[1])
a = can.Bus(interface='socketcand', host='127.0.0.1', port=port, channel='can0')
b = can.Bus(interface='socketcand', host='127.0.0.1', port=port, channel='can0')
a.send(can.Message(arbitration_id=0x1A1A, is_extended_id=True, data=[0xA1]))
b.send(can.Message(arbitration_id=0x1B1B, is_extended_id=True, data=[0xB1]))
print('sent', flush=True)
def show(name, bus, n):
    for _ in range(n):
        m = bus.recv(20)
        print(name, 'timeout' if m is None else '%X %s' % (m.arbitration_id, m.data.hex()))
show('a', a, 2)
show('b', b, 2)
a.shutdown()
b.shutdown()
)PY";
    tool::SimProcess py(dir, tool::SimProcess::Program{"/usr/bin/python3"}, {script, std::to_string(bridge->port())});
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    const std::string reports = test::framed("CANBus.EXID=00001A1A.DATA=A1.") +
                                test::framed("CANBus.EXID=00001B1B.DATA=B1.");
    while (output().size() < reports.size() && py.running() && Clock::now() < give_up) run_ms(1);
    EXPECT_EQ(take_output(), reports);
    send("CANBus.CANEXID=2C2C.DATA=C1.");
    while (py.running() && Clock::now() < give_up) run_ms(1);
    ASSERT_EQ(py.wait(5), 0) << py.err();
    EXPECT_EQ(py.out(), "sent\na 1B1B b1\na 2C2C c1\nb 1A1A a1\nb 2C2C c1\n");
}

}  // namespace
