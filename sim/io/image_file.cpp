/*
 * Maps an existing or newly created file of a fixed size into memory, so that writes through
 * data() land in the file. The constructor opens, locks, checks and maps in that order, throwing
 * at the first step that fails. The lock is held until the destructor closes the descriptor.
 */
#include "sim/image_file.h"

#include "sim/complete_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sim {

namespace {
[[noreturn]] void fail(const std::string& path, const std::string& what, int err = 0) {
    std::string msg = "image file " + path + ": " + what;
    if (err) msg += std::string(": ") + std::strerror(err);
    throw std::runtime_error(msg);
}

}  // namespace

ImageFile::ImageFile(const std::string& path, size_t size, uint8_t erased) : path_(path), size_(size) {
    if (path.empty()) fail("<empty>", "no file name given");
    if (size == 0) fail(path, "zero size");
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0 && errno == ENOENT) {
        created_ = create_file_complete(path, size, erased);
        // create_file_complete() returns false when another process made the file meanwhile, so it
        // is opened either way and the lock below settles who gets it.
        fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    }
    if (fd_ < 0) fail(path, "cannot open", errno);
    // A throwing constructor does not run the destructor, so the descriptor is closed here.
    auto close_and_fail = [&](const std::string& what, int err) {
        ::close(fd_);
        fd_ = -1;
        fail(path, what, err);
    };
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        close_and_fail(err == EWOULDBLOCK ? "in use by another virtual board" : "cannot lock",
                       err == EWOULDBLOCK ? 0 : err);
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) close_and_fail("cannot stat", errno);
    if (!S_ISREG(st.st_mode)) close_and_fail("not a regular file", 0);
    // Touching mapped pages past the end of a shorter file would raise SIGBUS.
    if (static_cast<uint64_t>(st.st_size) != size) {
        close_and_fail("is " + std::to_string(st.st_size) + " bytes, expected " + std::to_string(size), 0);
    }
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) close_and_fail("cannot map", errno);
    data_ = static_cast<uint8_t*>(p);
}

ImageFile::~ImageFile() {
    if (data_) {
        ::msync(data_, size_, MS_SYNC);
        ::munmap(data_, size_);
    }
    if (fd_ >= 0) ::close(fd_);
}

void ImageFile::flush() {
    if (data_) ::msync(data_, size_, MS_SYNC);
}

}  // namespace sim
