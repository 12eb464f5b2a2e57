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

TEST(SimOptions, BadArgumentsAreUsageErrors) {
    TempDir dir;
    const std::string image = dir / "flash.img";
    const struct Case {
        const char* what;
        Args args;
    } cases[] = {
        {"unknown UART0 device", {"--uart0", "modem"}},
        {"UART1 device in another case", {"--uart1", "Modbus"}},
        {"UART7 has no built-in device", {"--uart7", "modbus"}},
        {"pty without a path", {"--uart0", "pty:"}},
        {"pty without a colon", {"--uart1", "pty"}},
        {"empty device", {"--uart7="}},
        {"missing UART0 value", {"--for", "1", "--uart0"}},
        {"missing UART7 value", {"--uart7"}},
        {"missing flash file", {"--for", "1", "--flash"}},
        {"empty flash file", {"--flash", ""}},
        {"flash given twice", {"--flash", image, "--flash", image}},
        {"UART0 given twice", {"--uart0", "none", "--uart0", "modbus"}},
        {"two pty for one path", {"--uart0", "pty:" + dir / "tty", "--uart7", "pty:" + dir / "tty"}},
        {"seconds not a number", {"--for", "ten"}},
        {"negative seconds", {"--for", "-1"}},
        {"missing seconds", {"--for"}},
        {"unknown UART", {"--uart2", "none"}},
        {"stray argument", {"flash.img"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult r = run_sim(dir, c.args, 30);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err, "");
        EXPECT_EQ(r.out, "");
    }
    struct stat st{};
    EXPECT_NE(::stat(image.c_str(), &st), 0) << "no image made on a usage error";
}

TEST(SimOptions, FilesThatCannotBeUsedStopTheStart) {
    TempDir dir;
    const std::string small = dir / "small.img";
    const std::string file = dir / "file";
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
    const auto kept = read_file(small);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, Bytes(4096, 0xFF)) << "an image of the wrong size is left alone";
    EXPECT_EQ(read_file(file), (Bytes{'k', 'e', 'e', 'p'}));
}

TEST(SimOptions, HelpDescribesEveryOption) {
    TempDir dir;
    const RunResult r = run_sim(dir, {"--help"}, 30);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (const char* word : {"--flash FILE", "--uart0 DEVICE", "--uart1 DEVICE", "--uart7 DEVICE", "--usb PATH", "--for SECONDS",
                             "modbus", "pty:PATH", "none", "8 MiB"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word << " in\n" << r.out;
}

}  // namespace
