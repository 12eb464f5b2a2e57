// Flood figures on the virtual board, for the record (not part of make test):
//   cmake --build --preset host --target flow_bench && build/host/bench/flow_bench
// Each case runs in its own process: --gtest_filter=FlowBench.<case>.
#include <cstdio>
#include <string>
#include <vector>

#include "sim/usb_host.h"
#include "board/uart_board.h"
#include "usb_dev_serial.h"

namespace {

using namespace uart_test;
using test::framed;

class FlowBench : public UartBoardTest {
protected:
    void SetUp() override {
        UartBoardTest::SetUp();
        plug(0, dev0);
        plug(1, dev1);
    }
    double worst_toggle_error_ms(size_t from) const {
        double worst = 0;
        for (size_t i = from + 1; i < board.pd6_edges.size(); ++i) {
            const double d = sim::to_ms(board.pd6_edges[i].at - board.pd6_edges[i - 1].at) - 500.0;
            worst = std::max(worst, d < 0 ? -d : d);
        }
        return worst;
    }
    sim::UartRecorder dev0, dev1;
};

TEST_F(FlowBench, IdentityFlood10000) {
    std::string frames, replies;
    for (int i = 0; i < 10000; ++i) {
        frames += framed("Who?.");
        replies += framed("I am Torvik QL.R.T.");
    }
    const size_t edges = board.pd6_edges.size();
    const sim::Cycles t0 = board.machine.now();
    send_raw(frames);
    for (int i = 0; i < 20000 && output().size() < replies.size(); ++i) run_ms(1);
    const double s = sim::to_ms(board.machine.now() - t0) / 1000.0;
    std::printf("| 10,000 Who?. | %s | %.3f s | %.0f B/s in | %.0f B/s out | toggle off by %.2f ms at most |\n",
                output() == replies ? "all exact, in order" : "MISMATCH", s, double(frames.size()) / s,
                double(replies.size()) / s, worst_toggle_error_ms(edges));
}

TEST_F(FlowBench, Uart1Sends2000) {
    std::string frames, replies, texts;
    for (int r = 0; r < 2000; ++r) {
        std::string t;
        for (int i = 0; i < 100; ++i) t.push_back(static_cast<char>('A' + (r * 7 + i) % 26));
        frames += framed("UART1.Sent=" + t + ".");
        replies += framed("UART1.Sent=" + t + ".OK.");
        texts += t;
    }
    const size_t edges = board.pd6_edges.size();
    const sim::Cycles t0 = board.machine.now();
    send_raw(frames);
    for (int i = 0; i < 40000 && output().size() < replies.size(); ++i) run_ms(1);
    const double s = sim::to_ms(board.machine.now() - t0) / 1000.0;
    run_ms(200);
    std::string wire;
    for (const auto& c : dev1.chars) wire.push_back(static_cast<char>(c.data));
    const std::string poll(kPoll.begin(), kPoll.end());
    for (size_t at; (at = wire.find(poll)) != std::string::npos;) wire.erase(at, poll.size());
    std::printf(
        "| 2,000 UART1.Sent (100 chars) | %s, texts %s | %.3f s | %.0f chars/s on UART1 | toggle off by %.2f ms at most |\n",
        output() == replies ? "all replies exact" : "MISMATCH", wire == texts ? "whole" : "CUT", s,
        double(texts.size()) / s, worst_toggle_error_ms(edges));
}

TEST_F(FlowBench, LinkThroughput) {
    // Board to PC: the transmit ring refilled with 2047 bytes twenty times.
    size_t got = 0;
    const sim::Cycles t0 = board.machine.now();
    for (int k = 0; k < 20; ++k) {
        DBYTE in = UsbTxInPointer;
        for (int i = 0; i < 2047; ++i) {
            UsbTxBuffer[in] = 'a';
            in = static_cast<DBYTE>((in + 1) % USB_RING_SIZE);
        }
        UsbTxInPointer = in;
        const size_t want = output().size() + 2047;
        while (output().size() < want) run_ms(1);
        got += 2047;
    }
    const double in_s = sim::to_ms(board.machine.now() - t0) / 1000.0;
    // PC to board: bytes outside any frame, taken and dropped by the firmware.
    const std::string junk(200000, 'x');
    const sim::Cycles t1 = board.machine.now();
    send_raw(junk);
    while (board.usb_host->pending_write() > 0) run_ms(1);
    const double out_s = sim::to_ms(board.machine.now() - t1) / 1000.0;
    std::printf("| board -> PC | %.0f B/s |\n| PC -> board | %.0f B/s |\n", double(got) / in_s,
                double(junk.size()) / out_s);
}

}  // namespace
