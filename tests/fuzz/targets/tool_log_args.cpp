// qlrt-log's command line: arguments cut from the input at zero bytes, through
// the program's own parser. Help, a usage error with its message, or options
// that make sense together and read back the same from a command line of
// their own; the plot's file name reaches gnuplot as that name.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_board.h"
#include "tool_fuzz.h"

#define main qlrt_log_main
#include "../../../tools/qlrt-log/qlrt_log.cpp"
#undef main

namespace {

bool same(const Options& a, const Options& b) {
    return a.image == b.image && a.device == b.device && a.output == b.output && a.plot == b.plot &&
           a.follow == b.follow && a.interval_ms == b.interval_ms;
}

// The options written out again as a command line.
std::vector<std::string> command_line(const Options& o) {
    std::vector<std::string> a{"qlrt-log"};
    if (!o.device.empty()) a.insert(a.end(), {"--device", o.device});
    if (!o.output.empty()) a.insert(a.end(), {"-o", o.output});
    if (!o.plot.empty()) a.push_back("--plot=" + o.plot);
    if (o.follow) a.push_back("-f");
    a.insert(a.end(), {"--interval", std::to_string(o.interval_ms)});
    if (!o.image.empty()) a.insert(a.end(), {"--", o.image});
    return a;
}

// A gnuplot single-quoted string read back ('' is a quote); false when `s`
// holds anything after it or a line break.
bool gnuplot_string_value(const std::string& s, std::string& out) {
    if (s.size() < 2 || s[0] != '\'') return false;
    out.clear();
    for (size_t i = 1; i < s.size(); ++i) {
        if (s[i] == '\n' || s[i] == '\r') return false;
        if (s[i] != '\'') {
            out += s[i];
        } else if (i + 1 < s.size() && s[i + 1] == '\'') {
            out += '\'';
            ++i;
        } else {
            return i + 1 == s.size();
        }
    }
    return false;
}

void check_plot_script(const std::string& png) {
    const std::vector<std::pair<std::string, std::string>> panels{{"UART0", "/tmp/d/uart0.dat"},
                                                                  {"UART1", "/tmp/d/uart1.dat"}};
    const std::string script = plot_script(png, panels, qlrt::kPolledRegisters);
    const std::string head = "set output ";
    const size_t at = script.find("\n" + head);
    if (at == std::string::npos) fuzz::fail("a plot script without its output", script);
    const size_t from = at + 1 + head.size();
    const std::string quoted = script.substr(from, script.find('\n', from) - from);
    std::string name;
    if (!gnuplot_string_value(quoted, name) || name != png)
        fuzz::fail("a plot file name gnuplot reads as another", script);
    if (std::count(script.begin(), script.end(), '\n') != 15) fuzz::fail("a plot script of another shape", script);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> args = toolfuzz::split_args("qlrt-log", data, size);
    Options o;
    if (!toolfuzz::read_options(args, parse_args, o, kUsage, "qlrt-log", "Try 'qlrt-log --help'.\n", 40)) return 0;
    if (o.image.empty() == o.device.empty()) fuzz::fail("neither or both of an image and a device");
    if (o.interval_ms < 10 || o.interval_ms > 60000) fuzz::fail("an interval outside 10 to 60000 ms");
    if (o.follow && !o.plot.empty()) fuzz::fail("--plot taken with --follow");
    if (!o.plot.empty()) check_plot_script(o.plot);
    toolfuzz::check_reads_back(command_line(o), parse_args, o, same);
    return 0;
}
