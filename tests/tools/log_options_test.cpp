// qlrt-sim's flash and UART options: usage errors, files it cannot use, help.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "log_support.h"

namespace {

using namespace tool;
using Args = std::vector<std::string>;

// Each row is run to its end by expect_usage_error, which asks for exit status 2 and looks for
// message anywhere in the error line. A row may therefore give only the telling part, such as "not
// 'pty:'", where another row already pins the full wording for that option.
TEST(SimOptions, BadArgumentsAreUsageErrors) {
    TempDir dir;
    const std::string image = dir / "flash.img";
    const struct Case {
        const char* what;
        Args args;
        std::string message;
    } cases[] = {
        {"unknown UART0 device", {"--uart0", "modem"}, "--uart0 needs modbus, pty:PATH or none, not 'modem'"},
        {"UART1 device in another case", {"--uart1", "Modbus"}, "not 'Modbus'"},
        {"UART7 has no built-in device", {"--uart7", "modbus"}, "--uart7 needs pty:PATH or none, not 'modbus'"},
        {"pty without a path", {"--uart0", "pty:"}, "not 'pty:'"},
        {"pty without a colon", {"--uart1", "pty"}, "not 'pty'"},
        {"empty device", {"--uart7="}, "not ''"},
        {"missing UART0 value", {"--for", "1", "--uart0"}, "--uart0 needs a value"},
        {"missing UART7 value", {"--uart7"}, "--uart7 needs a value"},
        {"missing flash file", {"--for", "1", "--flash"}, "--flash needs a value"},
        {"empty flash file", {"--flash", ""}, "--flash needs a file name"},
        {"flash given twice", {"--flash", image, "--flash", image}, "--flash given twice"},
        {"UART0 given twice", {"--uart0", "none", "--uart0", "modbus"}, "--uart0 given twice"},
        {"two pty for one path",
         {"--uart0", "pty:" + dir / "tty", "--uart7", "pty:" + dir / "tty"},
         "two pseudo-terminals at " + dir / "tty"},
        {"seconds not a number", {"--for", "ten"}, "--for needs a number of seconds from 0 to 1e7, not 'ten'"},
        {"negative seconds", {"--for", "-1"}, "not '-1'"},
        {"missing seconds", {"--for"}, "--for needs a value"},
        {"unknown UART", {"--uart2", "none"}, "unknown option '--uart2'"},
        {"stray argument", {"flash.img"}, "unexpected argument 'flash.img'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_usage_error(dir, c.args, c.message);
    }
    // Of the rows above, only "flash given twice" names this path. Its first --flash is valid on
    // its own, so a missing file shows that the whole command line is checked before an image is
    // created.
    struct stat st {};
    EXPECT_NE(::stat(image.c_str(), &st), 0) << "no image made on a usage error";
}

// These command lines are well formed, so the failure comes from the file system and must give
// status 1, not the 2 of a usage error. The wording is left open; standard error only has to name
// the path in question.
TEST(SimOptions, FilesThatCannotBeUsedStopTheStart) {
    TempDir dir;
    const std::string small = dir / "small.img";
    const std::string file = dir / "file";
    // Every byte reads as erased flash, so the length of 4096 is all that sets this image apart
    // from a blank one.
    std::ofstream(small, std::ios::binary) << std::string(4096, '\xFF');
    std::ofstream(file) << "keep";
    const struct Case {
        const char* what;
        Args args;
        std::string named;  // the file the message names
    } cases[] = {
        {"image of another size", {"--flash", small, "--for", "1"}, small},
        {"image in a missing folder", {"--flash", dir / "none/flash.img", "--for", "1"}, dir / "none/flash.img"},
        {"pty link over a file", {"--uart0", "pty:" + file, "--for", "1"}, file},
        {"UART7 pty link in a missing folder", {"--uart7", "pty:" + dir / "none/tty", "--for", "1"}, dir / "none/tty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult r = run_sim(dir, c.args, 30);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // Read back after all the runs, so a case that touched either file shows up here.
    const auto kept = read_file(small);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, Bytes(4096, 0xFF)) << "an image of the wrong size is left alone";
    // The inner parentheses keep the macro from splitting the braced list at its commas. A file
    // that has gone missing gives nullopt, which differs from any Bytes, so removal fails the
    // check as well.
    EXPECT_EQ(read_file(file), (Bytes{'k', 'e', 'e', 'p'}));
}

TEST(SimOptions, HelpDescribesEveryOption) {
    TempDir dir;
    const RunResult r = run_sim(dir, {"--help"}, 30);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Plain substring checks, so the help's layout and order may change freely.
    for (const char* word : {"--flash FILE", "--uart0 DEVICE", "--uart1 DEVICE", "--uart7 DEVICE", "--usb PATH",
                             "--for SECONDS", "modbus", "pty:PATH", "none", "8 MiB"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word << " in\n" << r.out;
}

}  // namespace
