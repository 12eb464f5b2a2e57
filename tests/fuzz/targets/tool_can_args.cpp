// qlrt-can's command line: arguments cut from the input at zero bytes, through
// the program's own parser. Help, a usage error with its message, or options
// in range that read back the same from a command line of their own.
#include <string>
#include <vector>

#include "fuzz_board.h"
#include "tool_fuzz.h"

#define main qlrt_can_main
#include "../../../tools/qlrt-can/qlrt_can.cpp"
#undef main

namespace {

bool same(const Options& a, const Options& b) {
    return a.device == b.device && a.bitrate == b.bitrate && a.port == b.port && a.channel == b.channel &&
           a.log_path == b.log_path;
}

std::vector<std::string> command_line(const Options& o) {
    std::vector<std::string> a{"qlrt-can", "-d", o.device, "--socketcand=" + std::to_string(o.port), "--channel",
                               o.channel};
    if (o.bitrate) a.insert(a.end(), {"--bitrate", std::to_string(*o.bitrate)});
    if (!o.log_path.empty()) a.insert(a.end(), {"--log", o.log_path});
    return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> args = toolfuzz::split_args("qlrt-can", data, size);
    Options o;
    int r = 0;
    const toolfuzz::Caught c = toolfuzz::catch_output(
        [&] { r = toolfuzz::with_argv(args, [&](int argc, char** argv) { return parse_args(argc, argv, o); }); });
    if (r == 0) {
        if (c.out != kUsage || !c.err.empty()) fuzz::fail("--help prints the usage on standard output alone", c.out + c.err);
        return 0;
    }
    if (r == 2) {
        if (!c.out.empty()) fuzz::fail("a usage error prints on standard output", c.out);
        if (!toolfuzz::starts_with(c.err, "qlrt-can: ") || !toolfuzz::ends_with(c.err, "Try 'qlrt-can --help'.\n") ||
            c.err.size() < 40)
            fuzz::fail("a usage error without its message", c.err);
        return 0;
    }
    if (r != -1) fuzz::fail("parse_args returned an exit status outside 0 and 2", std::to_string(r));
    if (!c.out.empty() || !c.err.empty()) fuzz::fail("good arguments print something", c.out + c.err);
    if (o.device.empty()) fuzz::fail("an empty device taken");
    if (o.port < 0 || o.port > 65535) fuzz::fail("a TCP port out of range", std::to_string(o.port));
    if (o.bitrate && (*o.bitrate < 1000 || *o.bitrate > 1000000)) fuzz::fail("a bit rate out of range");
    if (o.channel.empty() || o.channel.find_first_of(" <>\t\r\n") != std::string::npos)
        fuzz::fail("a bus name a socketcand client cannot open", o.channel);
    Options again;
    int r2 = 0;
    toolfuzz::catch_output([&] {
        r2 = toolfuzz::with_argv(command_line(o), [&](int argc, char** argv) { return parse_args(argc, argv, again); });
    });
    if (r2 != -1 || !same(o, again)) fuzz::fail("the options read differently from a command line of their own");
    return 0;
}
