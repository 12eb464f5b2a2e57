// scripts/debug-board.sh (make debug): gdb-multiarch on the chip image with
// OpenOCD behind a pipe, on the launchpad's board configuration.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "log_support.h"

namespace {

using Shell = tool::ShellRun;

// The command's status and everything it printed, stderr included.
Shell sh(const std::string& cmd) { return tool::sh(cmd + " 2>&1"); }

TEST(DebugBoard, OpenOcdReadsTheLaunchpadConfigurationAndWithoutAProbeSaysWhy) {
    if (std::system("command -v openocd >/dev/null 2>&1") != 0 ||
        std::system("command -v gdb-multiarch >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "openocd or gdb-multiarch not installed (make debug installs them)";
    // A launchpad plugged in would be programmed: leave it alone.
    if (std::system("grep -qs 1cbe /sys/bus/usb/devices/*/idVendor") == 0)
        GTEST_SKIP() << "a TI USB device is attached";
    tool::TempDir dir;
    const std::string script = std::string(QLRT_SOURCE_DIR) + "/scripts/debug-board.sh";
    const std::string env = "ELF=" + std::string(QLRT_FIRMWARE_ELF) + " OPENOCD_LOG=" + (dir / "openocd.log");

    const Shell check = sh(env + " " + script + " --check");
    EXPECT_EQ(check.status, 0) << check.out;
    const Shell wrong = sh(env + " OPENOCD_BOARD=board/no-such-board.cfg " + script + " --check");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.out.find("cannot read its board configuration"), std::string::npos) << wrong.out;
    const Shell no_image = sh("ELF=" + (dir / "none.elf") + " " + script + " --check");
    EXPECT_EQ(no_image.status, 1);
    EXPECT_NE(no_image.out.find("no chip image"), std::string::npos) << no_image.out;

    // With no launchpad plugged in, OpenOCD's own reason reaches the terminal and
    // the session does not start.
    const Shell session = sh(env + " timeout 60 " + script + " </dev/null");
    EXPECT_EQ(session.status, 1) << session.out;
    EXPECT_NE(session.out.find("OpenOCD cannot reach the launchpad's probe: open failed"), std::string::npos)
        << session.out;
    EXPECT_EQ(session.out.find("Temporary breakpoint"), std::string::npos) << "gdb ran: " << session.out;
    const auto log = tool::read_file(dir / "openocd.log");
    ASSERT_TRUE(log) << session.out;
    const std::string text(log->begin(), log->end());
    EXPECT_NE(text.find("clock speed"), std::string::npos) << text;  // the ICDI adapter driver ran
}

}  // namespace
