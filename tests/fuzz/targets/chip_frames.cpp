// The chip image on the instruction core: command lines from the PC and
// frames from another CAN node, fed to the code that runs on the chip. The
// board (CAN0 started at 500 kbit/s) is restored from its snapshot for every
// input, the core's registers and SRAM with it. The image is not
// instrumented: its coverage is the translated blocks the core runs, counted
// by address in libFuzzer's extra counters.
//
// The input is records: a head byte, a pause byte (the time after the record,
// in 20 us), then the record's bytes. Head bit 7 clear: a command text of
// head & 0x3F bytes, sent as one frame (line feed, text, CRC, carriage
// return). Set: a CAN frame, bit 6 extended, bit 5 remote, bits 0-3 the length
// code, then four identifier bytes and the data. The other node sends each
// frame once: a command may have stopped CAN0 or moved its bit rate, and an
// unacknowledged frame retried for ever would keep the bus from settling.
#include "fuzz_board.h"
#include "sim/can_frame.h"
#include "sim/instruction_core.h"

// Counted by libFuzzer as coverage beside the instrumented code's.
__attribute__((section("__libfuzzer_extra_counters"), used)) static uint8_t g_image_blocks[1 << 14];

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sim::BoardOptions o;
    o.core = sim::CoreKind::Instruction;
    const auto set_up = [](fuzz::FreshBoard& b) {
        b.send("CANBus.Initial=7A120.");
        b.settle();
        b.board().instruction_core->set_block_counters(g_image_blocks, sizeof g_image_blocks);
    };
    fuzz::on_booted_board(data, size, o, set_up, [&](fuzz::FreshBoard& b) {
        fuzz::Input in(data, size);
        int records = 0;
        while (in.left() >= 2 && records < 16) {
            const uint8_t head = in.byte();
            const uint8_t pause = in.byte();
            if (head & 0x80) {
                sim::CanFrame f;
                f.extended = head & 0x40;
                f.remote = head & 0x20;
                f.dlc = head & 0x0F;
                f.id = in.u32() & (f.extended ? 0x1FFFFFFFu : 0x7FFu);
                for (unsigned i = 0; i < f.size(); ++i) f.data[i] = in.byte();
                b.board().can_send(f, 500000, true);
            } else {
                b.send(in.bytes(head & 0x3F));
            }
            b.board().run_for(sim::us(20) * pause + 1);
            ++records;
        }
        b.check_after(false);  // SFA commands may write the flash
    });
    return 0;
}
