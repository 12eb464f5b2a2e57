// Frames from another node on the CAN bus once the host has started CAN0 at
// 500 kbit/s: every identifier kind, remote frames, every length code 0-15,
// now and then a node at the wrong bit rate. That node is on the bus for its
// frame only and sends it once: each such frame is one disturbance, and a run
// of them the error storm of a node that stays on and retries, in a fraction
// of the virtual time. 14 input bytes a frame at most.
#include "fuzz_board.h"
#include "sim/can_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto set_up = [](fuzz::FreshBoard& b) {
        b.send("CANBus.Initial=7A120.");
        b.settle();
    };
    fuzz::on_booted_board(data, size, {}, set_up, [&](fuzz::FreshBoard& b) {
        fuzz::Input in(data, size);
        constexpr uint32_t kRates[] = {500000, 500000, 500000, 250000};
        int frames = 0;
        while (in.left() >= 6 && frames < 32) {
            const uint8_t flags = in.byte();
            sim::CanFrame f;
            f.extended = flags & 0x80;
            f.remote = flags & 0x40;
            f.dlc = flags & 0x0F;
            f.id = in.u32() & (f.extended ? 0x1FFFFFFFu : 0x7FFu);
            for (unsigned i = 0; i < f.size(); ++i) f.data[i] = in.byte();
            const uint32_t rate = kRates[(flags >> 4) & 3];
            b.board().can_send(f, rate, rate != kRates[0]);
            b.board().run_for(sim::us(5) * in.byte());
            ++frames;
        }
        b.check_after(true);
    });
    return 0;
}
