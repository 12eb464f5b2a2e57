// Command lines with a correct CRC, so every input reaches the parser and the
// dispatcher: the input is cut into command texts at line feeds, each sent as
// one frame (line feed, text, CRC, carriage return). The lines follow each
// other 0.25 ms apart, so a command may arrive while the replies of those
// before still wait for room; an empty line lets the board settle first. A
// bit rate set by a command (down to 77 bit/s on a UART) may keep a line busy
// for longer than the board is given to settle: such an input is held to
// answering Who?. afterwards instead.
#include "fuzz_board.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::on_booted_board(data, size, {}, nullptr, [&](fuzz::FreshBoard& b) {
        std::string_view rest(reinterpret_cast<const char*>(data), size);
        int commands = 0;
        while (!rest.empty() && commands < 16) {
            const size_t nl = rest.find('\n');
            std::string_view text = rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
            if (text.empty()) {
                b.settle();
                continue;
            }
            if (text.find("Initial=") != std::string_view::npos || text.rfind("EEPROM", 0) == 0) b.must_settle = false;
            b.send(text);
            b.board().run_for(sim::us(250));
            ++commands;
        }
        b.check_after(false);
    });
    return 0;
}
