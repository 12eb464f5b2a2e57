#include "sim/image_file.h"

#include "sim/complete_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace sim {

namespace {
[[noreturn]] void fail(const std::string& path, const std::string& what, int err = 0) {
    std::string msg = "image file " + path + ": " + what;
    if (err) msg += std::string(": ") + std::strerror(err);
    throw std::runtime_error(msg);
}

// The mapped images, for the bus-error handler. A page whose file is cut short
// under the running board (truncated by another program) faults on every
// access: the handler puts memory of its own, erased, in its place and marks
// the image cut, so the access completes and the board's owner can stop it
// naming the file, instead of the process dying of the signal.
struct Mapped {
    std::atomic<uint8_t*> begin{nullptr};
    size_t size = 0;
    uint8_t erased = 0xFF;
    std::atomic<bool>* cut = nullptr;
};
constexpr size_t kMappedMax = 16;
Mapped g_mapped[kMappedMax];
std::mutex g_mapped_lock;  // between openings; the handler only reads
uintptr_t g_page_size = 4096;
struct sigaction g_previous {};

void on_bus_error(int sig, siginfo_t* info, void* context) {
    auto* at = static_cast<uint8_t*>(info->si_addr);
    for (Mapped& m : g_mapped) {
        uint8_t* begin = m.begin.load(std::memory_order_acquire);
        if (begin == nullptr || at < begin || at >= begin + m.size) continue;
        void* page = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(at) & ~(g_page_size - 1));
        if (::mmap(page, g_page_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) ==
            MAP_FAILED)
            break;
        std::memset(page, m.erased, g_page_size);
        m.cut->store(true);
        return;
    }
    // Not an image's page: what the process had before.
    if (g_previous.sa_flags & SA_SIGINFO) {
        g_previous.sa_sigaction(sig, info, context);
    } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
        g_previous.sa_handler(sig);
    } else {
        ::signal(SIGBUS, SIG_DFL);  // the access faults again and ends the process
    }
}

void watch(uint8_t* begin, size_t size, uint8_t erased, std::atomic<bool>* cut) {
    std::lock_guard<std::mutex> hold(g_mapped_lock);
    static const bool installed = [] {
        g_page_size = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
        struct sigaction sa {};
        sa.sa_sigaction = on_bus_error;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        return ::sigaction(SIGBUS, &sa, &g_previous) == 0;
    }();
    if (!installed) return;
    for (Mapped& m : g_mapped) {
        if (m.begin.load() != nullptr) continue;
        m.size = size;
        m.erased = erased;
        m.cut = cut;
        m.begin.store(begin, std::memory_order_release);
        return;
    }
}

void unwatch(uint8_t* begin) {
    std::lock_guard<std::mutex> hold(g_mapped_lock);
    for (Mapped& m : g_mapped)
        if (m.begin.load() == begin) m.begin.store(nullptr);
}

}  // namespace

ImageFile::ImageFile(const std::string& path, size_t size, uint8_t erased) : path_(path), size_(size) {
    if (path.empty()) fail("<empty>", "no file name given");
    if (size == 0) fail(path, "zero size");
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0 && errno == ENOENT) {
        created_ = create_file_complete(path, size, erased);
        fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    }
    if (fd_ < 0) fail(path, "cannot open", errno);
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
    if (static_cast<uint64_t>(st.st_size) != size) {
        close_and_fail("is " + std::to_string(st.st_size) + " bytes, expected " + std::to_string(size), 0);
    }
    // A sparse image takes its disk blocks now: a hole first written on a full
    // disk would fault in the middle of the run.
    if (::fallocate(fd_, 0, 0, static_cast<off_t>(size)) != 0 && errno != EOPNOTSUPP)
        close_and_fail("no room for its " + std::to_string(size) + " bytes on the disk", errno);
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) close_and_fail("cannot map", errno);
    data_ = static_cast<uint8_t*>(p);
    watch(data_, size_, erased, &cut_);
}

ImageFile::~ImageFile() {
    if (data_) {
        unwatch(data_);
        ::msync(data_, size_, MS_SYNC);
        ::munmap(data_, size_);
    }
    if (fd_ >= 0) ::close(fd_);
}

void ImageFile::flush() {
    if (data_) ::msync(data_, size_, MS_SYNC);
}

}  // namespace sim
