// Bytes from the devices on UART0 and UART1 (where the board expects Modbus
// answers): pieces of the input, each a header byte (bit 7: port, bits 0-5:
// length) and a pause byte (hundredths of a millisecond) ahead of its bytes. The
// log must hold only whole records.
#include "fuzz_board.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sim::BoardOptions o;
    o.modbus_uart0 = o.modbus_uart1 = false;  // the fuzzer is the device
    fuzz::on_booted_board(data, size, o, nullptr, [&](fuzz::FreshBoard& b) {
        fuzz::Input in(data, size);
        for (int pieces = 0; !in.empty() && pieces < 24; ++pieces) {
            const uint8_t head = in.byte();
            const uint8_t pause = in.byte();
            b.device_sends(head & 0x80 ? 1 : 0, in.bytes(head & 0x3F));
            b.board().run_for(sim::us(10) * pause + 1);
        }
        b.check_after(true);
    });
    return 0;
}
