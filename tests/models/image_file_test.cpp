// The image files behind the flash and the EEPROM: a sparse file takes its
// disk blocks when opened, and a file cut short under its mapping marks the
// image cut instead of ending the process; other bus errors stay fatal.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "sim/image_file.h"

namespace {

namespace fs = std::filesystem;

class ImageFileTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(dir_); }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    // st_blocks counts 512-byte units whatever the block size of the file system. A file that
    // can't be examined counts as 0.
    static uint64_t allocated(const std::string& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
    }

private:
    fs::path dir_ = fs::temp_directory_path() / ("qlrt-image-file-" + std::to_string(::getpid()));
};

constexpr size_t kSize = 1u << 20;

TEST_F(ImageFileTest, ASparseImageTakesItsDiskBlocksWhenOpened) {
    const std::string p = path("sparse.bin");
    {
        const int fd = ::open(p.c_str(), O_CREAT | O_RDWR, 0644);
        ASSERT_GE(fd, 0);
        // Extending with ftruncate sets the length without writing data, which normally leaves the
        // whole file a hole.
        ASSERT_EQ(::ftruncate(fd, kSize), 0);
        ::close(fd);
    }
    ASSERT_LT(allocated(p), kSize) << "the file starts as a hole";
    sim::ImageFile image(p, kSize, 0xFF);
    EXPECT_GE(allocated(p), kSize);
    // The 0xFF fill applies to a newly created file. This one already existed at the right size,
    // so its hole still reads as zeros after the blocks are allocated.
    EXPECT_EQ(image.data()[kSize - 1], 0x00) << "the contents are the file's";
}

TEST_F(ImageFileTest, AFileCutShortUnderTheMappingMarksTheImageCut) {
    const std::string p = path("cut.bin");
    sim::ImageFile image(p, kSize, 0xFF);
    image.data()[0] = 0x12;
    EXPECT_FALSE(image.cut());
    // The mapping keeps its size but no longer has file pages behind it, so the next touch of such
    // a page raises a bus error.
    ASSERT_EQ(::truncate(p.c_str(), 0), 0);
    // Volatile makes the compiler perform each load; otherwise it could drop or reuse reads whose
    // side effect, the bus error, is what matters here.
    const volatile uint8_t* data = image.data();
    EXPECT_EQ(data[kSize / 2], 0xFF) << "a page past the cut reads erased";
    EXPECT_TRUE(image.cut());
    image.data()[kSize - 1] = 0x34;
    EXPECT_EQ(data[kSize - 1], 0x34) << "and takes writes";
}

TEST_F(ImageFileTest, ABusErrorOutsideTheImagesStaysFatal) {
    const std::string p = path("other.bin");
    sim::ImageFile image(path("image.bin"), kSize, 0xFF);  // the handler is in place
    // Maps a file directly, without an ImageFile, then cuts it so that the final read faults. If
    // the setup fails it returns normally, and the death expectation then fails instead of passing
    // by accident.
    const auto touch_a_cut_mapping = [&] {
        const int fd = ::open(p.c_str(), O_CREAT | O_RDWR, 0644);
        if (fd < 0 || ::ftruncate(fd, kSize) != 0) return;
        auto* m = static_cast<volatile uint8_t*>(::mmap(nullptr, kSize, PROT_READ, MAP_SHARED, fd, 0));
        if (m == MAP_FAILED || ::ftruncate(fd, 0) != 0) return;
        (void)m[kSize / 2];
    };
    // The statement runs in a child process, so the fatal signal does not end the test program.
    EXPECT_DEATH(touch_a_cut_mapping(), "");
}

}  // namespace
