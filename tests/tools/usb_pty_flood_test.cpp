// A serial program that writes command lines through qlrt-sim's USB
// pseudo-terminal as fast as it takes them, reading all the while: every reply
// comes back exact and in order, and every text reaches UART1 whole. One that
// stops reading holds the board off, and then gets every reply.
#include <poll.h>

#include <chrono>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "crc.h"
#include "log_support.h"

namespace {

using tool::PtyClient;
using tool::SimProcess;
using tool::TempDir;

TEST(UsbPtyFlood, CommandsWrittenWithoutWaitingAreAllAnsweredInOrder) {
    TempDir dir;
    const std::string usb = dir / "ttyACM0", uart1 = dir / "uart1";
    SimProcess sim{dir, {"--usb", usb, "--uart1", "pty:" + uart1, "--for", "120"}};
    ASSERT_TRUE(sim.made(usb, 10)) << sim.err();
    ASSERT_TRUE(sim.made(uart1, 10)) << sim.err();
    PtyClient host(usb), device(uart1);
    ASSERT_TRUE(host.ok());
    ASSERT_TRUE(device.ok());

    // 3000 identity requests, and after every 15th a UART1 send of 100 characters.
    std::string frames, replies, texts;
    for (int i = 0; i < 3000; ++i) {
        frames += test::framed("Who?.");
        replies += test::framed("I am Torvik QL.R.T.");
        if (i % 15 == 14) {
            std::string t;
            for (int k = 0; k < 100; ++k) t.push_back(static_cast<char>('a' + (i + k) % 26));
            frames += test::framed("UART1.Sent=" + t + ".");
            replies += test::framed("UART1.Sent=" + t + ".OK.");
            texts += t;
        }
    }

    const std::string& got = host.received();
    std::string wire;  // what reached UART1, without the poll requests
    size_t wire_seen = 0, written = 0;
    // Gives up when nothing has moved for 15 s of wall time.
    using Clock = std::chrono::steady_clock;
    auto last_progress = Clock::now();
    size_t seen = 0;
    while ((got.size() < replies.size() || wire.size() < texts.size()) &&
           Clock::now() < last_progress + std::chrono::seconds(15)) {
        if (written + got.size() + wire.size() != seen) {
            seen = written + got.size() + wire.size();
            last_progress = Clock::now();
        }
        pollfd p[2] = {{host.fd(), static_cast<short>(POLLIN | (written < frames.size() ? POLLOUT : 0)), 0},
                       {device.fd(), POLLIN, 0}};
        if (::poll(p, 2, 100) <= 0) continue;
        if ((p[0].revents & POLLOUT) && written < frames.size())
            written += host.write_some(std::string_view(frames).substr(written));
        host.drain();
        device.drain();
        wire += device.received().substr(wire_seen);
        wire_seen = device.received().size();
        // The once-a-second poll request goes out between the texts.
        for (size_t at; (at = wire.find("\xAA\x03\x00\x00\x00\x24\x5C\x0A", 0, 8)) != std::string::npos;)
            wire.erase(at, 8);
    }
    EXPECT_EQ(written, frames.size());
    EXPECT_EQ(got, replies);
    EXPECT_EQ(wire.substr(0, texts.size()), texts) << "a poll request may have begun after the last text";
}

// The program writes 1.6 MB worth of replies' requests without reading: the
// terminal takes requests until the board, held off by the full terminal,
// stops taking them; then it reads, and every reply is there, in order.
TEST(UsbPtyFlood, HostThatStopsReadingHoldsTheBoardOffAndLosesNothing) {
    TempDir dir;
    const std::string usb = dir / "ttyACM0";
    SimProcess sim{dir, {"--usb", usb, "--for", "300"}};
    ASSERT_TRUE(sim.made(usb, 10)) << sim.err();
    PtyClient host(usb);
    ASSERT_TRUE(host.ok());

    constexpr int kRequests = 64000;
    const std::string request = test::framed("Who?."), reply = test::framed("I am Torvik QL.R.T.");
    std::string frames, replies;
    for (int i = 0; i < kRequests; ++i) {
        frames += request;
        replies += reply;
    }
    ASSERT_GT(replies.size(), size_t{3} << 19);  // well past any buffer on the way

    // Not reading: write while the terminal takes it, until it has refused
    // for a second (held off; a slow machine only ends this part sooner).
    size_t written = 0;
    while (written < frames.size()) {
        pollfd p{host.fd(), POLLOUT, 0};
        if (::poll(&p, 1, 1000) <= 0) break;
        written += host.write_some(std::string_view(frames).substr(written));
    }
    EXPECT_LT(written, frames.size()) << "the board took every request without being read";

    // Reading again: the rest goes out, every reply comes back.
    const std::string& got = host.received();
    using Clock = std::chrono::steady_clock;
    auto last_progress = Clock::now();
    size_t seen = 0;
    while (got.size() < replies.size() && Clock::now() < last_progress + std::chrono::seconds(15)) {
        if (written + got.size() != seen) {
            seen = written + got.size();
            last_progress = Clock::now();
        }
        pollfd p{host.fd(), static_cast<short>(POLLIN | (written < frames.size() ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        if ((p.revents & POLLOUT) && written < frames.size())
            written += host.write_some(std::string_view(frames).substr(written));
        host.drain();
    }
    EXPECT_EQ(written, frames.size());
    ASSERT_EQ(got.size(), replies.size());
    EXPECT_TRUE(got == replies) << "replies lost or out of order";
}

}  // namespace
