// Bytes from the devices on UART0 and UART1 (where the board expects Modbus
// answers): pieces of the input, each a header byte (bit 7: port, bits 0-5:
// length) and a pause byte (hundredths of a millisecond) ahead of its bytes, at
// most 320 bytes an input (the longest answer and more; every byte is a wake
// of the main loop). The log must hold only whole records. The board logged
// one answer before its snapshot, so an input's first records go to slots the
// first record's erase cleared (a sector erase is 25 ms of polling).
#include <algorithm>

#include "fuzz_board.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sim::BoardOptions o;
    o.modbus_uart0 = o.modbus_uart1 = false;  // the fuzzer is the device
    const auto set_up = [](fuzz::FreshBoard& b) {
        b.device_sends(0, std::string_view("\xAA\x03\x01\x00\x00\x00", 6));
        b.settle();
    };
    fuzz::on_booted_board(data, size, o, set_up, [&](fuzz::FreshBoard& b) {
        fuzz::Input in(data, size);
        constexpr size_t kMaxBytes = 320;
        size_t sent = 0;
        for (int pieces = 0; !in.empty() && pieces < 24 && sent < kMaxBytes; ++pieces) {
            const uint8_t head = in.byte();
            const uint8_t pause = in.byte();
            const std::string_view bytes = in.bytes(std::min<size_t>(head & 0x3F, kMaxBytes - sent));
            b.device_sends(head & 0x80 ? 1 : 0, bytes);
            sent += bytes.size();
            b.board().run_for(sim::us(10) * pause + 1);
        }
        b.check_after(true);
    });
    return 0;
}
