// Fixture over the chip image: loads and parses the ELF before each test.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "sim/elf32.h"

// The image under test: $QLRT_FIRMWARE_ELF when set, else the build's own.
inline std::string firmware_elf_path() {
    const char* env = std::getenv("QLRT_FIRMWARE_ELF");
    return (env && *env) ? env : QLRT_FIRMWARE_ELF;
}

class FirmwareImage : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string path = firmware_elf_path();
        std::string error;
        auto loaded = elf32::read_file(path, error);
        ASSERT_TRUE(loaded) << "No firmware image at " << path << " (" << error
                            << "). Build the chip image first: make firmware (or cmake --preset tm4c123 && "
                               "cmake --build --preset tm4c123), or set QLRT_FIRMWARE_ELF to an image.";
        bytes_ = *loaded;
        auto parsed = elf32::Image::parse(std::move(*loaded), error);
        ASSERT_TRUE(parsed) << path << " is not a readable ELF32 file: " << error;
        image_.emplace(std::move(*parsed));
    }

    const elf32::Image& image() const { return *image_; }
    // Raw file contents, for tests that damage a copy.
    const std::vector<uint8_t>& bytes() const { return bytes_; }

    // The symbol, or a failed assertion naming it.
    const elf32::Symbol& symbol(const char* name) const {
        static const elf32::Symbol missing{};
        const elf32::Symbol* s = image_->find_symbol(name);
        EXPECT_NE(s, nullptr) << "symbol " << name << " not in the image";
        return s ? *s : missing;
    }

private:
    std::vector<uint8_t> bytes_;
    std::optional<elf32::Image> image_;
};
