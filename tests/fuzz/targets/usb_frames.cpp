// Command lines with a correct CRC, so every input reaches the parser and the
// dispatcher: the input is cut into command texts at line feeds, each sent as
// one frame (line feed, text, CRC, carriage return).
#include "fuzz_board.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::on_booted_board(data, size, {}, nullptr, [&](fuzz::FreshBoard& b) {
        std::string_view rest(reinterpret_cast<const char*>(data), size);
        int commands = 0;
        while (!rest.empty() && commands < 64) {
            const size_t nl = rest.find('\n');
            std::string_view text = rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
            b.send(text);
            b.settle();
            ++commands;
        }
        b.check_after(false);
    });
    return 0;
}
