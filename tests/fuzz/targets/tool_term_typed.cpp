// Command lines typed into qlrt-term's standard input, in pieces as reads
// return them: every line becomes one command or one skipped line, in order;
// each command goes out as one frame that the board's side splits back into
// the command and its correct CRC.
#include <string>
#include <vector>

#include "fuzz_board.h"
#include "qlrt/board_link.h"
#include "tool_fuzz.h"

#define main qlrt_term_main
#include "../../../tools/qlrt-term/qlrt_term.cpp"
#undef main

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const size_t piece = 1 + in.byte() % 32;
    const std::string typed(in.rest());

    std::string buffer;
    unsigned skipped = 0;
    std::vector<std::string> commands;
    for (size_t i = 0; i < typed.size(); i += piece) {
        buffer += typed.substr(i, piece);
        for (std::string& c : take_commands(buffer, false, skipped)) commands.push_back(std::move(c));
    }
    for (std::string& c : take_commands(buffer, true, skipped)) commands.push_back(std::move(c));
    if (!buffer.empty()) fuzz::fail("typed text left over at the end of input", buffer);

    // The lines as typed, without their carriage returns, empty ones aside.
    std::vector<std::string> lines;
    size_t from = 0;
    while (from < typed.size()) {
        size_t nl = typed.find('\n', from);
        if (nl == std::string::npos) nl = typed.size();
        std::string l = typed.substr(from, nl - from);
        while (!l.empty() && l.back() == '\r') l.pop_back();
        if (!l.empty()) lines.push_back(l);
        from = nl + 1;
    }
    if (commands.size() + skipped != lines.size()) fuzz::fail("a typed line neither sent nor skipped", typed);
    size_t k = 0;
    for (const std::string& l : lines) {
        if (k < commands.size() && commands[k] == l) ++k;
    }
    if (k != commands.size()) fuzz::fail("a command that is not a typed line, or out of order", typed);

    for (const std::string& c : commands) {
        if (c.size() > qlrt::kMaxCommandText) fuzz::fail("a command longer than the board takes", c);
        for (unsigned char ch : c)
            if (ch < 0x20 || ch > 0x7F) fuzz::fail("a command with a control or 8-bit character", c);
        const std::string frame = qlrt::frame_command(c);
        std::vector<std::string> got;
        qlrt::LineSplitter split;
        split.feed(frame, [&](const std::string& l) { got.push_back(l); });
        if (got.size() != 1 || got[0] != c + fuzz::crc_digits(c))
            fuzz::fail("a command that does not go out as one frame with its CRC", frame);
        if (c.back() == '.' && qlrt::line_crc(got[0]) != qlrt::LineCrc::Ok)
            fuzz::fail("a command whose frame the CRC check refuses", frame);
    }
    return 0;
}
