// The flash image a board starts from: the input at its start (the first
// byte chooses erased or zero for the rest), or, with bit 0 of that byte set
// and an odd length, a file of the wrong size, which must be refused with a
// message. The board then reads and logs over what it found.
#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "fuzz_board.h"
#include "sim/spi_flash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = "/tmp/qlrt-fuzz-flash-" + std::to_string(::getpid()) + ".img";
    fuzz::Input in(data, size);
    const uint8_t mode = in.byte();
    const std::string_view head = in.rest();
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return 0;
    const bool wrong_size = (mode & 1) && (size & 1);
    const size_t file_size = wrong_size ? head.size() : sim::SpiFlash::kSize;
    if (!wrong_size && !(mode & 2)) {
        // Erased: write 0xFF where the input does not reach (sparse zeros otherwise).
        const std::string ff(64 * 1024, '\xFF');
        for (size_t at = 0; at < file_size; at += ff.size()) (void)!::pwrite(fd, ff.data(), ff.size(), at);
    }
    (void)!::ftruncate(fd, static_cast<off_t>(file_size));
    (void)!::pwrite(fd, head.data(), head.size() < file_size ? head.size() : file_size, 0);
    ::close(fd);
    sim::BoardOptions o;
    o.flash_image = path;
    try {
        fuzz::FreshBoard b(o);
        if (wrong_size && file_size != sim::SpiFlash::kSize) fuzz::fail("an image of the wrong size was taken");
        b.send("SFA.R8Add=0.DATA=10.");
        b.send("SFA.R8Add=400.DATA=4.");
        b.check_after(false);
    } catch (const std::runtime_error& e) {
        if (!wrong_size) fuzz::fail("a whole image was refused", e.what());
        if (std::string(e.what()).find(path) == std::string::npos) fuzz::fail("the refusal does not name the file", e.what());
    }
    ::unlink(path.c_str());
    return 0;
}
