/*
 * Carries text between a host program and the board over a serial terminal: commands go out framed
 * with a CRC, and the bytes that come back are cut into lines whose CRC can be checked. SerialLink
 * owns the descriptor that open_board_link has opened and locked, and moves bytes without looking
 * at them. LineSplitter::feed takes those bytes in pieces of any size and keeps an unfinished line
 * between calls; line_crc and strip_crc then work on whole lines. flush belongs at the end of the
 * stream, since it hands out a line that has no end yet.
 */
#include "qlrt/board_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace qlrt {

// The CRC covers the text alone, not the line feed before it, and is padded to four digits: 0x1F
// goes out as 001F.
std::string frame_command(std::string_view text) {
    char digits[5];
    std::snprintf(digits, sizeof digits, "%04X", crc16_modbus(text));
    std::string f = "\n";
    f.append(text);
    f += digits;
    f += '\r';
    return f;
}

namespace {
bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
}  // namespace

// The tail counts as a CRC when the line ends in a full stop and four letters or digits,
// hexadecimal or not, so a digit damaged into a G gives Bad and not None. The CRC includes the
// full stop. Lower-case digits give Bad, because the comparison is with upper case.
LineCrc line_crc(std::string_view line) {
    if (line.size() < 5 || line[line.size() - 5] != '.') return LineCrc::None;
    const std::string_view digits = line.substr(line.size() - 4);
    for (char c : digits)
        if (!is_alnum(c)) return LineCrc::None;
    char want[5];
    std::snprintf(want, sizeof want, "%04X", crc16_modbus(line.substr(0, line.size() - 4)));
    return digits == want ? LineCrc::Ok : LineCrc::Bad;
}

std::string_view strip_crc(std::string_view line) {
    return line_crc(line) == LineCrc::Ok ? line.substr(0, line.size() - 4) : line;
}

void LineSplitter::feed(std::string_view bytes, const std::function<void(const std::string&)>& on_line) {
    // A run of bytes up to the next line end at a time.
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    const char* lf = nullptr;  // the next line feed at or after p (end: none), found once per line feed
    while (p < end) {
        // The search is repeated only once p has passed the last line feed found, so a block with
        // many carriage returns is not scanned to its end for each of them.
        if (!lf || lf < p) {
            lf = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
            if (!lf) lf = end;
        }
        const char* cr = static_cast<const char*>(std::memchr(p, '\r', size_t(lf - p)));
        const char* stop = cr ? cr : lf;
        const size_t n = size_t(stop - p);
        if (skipping_) {
            overlong_bytes_ += n;
        } else if (partial_.size() + n <= kMaxLine) {
            partial_.append(p, n);
        } else {
            ++overlong_lines_;
            overlong_bytes_ += partial_.size() + n;
            partial_.clear();
            skipping_ = true;
        }
        if (stop == end) break;
        p = stop + 1;
        if (skipping_) {
            skipping_ = false;  // the overlong line ends here
            if (*stop == '\r') continue;
        }
        // A carriage return reports even an empty line, a line feed only an unfinished one: a line
        // feed, abc and a carriage return give abc once, as the opening line feed finds nothing
        // collected.
        if (*stop == '\n') {
            if (!partial_.empty()) on_line(partial_);
        } else {
            on_line(partial_);
        }
        partial_.clear();
    }
}

bool LineSplitter::flush(const std::function<void(const std::string&)>& on_line) {
    skipping_ = false;
    if (partial_.empty()) return false;
    on_line(partial_);
    partial_.clear();
    return true;
}

void LineSplitter::warn_overlong(const char* tool) {
    if (warned_ || overlong_lines_ == 0) return;
    warned_ = true;
    std::fprintf(stderr, "%s: a line from the device ran past %zu bytes without its end: dropped up to the next line\n",
                 tool, kMaxLine);
}

void LineSplitter::report_overlong(const char* tool) const {
    if (overlong_lines_ == 0) return;
    std::fprintf(stderr, "%s: %llu line%s longer than %zu bytes dropped (%llu bytes)\n", tool,
                 static_cast<unsigned long long>(overlong_lines_), overlong_lines_ == 1 ? "" : "s", kMaxLine,
                 static_cast<unsigned long long>(overlong_bytes_));
}

int open_board_link(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    // Closes fd here, since no SerialLink owns it yet. The reason is built before the call, so
    // close cannot change the errno it reports.
    auto refuse = [&](const std::string& why) {
        ::close(fd);
        throw std::runtime_error(path + " " + why);
    };
    if (!::isatty(fd))
        refuse("is not a serial device (the board's link is a terminal: /dev/ttyACM0, or the path of qlrt-sim --usb)");
    // The lock goes with the process: a program that dies leaves the link free.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        refuse(errno == EWOULDBLOCK ? "is in use by another program (one program at a time talks to the board)"
                                    : std::string("cannot be locked: ") + std::strerror(errno));
    termios tio{};
    if (::tcgetattr(fd, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::cfsetispeed(&tio, B115200);
        ::cfsetospeed(&tio, B115200);
        ::tcsetattr(fd, TCSANOW, &tio);
    }
    return fd;
}

SerialLink::SerialLink(const std::string& path) : fd_(open_board_link(path)), path_(path) {}

SerialLink::~SerialLink() {
    if (fd_ >= 0) ::close(fd_);
}

// A short write moves off forward and the rest is tried again. When the device has no room, poll
// waits up to a second; a timeout only leads to another try, not to false.
bool SerialLink::write_all(std::string_view bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + off, bytes.size() - off);
        if (n > 0) {
            off += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, 1000) < 0 && errno != EINTR) return false;
            continue;
        }
        return false;
    }
    return true;
}

bool SerialLink::read_some(std::string& out, int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, timeout_ms);
    // An interrupted wait and a timeout both return true with out unchanged, so true does not mean
    // that bytes arrived.
    if (r < 0) return errno == EINTR;
    if (r == 0) return true;
    // After a hang-up, data still waiting is read first; the link counts as failed once nothing is
    // left.
    if ((p.revents & (POLLHUP | POLLERR)) && !(p.revents & POLLIN)) return false;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, size_t(n));
            if (size_t(n) < sizeof buf) return true;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        return false;
    }
}

bool valid_command_text(std::string_view text) {
    if (text.empty() || text.size() > kMaxCommandText) return false;
    for (unsigned char c : text)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

}  // namespace qlrt
