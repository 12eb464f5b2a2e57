// The Modbus device log as qlrt-sim leaves it in the flash image: every
// second an 87-byte record per polled device, in consecutive 1 KiB slots.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "log_support.h"

namespace {

using namespace tool;

// The built-in device answers register r with r × 1000 plus the tenths of a
// second since power-on.
void expect_built_in_answer(const LogRecord& r, unsigned slot) {
    for (unsigned reg = 0; reg < 36; ++reg)
        EXPECT_EQ(r.registers[reg], reg * 1000u + r.registers[0]) << "slot " << slot << " register " << reg;
}

TEST(FlashLog, NewImageHoldsTwoRecordsASecondInConsecutiveSlots) {
    TempDir dir;
    const std::string image = dir / "flash.img";
    // The first poll goes out one second after the tick starts, a few
    // milliseconds after power-on: ten polls need a little more than ten seconds.
    const RunResult run = run_sim(dir, {"--flash", image, "--for", "10.5"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    const auto img = read_file(image);
    ASSERT_TRUE(img);
    ASSERT_EQ(img->size(), kFlashSize) << "created at the size of the part";

    std::vector<LogRecord> log;
    for (unsigned k = 0; k < 20; ++k) {
        log.push_back(record_at(*img, k));
        EXPECT_EQ(log.back().fault, "") << "slot " << k;
        expect_built_in_answer(log.back(), k);
    }
    std::vector<unsigned> tenths[3];  // register 0 of each port's answers, by tag
    for (unsigned second = 0; second < 10; ++second) {
        EXPECT_EQ(log[2 * second].tag + log[2 * second + 1].tag, 3u) << "one record of each port in second " << second;
        for (unsigned k : {2 * second, 2 * second + 1})
            if (log[k].tag <= 2) tenths[log[k].tag].push_back(log[k].registers[0]);
    }
    for (unsigned tag : {1u, 2u}) {
        ASSERT_EQ(tenths[tag].size(), 10u) << "port tag " << tag;
        for (unsigned i = 1; i < 10; ++i)
            EXPECT_EQ(tenths[tag][i], tenths[tag][i - 1] + 10) << "answers of port tag " << tag << " a second apart";
    }
    unsigned written = 0;
    for (unsigned k = 20; k < kFlashSize / kSlotSize; ++k) written += !slot_erased(*img, k);
    EXPECT_EQ(written, 0u) << "nothing beyond the 20 records";
}

// Faster than real time the log is the same: a record of each port every
// virtual second, none lost.
TEST(FlashLog, FullSpeedRunLogsEverySecond) {
    TempDir dir;
    const std::string image = dir / "flash.img";
    const RunResult run = run_sim(dir, {"--flash", image, "--for", "12.5", "--speed", "max"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto img = read_file(image);
    ASSERT_TRUE(img);
    for (unsigned k = 0; k < 24; ++k) {
        const LogRecord r = record_at(*img, k);
        ASSERT_EQ(r.fault, "") << "slot " << k;
        EXPECT_EQ(r.serial, k);
        if (k >= 2) {
            EXPECT_EQ(r.registers[0], record_at(*img, k - 2).registers[0] + 10) << "slot " << k << ": a second on";
        }
    }
    EXPECT_TRUE(slot_erased(*img, 24));
}

TEST(FlashLog, ExistingImageIsUsedAndWhatTheLogDoesNotTouchIsKept) {
    TempDir dir;
    const std::string image = dir / "flash.img";
    Bytes old(kFlashSize, 0xFF);
    const uint32_t kept_at[] = {0x2000, 0x10000, kFlashSize - 4};  // beyond the sectors the first record erases
    for (uint32_t a : kept_at)
        for (uint32_t i = 0; i < 4; ++i) old[a + i] = static_cast<uint8_t>(0x5A ^ i);
    std::ofstream(image, std::ios::binary)
        .write(reinterpret_cast<const char*>(old.data()), std::streamsize(old.size()));

    const RunResult run = run_sim(dir, {"--flash", image, "--for", "1.5"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto img = read_file(image);
    ASSERT_TRUE(img);
    ASSERT_EQ(img->size(), kFlashSize);
    for (unsigned k = 0; k < 2; ++k) EXPECT_EQ(record_at(*img, k).fault, "") << "slot " << k;
    EXPECT_TRUE(slot_erased(*img, 2));
    for (uint32_t a : kept_at)
        for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ((*img)[a + i], 0x5A ^ i) << "byte " << a + i;
}

TEST(FlashLog, PortWithoutADeviceLogsNothing) {
    struct Case {
        const char* uart0;
        const char* uart1;
        unsigned tag;  // the one port that answers
    } cases[] = {{"none", "modbus", 2}, {"modbus", "none", 1}};
    TempDir dir;
    std::vector<std::unique_ptr<SimProcess>> runs;
    for (const Case& c : cases) {
        const std::string image = dir / (std::string("flash-") + c.uart0 + ".img");
        runs.push_back(std::make_unique<SimProcess>(
            dir, std::vector<std::string>{"--flash", image, "--uart0", c.uart0, "--uart1", c.uart1, "--for", "3.5"}));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::string("--uart0 ") + c.uart0 + " --uart1 " + c.uart1);
        ASSERT_EQ(runs[i]->wait(60), 0) << runs[i]->err();
        const auto img = read_file(dir / (std::string("flash-") + c.uart0 + ".img"));
        ASSERT_TRUE(img);
        for (unsigned k = 0; k < 3; ++k) {
            const LogRecord r = record_at(*img, k);
            EXPECT_EQ(r.fault, "") << "slot " << k;
            EXPECT_EQ(r.tag, c.tag) << "slot " << k;
        }
        EXPECT_TRUE(slot_erased(*img, 3)) << "one record a second";
    }
}

// A qlrt-sim killed while it writes a new image (here by the file size limit,
// half way through the 8 MiB) leaves no image behind, so the next start
// creates a whole one instead of refusing a short file.
TEST(FlashLog, CreationKilledHalfWayLeavesNoImageAndTheNextStartMakesOne) {
    TempDir dir;
    const std::string image = dir / "flash.img";
    const std::string program = sim_program();
    const std::string cmd = "ulimit -c 0; ulimit -f 2048; exec '" + program + "' --flash '" + image +
                            "' --for 1 >/dev/null 2>&1";
    const int st = std::system(cmd.c_str());  // sh -c: the program takes the shell's place
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGXFSZ) << "wait status " << st;
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        if (e.path().extension() != ".out" && e.path().extension() != ".err") left.push_back(e.path().string());
    EXPECT_FALSE(std::filesystem::exists(image));
    EXPECT_LE(left.size(), 1u) << "at most a temporary file of another name";

    const RunResult run = run_sim(dir, {"--flash", image, "--for", "1.5"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto img = read_file(image);
    ASSERT_TRUE(img);
    ASSERT_EQ(img->size(), kFlashSize);
    for (unsigned k = 0; k < 2; ++k) EXPECT_EQ(record_at(*img, k).fault, "") << "slot " << k;
}

}  // namespace
