// The flash image a board starts from: the input at its start, into the
// first 64 KiB (the first byte chooses erased or zero for the rest of them),
// put into the array of the enumerated board, which has not read it yet. With
// bit 0 of that byte set and an odd length the input is instead a file of the
// wrong size, which must be refused with a message naming it. The board then
// reads and logs over what it found.
#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_board.h"
#include "sim/image_file.h"
#include "sim/spi_flash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t mode = in.byte();
    const std::string_view head = in.rest();
    if ((mode & 1) && (size & 1) && head.size() != sim::SpiFlash::kSize) {
        static const std::string path = "/tmp/qlrt-fuzz-flash-" + std::to_string(::getpid()) + ".img";
        ::unlink(path.c_str());
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) return 0;
        (void)!::pwrite(fd, head.data(), head.size(), 0);
        ::close(fd);
        try {
            sim::ImageFile image(path, sim::SpiFlash::kSize, 0xFF);
            fuzz::fail("an image of the wrong size was taken");
        } catch (const std::runtime_error& e) {
            if (std::string(e.what()).find(path) == std::string::npos)
                fuzz::fail("the refusal does not name the file", e.what());
        }
        ::unlink(path.c_str());
        return 0;
    }
    fuzz::on_booted_board(data, size, {}, nullptr, [&](fuzz::FreshBoard& b) {
        constexpr size_t kImage = 64 * 1024;
        std::vector<uint8_t> image(kImage, (mode & 2) ? 0x00 : 0xFF);
        std::copy_n(head.begin(), std::min(head.size(), kImage), image.begin());
        b.board().flash->fill(0, image);
        b.send("SFA.R8Add=0.DATA=10.");
        b.send("SFA.R8Add=400.DATA=4.");
        b.check_after(false);
        // The snapshot puts back what the board wrote; what was put in goes here.
        b.board().flash->fill(0, std::vector<uint8_t>(kImage, 0xFF));
    });
    return 0;
}
