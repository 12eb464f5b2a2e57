// Garbage from every outside source (the host link, the UART lines) never stops
// the board or writes outside a buffer (the sanitizers watch), and the board
// still answers afterwards.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "UART7.h"
#include "board_fixture.h"
#include "sim/uart_line.h"

namespace {

std::string random_bytes(std::mt19937& rng, size_t n, bool printable_bias) {
    std::string s(n, '\0');
    std::uniform_int_distribution<int> any(0, 255), pick(0, 9);
    const char alphabet[] = "\n\r.=0123456789ABCDEFSFAUART17W8AddR8AddInitialStatusWho?DebugStop";
    for (auto& c : s)
        c = (printable_bias && pick(rng) < 8) ? alphabet[any(rng) % (sizeof alphabet - 1)]
                                              : static_cast<char>(any(rng));
    return s;
}

class GarbageInput : public BoardTest {};

TEST_F(GarbageInput, HostLinkBytesNeverStopTheBoard) {
    std::mt19937 rng(12345);
    for (int round = 0; round < 40; ++round) {
        send_raw(random_bytes(rng, 300, round % 2 == 0));
        run_ms(5);
        ASSERT_FALSE(board.stopped()) << board.stop_reason();
    }
    send_raw("\r");  // close whatever frame the garbage left open
    run_ms(200);
    take_output();
    EXPECT_EQ(exchange("Who?.", 50), test::framed("I am Torvik QL.R.T."));
}

TEST_F(GarbageInput, UartLineBytesNeverStopTheBoard) {
    exchange("UART7.Initial=1C200.");
    sim::UartRecorder dev7(115200), dev0(115200), dev1(9600);  // dev1 at the wrong rate
    board.uart_line[7]->attach(&dev7);
    board.uart_line[0]->attach(&dev0);
    board.uart_line[1]->attach(&dev1);
    std::mt19937 rng(777);
    for (int round = 0; round < 20; ++round) {
        const std::string junk = random_bytes(rng, 200, true);
        dev7.send(junk);
        dev0.send(junk);
        dev1.send(junk);
        run_ms(60);
        ASSERT_FALSE(board.stopped()) << board.stop_reason();
    }
    run_ms(100);
    // Every report that reached the host is a well-formed, checksummed line.
    int reports = 0;
    for (const auto& l : lines()) {
        if (l.rfind("UART7Rx=", 0) != 0 && l.rfind(".", 0) != 0) continue;
        ++reports;
        ASSERT_GE(l.size(), 5u);
        EXPECT_EQ(test::crc_digits(l.substr(0, l.size() - 4)), l.substr(l.size() - 4)) << l;
        EXPECT_LE(l.size(), 8u + 119u + 1u + 4u) << l;
    }
    EXPECT_GT(reports, 0);
    take_output();
    EXPECT_EQ(exchange("Who?.", 50), test::framed("I am Torvik QL.R.T."));
}

}  // namespace
