// qlrt-sim's EEPROM image and boot-loader strap: settings written in one run
// are there in the next, image files of another size are refused, and a board
// started with the strap low ends in the ROM boot loader with its own status.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "crc.h"
#include "log_support.h"

namespace {

using tool::PtyClient;
using tool::SimProcess;
using tool::TempDir;

// Puts a reply in the form the board sends it, newline first and carriage return last, so two
// replies in a row show "\r\n" between them.
std::string line(const std::string& text) { return "\n" + text + "\r"; }

// One run of the board on the image: sends each command and waits for its reply.
void run_with(const TempDir& dir, const std::string& image,
              const std::vector<std::pair<std::string, std::string>>& exchanges) {
    const std::string usb = dir / "ttyACM0";
    SimProcess sim{dir, {"--usb", usb, "--eeprom", image, "--for", "30"}};
    ASSERT_TRUE(sim.made(usb, 10)) << sim.err();
    PtyClient host(usb);
    ASSERT_TRUE(host.ok());
    for (const auto& [command, reply] : exchanges) {
        // The client's text only grows and wait_for searches all of it, so an equal reply to an
        // earlier command would satisfy the wait. Comparing from this mark on ties the reply to
        // this command and shows that nothing else came with it.
        const size_t before = host.received().size();
        ASSERT_TRUE(host.write(test::framed(command)));
        ASSERT_TRUE(host.wait_for(reply, 10)) << command << " got: " << host.received().substr(before);
        EXPECT_EQ(host.received().substr(before), reply) << command;
    }
    // The run has to be over before the caller reads the image or starts another board on it. When
    // an assertion returns early, the destructor of sim does the same.
    sim.stop();
}

TEST(QlrtSimEeprom, WordWrittenInOneRunIsReadBackInTheNext) {
    TempDir dir;
    const std::string image = dir / "eeprom.bin";
    // The command counts words and the reply counts bytes: word 1 is byte 4. A fresh image reads
    // as erased, 0xFFFFFFFF or 4294967295. DATA is hexadecimal, so 2580 is reported as 9600.
    run_with(dir, image,
             {{"EEPROM.R16Add=1.", line("EERPOM_Add=4, EEPROM_ReadData=4294967295")},
              {"EEPROM.W16Add=1.DATA=2580.", line("EEPROM Write") + line("EERPOM_Add=1, EEPROM_WriteData=9600, 2")}});
    const auto bytes = tool::read_file(image);
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), 2048u);
    // Bytes 0 and 8 belong to words 0 and 2. They must still be erased, so the write touched word
    // 1 alone.
    EXPECT_EQ((*bytes)[0], 0xFF);
    EXPECT_EQ((*bytes)[4], 0x80) << "word 1, little-endian";
    EXPECT_EQ((*bytes)[5], 0x25);
    EXPECT_EQ((*bytes)[6], 0x00);
    EXPECT_EQ((*bytes)[8], 0xFF);
    // A new process on the same file: the value can only come from the image.
    run_with(dir, image, {{"EEPROM.R16Add=1.", line("EERPOM_Add=4, EEPROM_ReadData=9600")}});
}

TEST(QlrtSimEeprom, MissingImageIsCreatedErasedAndAWrongSizeIsRefused) {
    TempDir dir;
    const std::string image = dir / "new.bin";
    const tool::RunResult fresh = tool::run_sim(dir, {"--eeprom", image, "--for", "0.1"});
    EXPECT_EQ(fresh.status, 0) << fresh.err;
    const auto bytes = tool::read_file(image);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, tool::Bytes(2048, 0xFF));

    const std::string small = dir / "small.bin";
    std::ofstream(small, std::ios::binary) << std::string(100, '\0');
    const tool::RunResult r = tool::run_sim(dir, {"--eeprom", small, "--for", "0.1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("is 100 bytes, expected 2048"), std::string::npos) << r.err;
    EXPECT_EQ(tool::read_file(small)->size(), 100u) << "the file is left as it was";
}

TEST(QlrtSimEeprom, StrapLowEndsInTheBootLoaderWithItsOwnStatus) {
    TempDir dir;
    const tool::RunResult r = tool::run_sim(dir, {"--strap-low", "--for", "5"});
    // Status 3 keeps this end apart from 1, an image that cannot be used, and 2, a usage error.
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "qlrt-sim: the board entered the ROM USB boot loader\n");
}

TEST(QlrtSimEeprom, OptionErrorsAreUsageErrors) {
    // "--eeprom" as the last argument has no value at all, while "--eeprom=" has an empty one;
    // each has its own message.
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--eeprom"}, "--eeprom needs a value"},
        {{"--eeprom="}, "--eeprom needs a file name"},
        {{"--eeprom", "a", "--eeprom", "b"}, "--eeprom given twice"},
        {{"--strap-low=yes"}, "--strap-low takes no value"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        tool::expect_usage_error(dir, c.args, c.message);
    }
}

}  // namespace
