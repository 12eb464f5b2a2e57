// The tools' one option reader: its forms in process, then every tool's
// command line as a script meets it (status, standard output, standard error).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "log_support.h"
#include "qlrt/options.h"

namespace {

using Args = std::vector<std::string>;

// What one call to read_options left behind. state has two meanings: the captured standard output
// when status is 0, otherwise the option variables and operands as one line of text.
struct Read {
    int status;
    std::string state, err;
};

// Reads `args` against a small tool's table: a device, a wait, two flags, a
// once-only name, operands; `state` shows what was read.
Read read(Args args) {
    // A lone dash marks a text option that was not given. An operand that is itself a dash still
    // stands apart, because operands are shown in brackets.
    std::string device = "-", name = "-";
    // Stays 300 unless --wait is given, so w=300 in a row below means the option left the variable
    // alone.
    unsigned wait = 300;
    bool follow = false, strip = false;
    // Optional, so that a timeout not given differs from every number and shows as a dash.
    std::optional<double> timeout;
    std::string operands;
    // The program name must go in before the pointers are collected: a later insertion could move
    // the strings and leave argv pointing at freed memory.
    args.insert(args.begin(), "tool");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    // The closing null follows the convention of main's argv and is not counted, since the count
    // passed on is args.size().
    argv.push_back(nullptr);
    // Both streams are captured before the call, because help and version go to standard output
    // and usage errors to standard error. GoogleTest allows one capture per stream at a time, so
    // each must be ended below before the next case starts.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The status tells the caller how to go on: -1 means the options were read and the tool may
    // run, 0 that help or version was printed, 2 that the command line was refused.
    const int r = qlrt::read_options(
        {"tool", "Usage: tool\n"}, int(args.size()), argv.data(),
        {
            qlrt::text('d', "device", "a serial device", device),
            qlrt::value('w', "wait", "milliseconds, 0 to 600000", qlrt::whole(0, 600000, wait)),
            qlrt::value('t', "timeout", "seconds, 0.01 to 600", qlrt::decimal(0.01, 600, timeout)),
            qlrt::flag('f', "follow", follow),
            qlrt::flag(0, "strip-crc", strip),
            qlrt::text(0, "name", "a name", name, true),
        },
        [&](const std::string& a, std::string& why) {
            // An operand is refused by filling why, which makes the return value false; the text
            // then becomes the error message, as in "tool: no bad operands".
            if (a == "bad") why = "no bad operands";
            operands += "[" + a + "]";
            return why.empty();
        });
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    // std::to_string writes a double with six decimals, so 2.5 shows as t=2.500000 and 1e1 as
    // t=10.000000. The space after the name is there even without operands, which is why the
    // expected lines end in one.
    std::string state = "d=" + device + " w=" + std::to_string(wait) +
                        " t=" + (timeout ? std::to_string(*timeout) : "-") + " f=" + std::to_string(follow) +
                        " s=" + std::to_string(strip) + " n=" + name + " " + operands;
    return {r, r == 0 ? out : state, err};
}

// Arguments are taken from left to right and the first one that ends the reading decides: "-fh
// --bogus" prints the help with status 0, while "--bogus --help" is refused with status 2. In a
// cluster such as "-fd/dev/x", f is set as a flag and d takes the rest, "/dev/x", as its value.
// Messages give the long name even when the short one was typed, so "-d" alone yields "--device
// needs a value".
TEST(OptionReader, FormsOfOptionsValuesAndOperands) {
    // The second line of every usage error, kept apart so that the rows hold only the first line.
    const std::string try_help = "\nTry 'tool --help'.\n";
    const struct Case {
        Args args;
        int status;
        // For status -1 this is the variables line built by read(); for status 2 it is left empty
        // and not compared.
        std::string state;  // what --help or --version printed, for status 0
        // A refused value is quoted in escaped and shortened form: a newline appears as \x0A, and
        // 70 nines appear as 64 nines followed by three dots.
        std::string err;    // the usage error's first line
    } cases[] = {
        {{}, -1, "d=- w=300 t=- f=0 s=0 n=- ", ""},
        {{"-d", "/dev/x", "-w", "5"}, -1, "d=/dev/x w=5 t=- f=0 s=0 n=- ", ""},
        {{"-d/dev/x", "-w5"}, -1, "d=/dev/x w=5 t=- f=0 s=0 n=- ", ""},
        {{"--device=/dev/x", "--wait", "5"}, -1, "d=/dev/x w=5 t=- f=0 s=0 n=- ", ""},
        {{"--device", "/dev/x", "--wait=0"}, -1, "d=/dev/x w=0 t=- f=0 s=0 n=- ", ""},
        {{"-fd", "/dev/x"}, -1, "d=/dev/x w=300 t=- f=1 s=0 n=- ", ""},
        {{"-fd/dev/x"}, -1, "d=/dev/x w=300 t=- f=1 s=0 n=- ", ""},
        {{"--device=a=b"}, -1, "d=a=b w=300 t=- f=0 s=0 n=- ", ""},
        {{"-d", "-f"}, -1, "d=-f w=300 t=- f=0 s=0 n=- ", ""},  // a value may begin with a dash
        {{"a", "-f", "b", "--strip-crc", "-"}, -1, "d=- w=300 t=- f=1 s=1 n=- [a][b][-]", ""},
        {{"-w", "1", "-w", "2"}, -1, "d=- w=2 t=- f=0 s=0 n=- ", ""},  // the last one holds
        {{"--", "-f", "--wait"}, -1, "d=- w=300 t=- f=0 s=0 n=- [-f][--wait]", ""},
        {{"-t", "2.5"}, -1, "d=- w=300 t=2.500000 f=0 s=0 n=- ", ""},
        {{"--timeout=1e1"}, -1, "d=- w=300 t=10.000000 f=0 s=0 n=- ", ""},
        {{"--help"}, 0, "Usage: tool\n", ""},
        {{"-fh", "--bogus"}, 0, "Usage: tool\n", ""},
        {{"--version", "--bogus"}, 0, "tool 2\n", ""},
        {{"--bogus", "--help"}, 2, "", "tool: unknown option '--bogus'"},
        {{"--bogus=1"}, 2, "", "tool: unknown option '--bogus'"},
        {{"-x"}, 2, "", "tool: unknown option '-x'"},
        {{"-fx"}, 2, "", "tool: unknown option '-x'"},
        {{"--dev", "/dev/x"}, 2, "", "tool: unknown option '--dev'"},  // no abbreviations
        {{"--help=yes"}, 2, "", "tool: --help takes no value"},
        {{"--version="}, 2, "", "tool: --version takes no value"},
        {{"--follow=1"}, 2, "", "tool: --follow takes no value"},
        {{"-d"}, 2, "", "tool: --device needs a value"},
        {{"-f", "--wait"}, 2, "", "tool: --wait needs a value"},
        {{"--device="}, 2, "", "tool: --device needs a serial device, not ''"},
        {{"-w", "soon"}, 2, "", "tool: --wait needs milliseconds, 0 to 600000, not 'soon'"},
        {{"-w", "-5"}, 2, "", "tool: --wait needs milliseconds, 0 to 600000, not '-5'"},
        {{"-w", "+5"}, 2, "", "tool: --wait needs milliseconds, 0 to 600000, not '+5'"},
        {{"-w", " 5"}, 2, "", "tool: --wait needs milliseconds, 0 to 600000, not ' 5'"},
        {{"-w", "600001"}, 2, "", "tool: --wait needs milliseconds, 0 to 600000, not '600001'"},
        {{"-w", "18446744073709551617"},
         2,
         "",
         "tool: --wait needs milliseconds, 0 to 600000, not '18446744073709551617'"},
        {{"-t", "-5"}, 2, "", "tool: --timeout needs seconds, 0.01 to 600, not '-5'"},
        {{"-t", "abc"}, 2, "", "tool: --timeout needs seconds, 0.01 to 600, not 'abc'"},
        {{"-t", "nan"}, 2, "", "tool: --timeout needs seconds, 0.01 to 600, not 'nan'"},
        {{"-t", "inf"}, 2, "", "tool: --timeout needs seconds, 0.01 to 600, not 'inf'"},
        {{"-t", "0x10"}, 2, "", "tool: --timeout needs seconds, 0.01 to 600, not '0x10'"},
        {{"-t", "1e999"}, 2, "", "tool: --timeout needs seconds, 0.01 to 600, not '1e999'"},
        {{"-t", "2s"}, 2, "", "tool: --timeout needs seconds, 0.01 to 600, not '2s'"},
        {{"--name", "a", "--name=b"}, 2, "", "tool: --name given twice"},
        {{"bad"}, 2, "", "tool: no bad operands"},
        // A value the message shows stays on one line, and short.
        {{"-w", "1\n2"}, 2, "", "tool: --wait needs milliseconds, 0 to 600000, not '1\\x0A2'"},
        {{"-w", std::string(70, '9')},
         2,
         "",
         "tool: --wait needs milliseconds, 0 to 600000, not '" + std::string(64, '9') + "...'"},
    };
    for (const Case& c : cases) {
        // The arguments joined by spaces name the failing row in the test's output, as the rows
        // carry no names of their own.
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        const Read r = read(c.args);
        EXPECT_EQ(r.status, c.status);
        // After a usage error the state is compared with itself and so always matches: options
        // ahead of the bad one may already have been stored, and the table makes no promise about
        // them.
        EXPECT_EQ(r.state, c.status == 2 ? r.state : c.state);
        // Only status 2 may write to standard error; for 0 and -1 it has to stay empty.
        EXPECT_EQ(r.err, c.status == 2 ? c.err + try_help : "");
    }
}

// What one finished tool process gave back. An empty status compares unequal to every number, so a
// run without an exit status fails the checks below.
struct ToolRun {
    std::optional<int> status;
    std::string out, err;
};

// Each call starts a new process of the built tool in its own temporary directory, so runs share
// no files there. The directory is declared before the process and is therefore destroyed after
// it.
ToolRun run(const std::string& tool, const Args& args) {
    tool::TempDir dir;
    tool::SimProcess p(dir, tool::SimProcess::Program{std::string(QLRT_BIN_DIR) + "/" + tool}, args);
    ToolRun r;
    // The wait comes first, so that the output is collected after it has returned and not while
    // the tool is still writing.
    r.status = p.wait(60);
    r.out = p.out();
    r.err = p.err();
    return r;
}

// Every program a user runs.
const char* const kTools[] = {"qlrt-term",   "qlrt-log",       "qlrt-can", "qlrt-sim",
                              "qlrt-icount", "qlrt-can-bench", "qlrt-soak"};

// What every tool answers alike: help, version, and usage errors in one line
// naming the tool, then the pointer to --help.
TEST(ToolOptions, EveryToolAnswersHelpVersionAndUsageErrorsAlike) {
    // Each tool is started eight times: long help, short help, version and the five errors. A
    // program added to kTools gets all of these checks without further code.
    for (const char* tool : kTools) {
        SCOPED_TRACE(tool);
        const std::string name = tool;
        const ToolRun help = run(name, {"--help"});
        EXPECT_EQ(help.status, 0);
        // rfind with position 0 can match only at the start, which makes this a prefix test. The
        // space after the name matters: without it, a usage line for qlrt-can-bench would also
        // pass for qlrt-can.
        EXPECT_EQ(help.out.rfind("Usage: " + name + " ", 0), 0u) << help.out;
        EXPECT_NE(help.out.find("--version"), std::string::npos);
        EXPECT_EQ(help.err, "");
        // The short form has to print the very same text as the long one.
        EXPECT_EQ(run(name, {"-h"}).out, help.out);
        const ToolRun version = run(name, {"--version"});
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.out, name + " " + qlrt::kToolsVersion + "\n");
        EXPECT_EQ(version.err, "");
        // The messages leave out the tool's name and the pointer to --help, because the loop adds
        // both for the tool at hand.
        const struct {
            Args args;
            std::string message;
        } errors[] = {
            {{"--bogus"}, "unknown option '--bogus'"},
            {{"--bogus=1"}, "unknown option '--bogus'"},
            {{"-Z"}, "unknown option '-Z'"},
            {{"--help=1"}, "--help takes no value"},
            {{"--version=1"}, "--version takes no value"},
        };
        for (const auto& e : errors) {
            // The first argument is enough to name the case, since every row has just one.
            SCOPED_TRACE(e.args[0]);
            const ToolRun r = run(name, e.args);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            // The whole text is compared, so an extra line fails. For qlrt-sim and -Z it is
            // "qlrt-sim: unknown option '-Z'", a newline, then "Try 'qlrt-sim --help'." and a
            // newline.
            EXPECT_EQ(r.err, name + ": " + e.message + "\nTry '" + name + " --help'.\n");
        }
    }
}

// Each tool's own options in both forms, and numbers out of range named.
TEST(ToolOptions, ValuesInEitherFormAndNumbersOutOfRange) {
    // Rows with status 1 name a path that cannot be opened: the message repeats the path, which
    // shows that the value was read in that form and the tool got past its options. Rows with
    // status 2 stop at the options themselves.
    const struct Case {
        const char* tool;
        Args args;
        int status;
        // Matched from the first byte, so it has to begin with the tool's name; whatever follows,
        // such as the pointer to --help, is not compared.
        std::string err;  // standard error holds it
    } cases[] = {
        {"qlrt-term", {"-d/nonexistent/tty", "Who?."}, 1, "qlrt-term: cannot open /nonexistent/tty"},
        {"qlrt-term", {"--device=/nonexistent/tty", "Who?."}, 1, "qlrt-term: cannot open /nonexistent/tty"},
        {"qlrt-term", {"--wait=-1"}, 2, "qlrt-term: --wait needs milliseconds, 0 to 600000, not '-1'"},
        {"qlrt-term", {"-t", "abc"}, 2, "qlrt-term: --timeout needs seconds, above 0 and at most 86400, not 'abc'"},
        {"qlrt-term", {"-e"}, 2, "qlrt-term: --expect needs a value"},
        {"qlrt-log", {"-d/nonexistent/tty"}, 1, "qlrt-log: cannot open /nonexistent/tty"},
        {"qlrt-log", {"--device", "/nonexistent/tty"}, 1, "qlrt-log: cannot open /nonexistent/tty"},
        {"qlrt-log", {"x.img", "--interval=5"}, 2, "qlrt-log: --interval needs 10 to 60000 milliseconds, not '5'"},
        {"qlrt-log", {"x.img", "-fo"}, 2, "qlrt-log: --output needs a value"},
        {"qlrt-can", {"-d/nonexistent/tty"}, 1, "qlrt-can: cannot open /nonexistent/tty"},
        {"qlrt-can", {"-b500k", "--device=/nonexistent/tty", "-p0"}, 1, "qlrt-can: cannot open /nonexistent/tty"},
        {"qlrt-can", {"--socketcand=70000"}, 2, "qlrt-can: --socketcand needs a TCP port, 0 to 65535, not '70000'"},
        {"qlrt-can", {"-p", "-1"}, 2, "qlrt-can: --socketcand needs a TCP port, 0 to 65535, not '-1'"},
        {"qlrt-can",
         {"--bitrate=2M"},
         2,
         "qlrt-can: --bitrate needs a bit rate from 1 to 1M (500000, 500k, 1M), not '2M'"},
        {"qlrt-can",
         {"--channel=can 0"},
         2,
         "qlrt-can: --channel needs a bus name without spaces or angle brackets, not 'can 0'"},
        {"qlrt-sim", {"--for=0", "--speed", "max"}, 0, ""},
        {"qlrt-sim", {"--for", "abc"}, 2, "qlrt-sim: --for needs a number of seconds from 0 to 1e7, not 'abc'"},
        {"qlrt-sim", {"--gdb=65536"}, 2, "qlrt-sim: --gdb needs a TCP port from 0 to 65535, not '65536'"},
        {"qlrt-sim", {"--usbredir", "-1"}, 2, "qlrt-sim: --usbredir needs a TCP port from 0 to 65535, not '-1'"},
        {"qlrt-sim", {"--uart7=modbus"}, 2, "qlrt-sim: --uart7 needs pty:PATH or none, not 'modbus'"},
        {"qlrt-icount", {"--cycles=exact"}, 2, "qlrt-icount: --cycles needs m4 or simple, not 'exact'"},
        {"qlrt-icount", {"--image"}, 2, "qlrt-icount: --image needs a value"},
        {"qlrt-icount", {"--speed=1"}, 2, "qlrt-icount: --speed takes no value"},
        {"qlrt-icount", {"stray"}, 2, "qlrt-icount: unexpected argument 'stray'"},
        {"qlrt-icount",
         {"--image=/nonexistent/qlrt.elf"},
         1,
         "qlrt-icount: core stopped: cannot open /nonexistent/qlrt.elf"},
        {"qlrt-can-bench",
         {"--seconds", "-5"},
         2,
         "qlrt-can-bench: --seconds needs a number of virtual seconds from 0.01 to 600, not '-5'"},
        {"qlrt-can-bench",
         {"--seconds=abc"},
         2,
         "qlrt-can-bench: --seconds needs a number of virtual seconds from 0.01 to 600, not 'abc'"},
        {"qlrt-can-bench", {"--jobs", "65"}, 2, "qlrt-can-bench: --jobs needs a whole number from 1 to 64, not '65'"},
        {"qlrt-can-bench", {"--load=0"}, 2, "qlrt-can-bench: --load needs a whole percentage from 1 to 100, not '0'"},
        {"qlrt-soak", {"--hours=0"}, 2, "qlrt-soak: --hours needs hours from 0.001 to 1000, not '0'"},
        {"qlrt-soak", {"--can-load", "1"}, 2, "qlrt-soak: --can-load needs a fraction from 0 to 0.9, not '1'"},
    };
    for (const Case& c : cases) {
        std::string shown = c.tool;
        for (const auto& a : c.args) shown += " " + a;
        SCOPED_TRACE(shown);
        const ToolRun r = run(c.tool, c.args);
        EXPECT_EQ(r.status, c.status);
        // Holds for every row, including the simulator run of zero seconds that ends with status
        // 0.
        EXPECT_EQ(r.out, "");
        // A prefix test again; an empty expected text matches whatever standard error holds.
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    }
}

}  // namespace
