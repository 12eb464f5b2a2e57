// qlrt-term's command line: arguments cut from the input at zero bytes, through
// the program's own parser. Help, a usage error with its message, or options
// in range (every command line sendable, --expect compiled) that read back the
// same from a command line of their own.
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_board.h"
#include "tool_fuzz.h"

#define main qlrt_term_main
#include "../../../tools/qlrt-term/qlrt_term.cpp"
#undef main

namespace {

bool same(const Options& a, const Options& b) {
    return a.device == b.device && a.wait_ms == b.wait_ms && a.strip == b.strip && a.stamps == b.stamps &&
           a.expect == b.expect && a.timeout == b.timeout && a.commands == b.commands;
}

std::vector<std::string> command_line(const Options& o) {
    std::vector<std::string> a{"qlrt-term", "--device", o.device, "-w", std::to_string(o.wait_ms)};
    if (o.strip) a.push_back("--strip-crc");
    if (o.stamps) a.push_back("--timestamps");
    if (o.expect) a.insert(a.end(), {"-e", *o.expect});
    if (o.timeout) {
        char b[40];
        std::snprintf(b, sizeof b, "%.17g", *o.timeout);
        a.insert(a.end(), {"--timeout", b});
    }
    a.push_back("--");
    a.insert(a.end(), o.commands.begin(), o.commands.end());
    return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> args = toolfuzz::split_args("qlrt-term", data, size);
    Options o;
    if (!toolfuzz::read_options(args, parse_args, o, kUsage, "qlrt-term", "Try 'qlrt-term --help'.\n", 40)) return 0;
    if (o.wait_ms < 0 || o.wait_ms > 600000) fuzz::fail("a wait out of range");
    if (o.timeout && !(*o.timeout > 0 && *o.timeout <= 86400)) fuzz::fail("a timeout out of range");
    if (o.expect.has_value() != o.expect_re.has_value()) fuzz::fail("--expect taken without its expression");
    for (const std::string& cmd : o.commands) {
        if (cmd.size() > qlrt::kMaxCommandText) fuzz::fail("a command line longer than the board takes", cmd);
        for (unsigned char ch : cmd)
            if (ch < 0x20 || ch > 0x7F) fuzz::fail("a command line with a control or 8-bit character", cmd);
    }
    toolfuzz::check_reads_back(command_line(o), parse_args, o, same);
    return 0;
}
