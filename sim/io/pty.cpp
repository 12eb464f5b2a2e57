#include "sim/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace sim {

namespace {

// Symlinks to remove from a signal handler: fixed slots of fixed-size paths.
constexpr int kSlots = 8;
constexpr size_t kPathMax = 4096;
char g_link_paths[kSlots][kPathMax];
std::atomic<bool> g_link_used[kSlots];

[[noreturn]] void fail(const std::string& link, const std::string& what, int err) {
    std::string msg = "pseudo-terminal " + link + ": " + what;
    if (err) msg += std::string(": ") + std::strerror(err);
    throw std::runtime_error(msg);
}

}  // namespace

void remove_pty_links_now() {
    for (int i = 0; i < kSlots; ++i)
        if (g_link_used[i].load()) ::unlink(g_link_paths[i]);
}

PtyBridge::PtyBridge(std::string link) : link_(std::move(link)) {
    if (link_.empty()) fail("<empty>", "no path given", 0);
    if (link_.size() >= kPathMax) fail(link_, "path too long", 0);
    struct stat st {};
    if (::lstat(link_.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) fail(link_, "exists and is not a symlink", 0);

    fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) fail(link_, "posix_openpt", errno);
    if (::grantpt(fd_) != 0 || ::unlockpt(fd_) != 0) {
        const int e = errno;
        ::close(fd_);
        fail(link_, "grantpt/unlockpt", e);
    }
    char name[256];
    if (::ptsname_r(fd_, name, sizeof name) != 0) {
        const int e = errno;
        ::close(fd_);
        fail(link_, "ptsname", e);
    }
    slave_ = name;

    // Raw mode; on Linux the master's termios calls act on the slave side.
    termios t{};
    if (::tcgetattr(fd_, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(fd_, TCSANOW, &t);
    }
    // Open and close the slave once, so that "no program has it open" reads
    // the same (POLLHUP) before the first program as after the last.
    const int s = ::open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s >= 0) ::close(s);

    // Replace a stale symlink atomically: make a new one beside it, rename over.
    const std::string tmp = link_ + ".new" + std::to_string(::getpid());
    ::unlink(tmp.c_str());
    if (::symlink(slave_.c_str(), tmp.c_str()) != 0) {
        const int e = errno;
        ::close(fd_);
        fail(link_, "cannot create the symlink", e);
    }
    if (::rename(tmp.c_str(), link_.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        ::close(fd_);
        fail(link_, "cannot create the symlink", e);
    }
    for (int i = 0; i < kSlots; ++i) {
        if (g_link_used[i].load()) continue;
        std::memcpy(g_link_paths[i], link_.c_str(), link_.size() + 1);
        g_link_used[i].store(true);
        slot_ = i;
        break;
    }
}

PtyBridge::~PtyBridge() {
    remove_link();
    if (fd_ >= 0) ::close(fd_);
}

void PtyBridge::remove_link() {
    if (slot_ >= 0) {
        g_link_used[slot_].store(false);
        slot_ = -1;
    }
    if (link_.empty() || slave_.empty()) return;
    char target[kPathMax];
    const ssize_t n = ::readlink(link_.c_str(), target, sizeof target - 1);
    if (n < 0) return;
    target[n] = '\0';
    if (slave_ == target) ::unlink(link_.c_str());
}

bool PtyBridge::client_open() const {
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, 0) < 0) return false;
    return !(p.revents & POLLHUP);
}

std::string PtyBridge::read_some(size_t max) {
    std::string s(max, '\0');
    const ssize_t n = ::read(fd_, s.data(), max);
    if (n <= 0) return {};  // EAGAIN: nothing; EIO: no program has it open
    s.resize(static_cast<size_t>(n));
    return s;
}

size_t PtyBridge::write(std::string_view bytes) {
    if (!client_open()) return 0;
    const size_t room = kMaxPending - std::min(out_.size(), kMaxPending);
    const size_t take = std::min(room, bytes.size());
    dropped_ += bytes.size() - take;
    out_.append(bytes.substr(0, take));
    flush();
    return take;
}

void PtyBridge::flush() {
    if (out_.empty()) return;
    if (!client_open()) {
        out_.clear();
        return;
    }
    size_t done = 0;
    while (done < out_.size()) {
        const ssize_t n = ::write(fd_, out_.data() + done, out_.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;  // EAGAIN: the pty is full; the rest waits
        }
        done += static_cast<size_t>(n);
    }
    out_.erase(0, done);
}

}  // namespace sim
