// Image files behind the flash: created erased, kept across runs, checked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "sim/image_file.h"
#include "sim/machine.h"
#include "sim/spi_flash.h"

namespace {

namespace fs = std::filesystem;

// The image path sits in a directory named after the process id, so test processes running side by
// side don't share files. Tests within one process do reuse the name, which is why TearDown has to
// remove the directory before the next SetUp.
class FlashImageTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("qlrt-flash-image-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        path = (dir / "flash.bin").string();
    }
    void TearDown() override { fs::remove_all(dir); }

    // Programs one byte through the pins, as the firmware would.
    static void program_byte(sim::SpiFlash& f, uint32_t a, uint8_t v) {
        // The part acts on a command when chip select rises, so each command needs a cycle of its
        // own.
        auto cycle = [&](std::initializer_list<uint8_t> bytes) {
            f.chip_select(false);
            for (uint8_t b : bytes) f.exchange(b);
            f.chip_select(true);
        };
        // The global unlock consumes the write-enable latch, so a second write enable must precede
        // the program. The address goes out high byte first: 0x123456 is sent as 0x12, 0x34, 0x56.
        cycle({0x06});
        cycle({0x98});
        cycle({0x06});
        cycle({0x02, uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a), v});
    }

    fs::path dir;
    std::string path;
    sim::Machine m;
};

TEST_F(FlashImageTest, MissingImageIsCreatedErasedAndKeepsWhatIsWritten) {
    {
        sim::SpiFlash flash(m, path);
        EXPECT_TRUE(flash.image_backed());
        EXPECT_EQ(fs::file_size(path), sim::SpiFlash::kSize);
        EXPECT_EQ(flash.at(0x123456), 0xFF);
        program_byte(flash, 0x123456, 0x42);
        // A program takes about 1 ms of virtual time, so this lets it finish before the flash
        // object is destroyed.
        m.advance_idle(sim::ms(2));
    }
    {
        std::ifstream in(path, std::ios::binary);
        in.seekg(0x123456);
        EXPECT_EQ(in.get(), 0x42) << "on disk after the board is gone";
    }
    sim::SpiFlash again(m, path);
    EXPECT_EQ(again.at(0x123456), 0x42);
    EXPECT_EQ(again.at(0x123457), 0xFF);
    EXPECT_TRUE(again.is_protected()) << "a new power-up protects the array again";
}

TEST_F(FlashImageTest, UnusableImagesAreRefusedWithTheirName) {
    {
        std::ofstream short_file(path, std::ios::binary);
        short_file << "too short";
    }
    // The three paths fail at different stages: a file of the wrong size (8388608 is 8 MiB), a
    // directory in place of a file, and a parent directory that does not exist.
    struct Case {
        std::string path;
        const char* expect;
    } cases[] = {
        {path, "expected 8388608"},
        {dir.string(), "cannot open"},
        {(dir / "no-such-dir" / "flash.bin").string(), "cannot create"},
    };
    for (const Case& c : cases) {
        try {
            sim::SpiFlash flash(m, c.path);
            ADD_FAILURE() << "accepted " << c.path;
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(c.path), std::string::npos) << what;
            EXPECT_NE(what.find(c.expect), std::string::npos) << what;
        }
    }
    // 9 is the length of the text written above, so the refused open neither grew nor truncated
    // the file.
    EXPECT_EQ(fs::file_size(path), 9u) << "a wrong-sized image is left as it was";
}

TEST_F(FlashImageTest, ImageInUseByAnotherBoardIsRefused) {
    // The first image stays open for the whole test, so the refusal holds even between two owners
    // in the same process.
    sim::ImageFile first(path, 2048);
    EXPECT_TRUE(first.created());
    try {
        sim::ImageFile second(path, 2048);
        ADD_FAILURE() << "opened twice";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("in use"), std::string::npos) << e.what();
    }
}

}  // namespace
