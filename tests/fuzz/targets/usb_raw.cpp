// Host bytes on the USB link exactly as they come: frames, half frames, bad
// CRCs, control characters, floods. The input goes in as pieces a first byte
// sizes, with a quarter of a millisecond between them.
#include "fuzz_board.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::on_booted_board(data, size, {}, nullptr, [&](fuzz::FreshBoard& b) {
        fuzz::Input in(data, size);
        const size_t piece = 1 + in.byte() % 128;
        while (!in.empty()) {
            b.send_raw(in.bytes(piece));
            b.board().run_for(sim::us(250));
        }
        b.check_after(false);  // SFA commands may write the flash
    });
    return 0;
}
