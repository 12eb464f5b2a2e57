// qlrt-can's command line: arguments cut from the input at zero bytes, through
// the program's own parser. Help, a usage error with its message, or options
// in range that read back the same from a command line of their own.
#include <string>
#include <vector>

#include "fuzz_board.h"
#include "tool_fuzz.h"

// The tool's source is compiled into this target so that its Options, kUsage and parse_args can be
// used here; the rename keeps its main from clashing with the fuzzer's own.
#define main qlrt_can_main
#include "../../../tools/qlrt-can/qlrt_can.cpp"
#undef main

namespace {

// Compares the same fields that command_line writes out. A new option has to go into both, or its
// loss in the round trip goes unnoticed.
bool same(const Options& a, const Options& b) {
    return a.device == b.device && a.bitrate == b.bitrate && a.port == b.port && a.channel == b.channel &&
           a.log_path == b.log_path && a.slcan_path == b.slcan_path && a.socketcan_iface == b.socketcan_iface;
}

std::vector<std::string> command_line(const Options& o) {
    std::vector<std::string> a{"qlrt-can", "-d", o.device, "--channel", o.channel};
    // Tests whether a port is set, not its value: port 0 still gives "--socketcand=0".
    if (o.port) a.push_back("--socketcand=" + std::to_string(*o.port));
    if (!o.slcan_path.empty()) a.insert(a.end(), {"--slcan", o.slcan_path});
    if (!o.socketcan_iface.empty()) a.insert(a.end(), {"--socketcan", o.socketcan_iface});
    if (o.bitrate) a.insert(a.end(), {"--bitrate", std::to_string(*o.bitrate)});
    if (!o.log_path.empty()) a.insert(a.end(), {"--log", o.log_path});
    return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> args = toolfuzz::split_args("qlrt-can", data, size);
    Options o;
    if (!toolfuzz::read_options(args, parse_args, o, kUsage, "qlrt-can", "Try 'qlrt-can --help'.\n", 40)) return 0;
    if (o.device.empty()) fuzz::fail("an empty device taken");
    if (!o.port && o.slcan_path.empty() && o.socketcan_iface.empty()) fuzz::fail("no way for clients to the board");
    if (o.port && (*o.port < 0 || *o.port > 65535)) fuzz::fail("a TCP port out of range", std::to_string(*o.port));
    if (o.bitrate && (*o.bitrate < 1 || *o.bitrate > 1000000)) fuzz::fail("a bit rate out of range");
    // IFNAMSIZ counts the terminating zero, so with Linux's 16 the longest name is 15 characters.
    if (o.socketcan_iface.size() >= IFNAMSIZ) fuzz::fail("an interface name too long", o.socketcan_iface);
    // The name stands between spaces in "< open can0 >", so a blank or an angle bracket in it
    // would break up the message.
    if (o.channel.empty() || o.channel.find_first_of(" <>\t\r\n") != std::string::npos)
        fuzz::fail("a bus name a socketcand client cannot open", o.channel);
    toolfuzz::check_reads_back(command_line(o), parse_args, o, same);
    return 0;
}
