// Bytes arriving on UART7 once the host has set it up: text lines, overlong
// lines, control characters. Pieces as in uart_devices (length, pause), at
// most 256 bytes an input: two lines past the longest the board takes, and
// every byte is a wake of the main loop.
#include <algorithm>

#include "fuzz_board.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto set_up = [](fuzz::FreshBoard& b) {
        b.send("UART7.Initial=1C200.");
        b.settle();
    };
    fuzz::on_booted_board(data, size, {}, set_up, [&](fuzz::FreshBoard& b) {
        fuzz::Input in(data, size);
        constexpr size_t kMaxBytes = 256;
        size_t sent = 0;
        for (int pieces = 0; !in.empty() && pieces < 24 && sent < kMaxBytes; ++pieces) {
            const uint8_t head = in.byte();
            const uint8_t pause = in.byte();
            const std::string_view bytes = in.bytes(std::min<size_t>(head & 0x7F, kMaxBytes - sent));
            b.board().uart_send(7, bytes);
            sent += bytes.size();
            b.board().run_for(sim::us(10) * pause + 1);
        }
        b.check_after(true);
    });
    return 0;
}
