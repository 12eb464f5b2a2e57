// A UART line brought out to a pseudo-terminal: a program on the pty talks to
// the port at the port's own rate, and sees the board's bytes unchanged.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "uart0_setup.h"
#include "driverlib/gpio.h"
#include "driverlib/pin_map.h"
#include "driverlib/sysctl.h"
#include "driverlib/uart.h"
#include "hw/memmap.h"
#include "sim/chip.h"
#include "sim/uart_line.h"
#include "sim/uart_pty.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Exercises the bridge from both ends: the test thread drives UART0 through the driver library,
// while `prog` stands for the outside program's descriptor on the pty. Simulated time is run on
// with `m.advance_idle`, but the program's reads and writes happen in real time, so
// `program_reads` and `handed_over` wait by the host's clock. The bridge is a local of each test,
// gone before `TearDown` removes the directory that held its link.
class UartPtyTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/uart-pty-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        test::uart0_routed_at_80mhz();
        configure(115200);
    }
    void TearDown() override {
        if (prog >= 0) ::close(prog);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    void configure(uint32_t baud) {
        UARTConfigSetExpClk(UART0_BASE, 80'000'000, baud, UART_CONFIG_WLEN_8 | UART_CONFIG_STOP_ONE);
    }
    // The outside program opens the pty by its link, as a serial program would.
    void open_program(const std::string& path) {
        prog = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(prog, 0) << path;
    }
    // What the program reads, waiting at most a few seconds for `count` bytes.
    Bytes program_reads(size_t count) {
        // At most 50 polls of 100 ms, so about 5 s. A time-out gives a short result for the
        // caller's comparison to catch, and one read may bring more than `count`.
        Bytes got;
        uint8_t buf[512];
        for (int tries = 0; got.size() < count && tries < 50; ++tries) {
            pollfd p{prog, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::read(prog, buf, sizeof buf);
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    }

    // Waits (boundedly) until the bridge can see all `n` bytes the program wrote.
    void handed_over(const sim::UartPty& pty, size_t n) {
        // No simulated time is run here, so the whole burst is queued before the line is given
        // time to send it. A failed assertion leaves only this helper, not the calling test.
        for (int i = 0; i < 2000 && pty.waiting() < n; ++i) ::usleep(1000);
        ASSERT_EQ(pty.waiting(), n);
    }

    std::string dir;
    // -1 means no program has the pty open, and `TearDown` then closes nothing.
    int prog = -1;
    sim::Machine m;
    sim::Chip chip{m};
    sim::UartLine line{chip, 0};
};

TEST_F(UartPtyTest, LinkPointsAtThePtyReplacesAStaleLinkAndGoesWithTheBridge) {
    const std::string link = dir + "/uart0";
    fs::create_symlink("/dev/null", link);  // left by an earlier run
    {
        sim::UartPty pty(m, link);
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(fs::read_symlink(link).string(), pty.device_path());
        // `rfind` with position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(pty.device_path().rfind("/dev/pts/", 0), 0u) << pty.device_path();
        EXPECT_EQ(pty.baud(), 0u) << "follows the port's rate";
    }
    // `symlink_status` looks at the link itself; following it would also report a dangling link as
    // absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << "the link is removed with the bridge";

    struct Case {
        const char* what;
        std::string path;
    } bad[] = {
        {"a regular file", dir + "/file"},
        {"a directory", dir},
        {"a missing folder", dir + "/no/such/dir/uart0"},
        {"no path", ""},
    };
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the bridge tries that path.
    std::ofstream(dir + "/file") << "keep me";
    for (const Case& c : bad) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(sim::UartPty(m, c.path), std::runtime_error);
    }
    std::ifstream in(dir + "/file");
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, "keep me") << "a file in the way is never replaced";
}

TEST_F(UartPtyTest, BoardBytesReachTheProgramUnchangedAndNothingFromBeforeItOpened) {
    const std::string link = dir + "/uart0";
    sim::UartPty pty(m, link);
    line.attach(&pty);

    for (char c : std::string("lost")) UARTCharPut(UART0_BASE, static_cast<unsigned char>(c));
    m.advance_idle(sim::ms(5));
    EXPECT_FALSE(pty.connected());
    EXPECT_EQ(pty.stats.dropped, 4u) << "no program: the characters go nowhere";

    open_program(link);
    m.advance_idle(sim::ms(2));
    EXPECT_TRUE(pty.connected());
    Bytes all;
    for (unsigned b = 0; b < 256; ++b) all.push_back(static_cast<uint8_t>(b));  // CR, LF, XON, XOFF, 0xFF...
    // 256 characters far exceed the FIFO; `UARTCharPut` waits for room, so the 5 ms below need
    // cover only the last FIFO's worth, about 1.5 ms.
    for (uint8_t b : all) UARTCharPut(UART0_BASE, b);
    m.advance_idle(sim::ms(5));
    EXPECT_EQ(program_reads(all.size()), all);
    EXPECT_EQ(pty.stats.from_board, 256u);

    ::close(prog);
    // Forgets the closed descriptor, or `TearDown` would close the same number again.
    prog = -1;
    m.advance_idle(sim::ms(2));
    EXPECT_FALSE(pty.connected()) << "the program closed the pty";
}

TEST_F(UartPtyTest, ProgramBytesGoOutAtThePortRate) {
    const std::string link = dir + "/uart0";
    sim::UartPty pty(m, link);
    line.attach(&pty);
    open_program(link);

    struct Case {
        uint32_t baud;
        size_t count;
    } cases[] = {{9600, 60}, {115200, 300}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.baud);
        configure(c.baud);
        Bytes sent;
        for (size_t i = 0; i < c.count; ++i) sent.push_back(static_cast<uint8_t>(i * 7 + 13));
        // CR and LF are put in on purpose: a terminal not in raw mode could translate them on the
        // way to the board.
        sent[5] = '\r';
        sent[6] = '\n';
        ASSERT_EQ(::write(prog, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
        handed_over(pty, sent.size());

        // Read the port as the bytes come (its FIFO holds 16), noting when each arrived.
        Bytes got;
        std::vector<sim::Cycles> at;
        const sim::Cycles give_up = m.now() + sim::seconds(5);
        while (got.size() < sent.size() && m.now() < give_up) {
            // A character at 115200 takes about 87 us, so each step brings one or two and the FIFO
            // cannot fill. The step is also the resolution of the times in `at`.
            m.advance_idle(sim::us(100));
            for (int32_t ch; (ch = UARTCharGetNonBlocking(UART0_BASE)) >= 0;) {
                got.push_back(static_cast<uint8_t>(ch));
                at.push_back(m.now());
            }
        }
        ASSERT_EQ(got, sent);
        const double char_time = 10.0 * sim::kCyclesPerSecond / c.baud;
        // Ten bits a character: 60 characters at 9600 span 59 character times, about 61.5 ms from
        // first to last. The slack is one polling step, since the first may be noted up to 100 us
        // late.
        EXPECT_GE(static_cast<double>(at.back() - at.front()), (sent.size() - 1) * char_time - sim::us(100))
            << "back to back at the port's rate, never faster";
        EXPECT_LE(static_cast<double>(at.back() - at.front()), (sent.size() - 1) * char_time + sim::ms(1))
            << "and without gaps";
    }
    EXPECT_EQ(pty.stats.to_board, 360u);
}

TEST_F(UartPtyTest, UnpluggedBridgeSendsNothing) {
    const std::string link = dir + "/uart0";
    sim::UartPty pty(m, link);
    open_program(link);
    ASSERT_EQ(::write(prog, "abc", 3), 3);
    // Proves the bytes had reached the bridge, so finding none at the port later cannot be put
    // down to late delivery.
    handed_over(pty, 3);
    m.advance_idle(sim::ms(5));
    line.attach(&pty);
    m.advance_idle(sim::ms(5));
    EXPECT_EQ(UARTCharGetNonBlocking(UART0_BASE), -1) << "bytes written while unplugged are gone";
    EXPECT_EQ(pty.stats.to_board, 0u);
    EXPECT_EQ(pty.waiting(), 0u);
}

}  // namespace
