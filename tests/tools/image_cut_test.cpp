// qlrt-sim's image files cut short under the running board: another program
// truncates the flash or EEPROM image while the board uses it. The run ends
// with a line naming the file and exit status 1, its link removed, instead of
// dying of a bus error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "crc.h"
#include "log_support.h"

namespace {

using tool::PtyClient;
using tool::SimProcess;
using tool::TempDir;

struct CutCase {
    const char* name;
    const char* option;  // the image's option
    const char* core;
    const char* command;  // one that reads the image where the file is gone
};
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class ImageCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(ImageCut, TruncatedUnderTheRunningBoardEndsTheRunNamingTheFile) {
    const CutCase& c = GetParam();
    TempDir dir;
    const std::string usb = dir / "usb", image = dir / "image.bin";
    SimProcess sim(dir, {"--usb", usb, c.option, image, "--core", c.core, "--for", "120"});
    ASSERT_TRUE(sim.made(usb, 30)) << sim.err();
    PtyClient host(usb);
    ASSERT_TRUE(host.ok());
    ASSERT_TRUE(host.write(test::framed("Who?.")));
    ASSERT_TRUE(host.wait_for(test::framed("I am Torvik QL.R.T."), 30)) << host.received() << sim.err();
    ASSERT_EQ(::truncate(image.c_str(), 0), 0);
    ASSERT_TRUE(host.write(test::framed(c.command)));
    EXPECT_EQ(sim.wait(60), 1) << "ended by a signal? " << sim.err();
    EXPECT_EQ(sim.err(), "qlrt-sim: core stopped: image file " + image +
                             " was cut short under the running board (truncated by another program?)\n");
    EXPECT_EQ(sim.out(), "");
    EXPECT_NE(::access(usb.c_str(), F_OK), 0) << "the link is removed";
}

INSTANTIATE_TEST_SUITE_P(Images, ImageCut,
                         ::testing::Values(CutCase{"FlashHostCore", "--flash", "host", "SFA.R8Add=0.DATA=1."},
                                           CutCase{"EepromInstructionCore", "--eeprom", "chip", "EEPROM.R16Add=0."}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
