// The EEPROM image a board starts from (the persisted bit rates of CAN0,
// UART0, UART1 and UART7 in words 0-3, the rest): the input, padded erased,
// put into the array of a board stopped at its first EEPROM access, before
// the firmware reads it; the boot then goes on, with a USB host that waits
// 1 ms after the pull-up instead of 100 (the enumeration is most of a boot).
#include "fuzz_board.h"
#include "hw/memmap.h"
#include "hw/regs_eeprom.h"
#include "sim/eeprom.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sim::BoardOptions o;
    o.usb_debounce = sim::ms(1);
    fuzz::on_booting_board(data, size, o, EEPROM_BASE, EEPROM_BASE + 0x1000, [&](fuzz::FreshBoard& b) {
        fuzz::Input in(data, size);
        for (unsigned w = 0; w < hw::eeprom::BYTES / 4; ++w) {
            uint32_t v = 0;
            for (unsigned i = 0; i < 4; ++i) v |= uint32_t(in.empty() ? 0xFF : in.byte()) << (8 * i);
            b.board().chip.eeprom->set_word(w, v);
        }
        b.boot();
        b.send("UART1.Status.");
        b.send("CANBus.Status.");
        b.send("EEPROM.R16Add=0.");
        b.check_after(true);
    });
    return 0;
}
