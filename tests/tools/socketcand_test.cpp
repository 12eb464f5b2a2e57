// The socketcand server: its text protocol spoken by a raw socket, and
// python-can's socketcand interface as a real client.

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_support.h"
#include "sim/socketcand.h"

namespace {

using sim::CanFrame;
using sim::SocketcandServer;

using tool::can_frame;

TEST(SocketcandText, SendMessagesParseToFrames) {
    struct Case {
        const char* body;
        std::optional<CanFrame> want;
    } cases[] = {
        // python-can's own spelling: lower-case single digits, LEN in hex.
        {" send 123 3 1 a ff ", can_frame(0x123, false, false, 3, {0x01, 0x0A, 0xFF})},
        {" send 7FF 0  ", can_frame(0x7FF, false, false, 0)},
        {" send 001 8 1 2 3 4 5 6 7 8 ", can_frame(0x001, false, false, 8, {1, 2, 3, 4, 5, 6, 7, 8})},
        // 8 digits or a value above 11 bits: extended.
        {" send 00000123 1 42 ", can_frame(0x123, true, false, 1, {0x42})},
        {" send 800 1 42 ", can_frame(0x800, true, false, 1, {0x42})},
        {" send 1FFFFFFF 2 de ad ", can_frame(0x1FFFFFFF, true, false, 2, {0xDE, 0xAD})},
        {" sendrtr 123 4 ", can_frame(0x123, false, true, 4)},
        {" sendrtr 1ABCDEF0 8 ", can_frame(0x1ABCDEF0, true, true, 8)},
        // Malformed: never a frame.
        {" send 20000000 1 00 ", std::nullopt},   // above 29 bits
        {" send 123456789 1 00 ", std::nullopt},  // 9 digits
        {" send 123 9 1 2 3 4 5 6 7 8 9 ", std::nullopt},
        {" send 123 2 11 ", std::nullopt},     // fewer bytes than LEN
        {" send 123 1 11 22 ", std::nullopt},  // more bytes than LEN
        {" send 123 1 123 ", std::nullopt},    // byte of three digits
        {" send 12g 1 11 ", std::nullopt},
        {" send 123 1 -1 ", std::nullopt},
        {" send 123 ", std::nullopt},
        {" sendrtr 123 2 11 22 ", std::nullopt},  // remote frames carry no data
        {" frame 123 1.0 11 ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(sim::parse_socketcand_send(c.body), c.want);
    }
}

TEST(SocketcandText, FramesFormatAsSocketcandWritesThem) {
    EXPECT_EQ(sim::format_socketcand_frame(can_frame(0x12, false, false, 3, {1, 0xAB, 0}), 1.5),
              "< frame 012 1.500000 01AB00 >");
    // No data: the empty data field stays, as python-can splits on it.
    EXPECT_EQ(sim::format_socketcand_frame(can_frame(0x7FF, false, false, 0), 12.0000004), "< frame 7FF 12.000000  >");
    EXPECT_EQ(sim::format_socketcand_frame(can_frame(0x1ABCDEF0, true, false, 1, {0x5A}), 0.000001),
              "< frame 1ABCDEF0 0.000001 5A >");
    EXPECT_EQ(sim::format_socketcand_frame(can_frame(0x5, true, false, 0), 3), "< frame 00000005 3.000000  >");
    // A length code above 8 carries 8 bytes.
    EXPECT_EQ(sim::format_socketcand_frame(can_frame(0x100, false, false, 15, {1, 2, 3, 4, 5, 6, 7, 8}), 0),
              "< frame 100 0.000000 0102030405060708 >");
    EXPECT_EQ(sim::format_socketcand_frame(can_frame(0x123, false, true, 2), 2.25), "< rtrframe 123 2.250000 2 >");
}

// A client speaking the protocol by hand.
using RawClient = tool::LoopbackClient;

// Waits below poll until what they wait for has happened; only a failure
// waits out this bound (a backlog of a megabyte drains slowly on a loaded
// machine, but it drains).
constexpr auto kFailAfter = std::chrono::seconds(60);

// Polls the server until the client has received `text`.
bool serve_until(SocketcandServer& s, RawClient& c, const std::string& text, std::vector<CanFrame>* sent = nullptr) {
    const auto end = std::chrono::steady_clock::now() + kFailAfter;
    while (std::chrono::steady_clock::now() < end) {
        s.poll(
            [&](const CanFrame& f) {
                if (sent) sent->push_back(f);
            },
            10);
        c.drain();
        if (c.in.find(text) != std::string::npos) return true;
    }
    return false;
}

TEST(SocketcandServer, HandshakeErrorsAndForwardingBetweenClients) {
    SocketcandServer s(0, "can0");
    ASSERT_NE(s.port(), 0);
    RawClient a(s.port()), b(s.port());
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_TRUE(serve_until(s, a, "< hi >"));
    ASSERT_TRUE(serve_until(s, b, "< hi >"));
    EXPECT_EQ(s.clients(), 2u);

    // Wrong bus, commands before the bus is open, and before raw mode.
    a.send("< open vcan7 >");
    ASSERT_TRUE(serve_until(s, a, "< error could not open bus >"));
    a.send("< send 123 0  >");
    ASSERT_TRUE(serve_until(s, a, "< error no bus open >"));
    a.send("< open can0 >");
    ASSERT_TRUE(serve_until(s, a, "< hi >< error could not open bus >< error no bus open >< ok >"));
    a.send("< send 123 0  >");
    ASSERT_TRUE(serve_until(s, a, "< error unknown command >"));
    a.in.clear();
    // Two messages in one write, and one split over two writes.
    a.send("< rawmode >< echo ><send 12");
    ASSERT_TRUE(serve_until(s, a, "< ok >< echo >"));
    b.send("< open can0 >\n< rawmode >\n");
    ASSERT_TRUE(serve_until(s, b, "< hi >< ok >< ok >"));
    EXPECT_EQ(s.raw_clients(), 2u);
    b.in.clear();

    std::vector<CanFrame> sent;
    a.send("3 2 1 2 >< send 123 9 1 2 3 4 5 6 7 8 9 >< sendrtr 1ABCDEF0 3 >");
    ASSERT_TRUE(serve_until(s, a, "< error malformed frame >", &sent));
    ASSERT_TRUE(serve_until(s, b, "< rtrframe 1ABCDEF0 ", &sent));
    EXPECT_EQ(sent,
              (std::vector<CanFrame>{can_frame(0x123, false, false, 2, {1, 2}), can_frame(0x1ABCDEF0, true, true, 3)}));
    // The other client gets both frames; the sender gets neither back.
    EXPECT_EQ(b.in.find(" < frame 123 "), 0u) << b.in;
    EXPECT_EQ(b.in.substr(b.in.size() - 4), " 3 >");
    EXPECT_EQ(a.in.find("< frame"), std::string::npos) << a.in;
    EXPECT_EQ(a.in.find("< rtrframe"), std::string::npos) << a.in;

    // Text outside a message, an overlong message, an unknown word: errors
    // counted, the server and the session stay up.
    const uint64_t before = s.bad_commands();
    a.in.clear();
    a.send("garbage < " + std::string(300, 'x') + " >< bogus >< send 1 1 0 >");
    s.broadcast(can_frame(0x7, false, false, 1, {0x99}), 4.5);
    ASSERT_TRUE(serve_until(s, a, "< frame 007 4.500000 99 >"));
    ASSERT_TRUE(serve_until(s, b, "< frame 001 "));
    EXPECT_GE(s.bad_commands(), before + 3);

    // A closed client goes; the rest keep working.
    a.close();
    const auto end = std::chrono::steady_clock::now() + kFailAfter;
    while (s.clients() != 1 && std::chrono::steady_clock::now() < end) s.poll({}, 10);
    EXPECT_EQ(s.clients(), 1u);
    s.broadcast(can_frame(0x8, false, false, 0), 5);
    EXPECT_TRUE(serve_until(s, b, "< frame 008 5.000000  >"));
}

// Raw-mode setup of clients by hand, served until each has its replies.
void open_raw(SocketcandServer& s, std::initializer_list<RawClient*> clients) {
    for (RawClient* c : clients) {
        c->send("< open can0 >< rawmode >");
        ASSERT_TRUE(serve_until(s, *c, "< hi >< ok >< ok >"));
        c->in.clear();
    }
    ASSERT_EQ(s.raw_clients(), clients.size());
}

// The messages of a client's input, "< ... >" each.
std::vector<std::string> messages(const std::string& in) {
    std::vector<std::string> out;
    for (size_t at = in.find('<'); at != std::string::npos; at = in.find('<', at + 1)) {
        const size_t end = in.find('>', at);
        if (end == std::string::npos) break;
        out.push_back(in.substr(at, end + 1 - at));
    }
    return out;
}

// A client that does not read cannot hold the bus: frames for it beyond the
// bound are dropped whole, counted, and once it reads again it is told how
// many; the others get every frame, and the server stays up.
TEST(SocketcandServer, ClientThatDoesNotReadLosesWholeFramesAndIsTold) {
    SocketcandServer s(0);
    s.set_raw_hold(std::chrono::milliseconds(0));
    RawClient slow(s.port()), good(s.port());
    open_raw(s, {&slow, &good});
    auto frame = [](uint32_t i) {
        return can_frame(0x1ABCDEF0, true, false, 8,
                         {uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i), 5, 6, 7, 8});
    };
    // The good client reads as it goes; the slow one not at all, until frames
    // have been dropped for it for a while.
    uint32_t sent = 0;
    size_t good_frames = 0;
    auto count_good = [&] {
        good.drain();
        const size_t last = good.in.rfind('>');
        if (last == std::string::npos) return;
        good_frames += messages(good.in.substr(0, last + 1)).size();
        good.in.erase(0, last + 1);
    };
    while (sent < 400000 && s.dropped_frames() < 1000) {
        s.broadcast(frame(sent), sent);
        ++sent;
        if (sent % 256 == 0) {
            s.poll({}, 0);
            count_good();
        }
    }
    ASSERT_EQ(s.dropped_frames(), 1000u);
    EXPECT_GT(sent, SocketcandServer::kMaxPending / 40);
    // The slow client reads now; a last frame marks the end.
    ASSERT_TRUE(serve_until(s, slow, " frames dropped >"));
    s.broadcast(can_frame(0x9, false, false, 0), 1);
    ASSERT_TRUE(serve_until(s, slow, "< frame 009 1.000000  >"));
    ASSERT_TRUE(serve_until(s, good, "< frame 009 1.000000  >"));
    count_good();
    EXPECT_EQ(good_frames, size_t(sent) + 1);
    EXPECT_EQ(s.clients(), 2u);

    // Whole frames in order, then the count of those missing, then the mark.
    const auto got = messages(slow.in);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.back(), "< frame 009 1.000000  >");
    EXPECT_EQ(got[got.size() - 2], "< error 1000 frames dropped >");
    ASSERT_EQ(got.size() - 2 + 1000, size_t(sent));
    uint32_t next = 0;
    for (size_t k = 0; k + 2 < got.size(); ++k, ++next) {
        while (next < sent && got[k] != sim::format_socketcand_frame(frame(next), next)) ++next;
        ASSERT_LT(next, sent) << "message " << k << " is no whole frame in order: " << got[k];
    }
}

// While the owner is not ready, frames wait in the client's socket and the
// server reads nothing more; once it is, they follow, none lost, in order.
TEST(SocketcandServer, ClientsWaitWhileTheOwnerIsNotReady) {
    SocketcandServer s(0);
    RawClient a(s.port()), b(s.port());
    open_raw(s, {&a, &b});
    std::vector<CanFrame> taken;
    size_t allowed = 10;
    s.set_ready([&] { return taken.size() < allowed; });
    std::string burst;
    std::vector<CanFrame> want;
    for (unsigned i = 0; i < 300; ++i) {
        char m[48];
        std::snprintf(m, sizeof m, "< send %03X 2 %x %x >", i, i >> 8, i & 0xFF);
        burst += m;
        want.push_back(can_frame(i, false, false, 2, {uint8_t(i >> 8), uint8_t(i)}));
    }
    a.send(burst);
    auto serve = [&](size_t n) {
        const auto end = std::chrono::steady_clock::now() + kFailAfter;
        while (taken.size() < n && std::chrono::steady_clock::now() < end)
            s.poll([&](const CanFrame& f) { taken.push_back(f); }, 10);
    };
    serve(10);
    ASSERT_EQ(taken.size(), 10u);
    for (int i = 0; i < 5; ++i) s.poll([&](const CanFrame& f) { taken.push_back(f); }, 10);
    EXPECT_EQ(taken.size(), 10u) << "a frame taken while the owner was not ready";
    allowed = 300;
    serve(300);
    EXPECT_EQ(taken, want);
    ASSERT_TRUE(serve_until(s, b, "< frame 12B "));
    EXPECT_EQ(messages(b.in).size(), 300u);
    EXPECT_EQ(s.bad_commands(), 0u);
}

// python-can's socketcand interface against the server: frames both ways
// between two python clients and the server's owner.
TEST(SocketcandServer, PythonCanClientsSendAndReceive) {
    tool::TempDir dir;
    SocketcandServer s(0, "can0");
    const std::string script = dir / "client.py";
    std::ofstream(script) << R"PY(
import sys, can
port = int(sys.argv[1])
a = can.Bus(interface='socketcand', host='127.0.0.1', port=port, channel='can0')
b = can.Bus(interface='socketcand', host='127.0.0.1', port=port, channel='can0')
sent = [can.Message(arbitration_id=0x123, data=[1, 2, 3], is_extended_id=False),
        can.Message(arbitration_id=0x1ABCDEF0, data=[0xde, 0xad, 0xbe, 0xef, 0, 1, 2, 0xff]),
        can.Message(arbitration_id=0x7ff, data=[], is_extended_id=False)]
for m in sent:
    a.send(m)
def show(m):
    return '%X %d %s' % (m.arbitration_id, m.dlc, m.data.hex())
for m in sent:
    got = b.recv(10)
    print('b', show(got) if got else 'timeout')
for bus in (a, b):
    for _ in range(2):
        got = bus.recv(10)
        print('owner', show(got) if got else 'timeout')
ids = []
while True:
    got = b.recv(10)
    if got is None or got.arbitration_id == 0x7ff:
        break
    ids.append(got.arbitration_id)
print('burst', len(ids), ids == list(range(len(ids))))
a.shutdown()
b.shutdown()
)PY";
    tool::SimProcess py(dir, tool::SimProcess::Program{"/usr/bin/python3"}, {script, std::to_string(s.port())});
    std::vector<CanFrame> sent;
    bool broadcast_done = false;
    const auto end = std::chrono::steady_clock::now() + kFailAfter;
    while (py.running() && std::chrono::steady_clock::now() < end) {
        s.poll([&](const CanFrame& f) { sent.push_back(f); }, 10);
        if (!broadcast_done && sent.size() == 3 && s.raw_clients() == 2) {
            s.broadcast(can_frame(0x42, false, false, 2, {0x10, 0x20}), 100.25);
            s.broadcast(can_frame(0x18FEF100, true, false, 0), 100.5);
            // A burst the client reads in 1 KiB pieces, then an end mark.
            for (uint32_t id = 0; id < 600; ++id)
                s.broadcast(can_frame(id, false, false, 8, {1, 2, 3, 4, 5, 6, 7, 8}), 101 + id * 1e-3);
            s.broadcast(can_frame(0x7FF, false, false, 0), 102);
            broadcast_done = true;
        }
    }
    ASSERT_EQ(py.wait(5), 0) << py.err();
    // python-can logs a message it cannot take on standard error (reads that
    // end inside a message, which the burst makes, are only waited out).
    EXPECT_EQ(py.err().find("Invalid Frame"), std::string::npos) << py.err();
    EXPECT_EQ(sent,
              (std::vector<CanFrame>{can_frame(0x123, false, false, 3, {1, 2, 3}),
                                     can_frame(0x1ABCDEF0, true, false, 8, {0xDE, 0xAD, 0xBE, 0xEF, 0, 1, 2, 0xFF}),
                                     can_frame(0x7FF, false, false, 0)}));
    EXPECT_EQ(py.out(),
              "b 123 3 010203\n"
              "b 1ABCDEF0 8 deadbeef000102ff\n"
              "b 7FF 0 \n"
              "owner 42 2 1020\n"
              "owner 18FEF100 0 \n"
              "owner 42 2 1020\n"
              "owner 18FEF100 0 \n"
              "burst 600 True\n");
    EXPECT_EQ(s.bad_commands(), 0u);
}

}  // namespace
