#include "sim/complete_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace sim {

namespace {

[[noreturn]] void fail(const std::string& path, const std::string& what, int err) {
    std::string msg = "image file " + path + ": " + what;
    if (err) msg += std::string(": ") + std::strerror(err);
    throw std::runtime_error(msg);
}

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool write_all(int fd, const uint8_t* p, size_t n) {
    while (n) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Fills the file in pieces so a large image needs no buffer of its size.
bool fill_file(int fd, size_t size, uint8_t fill) {
    const std::vector<uint8_t> chunk(size < 65536 ? size : 65536, fill);
    while (size) {
        const size_t n = size < chunk.size() ? size : chunk.size();
        if (!write_all(fd, chunk.data(), n)) return false;
        size -= n;
    }
    return ::fsync(fd) == 0;
}

}  // namespace

bool create_file_complete(const std::string& path, size_t size, uint8_t fill) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return false;
    const std::string folder = folder_of(path);

    // An unnamed file vanishes with the process that made it; where the file
    // system has none, a temporary name beside the target does the job.
    std::string temp;
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
    if (fd < 0) {
        temp = path + ".part-XXXXXX";
        fd = ::mkostemp(temp.data(), O_CLOEXEC);
        if (fd < 0) fail(path, "cannot create", errno);
        ::fchmod(fd, 0644);
    }
    auto give_up = [&](const char* what, int err) {
        ::close(fd);
        if (!temp.empty()) ::unlink(temp.c_str());
        fail(path, what, err);
    };
    if (!fill_file(fd, size, fill)) give_up("cannot write", errno);

    int r;
    if (temp.empty()) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        r = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
    } else {
        r = ::link(temp.c_str(), path.c_str());
    }
    const int err = errno;
    ::close(fd);
    if (!temp.empty()) ::unlink(temp.c_str());
    if (r != 0) {
        if (err == EEXIST) return false;
        fail(path, "cannot create", err);
    }
    // The new name itself reaches the disk with the folder.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

}  // namespace sim
