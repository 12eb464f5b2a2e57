// qlrt-term: host terminal for the QL.R.T. board. Frames each command line with
// its CRC-16/MODBUS (LF, text, four upper-case hex digits, CR), and prints the
// board's lines, checking the CRC of those that carry one.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char kUsage[] =
    "Usage: qlrt-term [OPTIONS] [COMMAND...]\n"
    "Sends command lines to a QL.R.T. board and prints its replies.\n"
    "\n"
    "Each COMMAND (for example Who?. or UART1.Initial=1C200.) is framed with a line feed,\n"
    "its CRC-16/MODBUS as four hexadecimal digits and a carriage return. Without COMMAND\n"
    "arguments, command lines are read from standard input, one per line.\n"
    "Every line the board sends is printed on its own line, without the framing bytes.\n"
    "\n"
    "Options:\n"
    "  -d, --device PATH   serial device of the board (default /dev/ttyACM0)\n"
    "  -w, --wait MS       how long to wait for replies after each command and at the end\n"
    "                      (default 300)\n"
    "      --strip-crc     print lines that carry a correct CRC without their four digits\n"
    "  -h, --help          show this help and exit\n"
    "\n"
    "Exit status: 0 on success, 1 if the device fails or a reply echoing a command carries\n"
    "a wrong CRC, 2 on a usage error.\n";

uint16_t crc16_modbus(const std::string& s) {
    uint16_t crc = 0xFFFF;
    for (unsigned char c : s) {
        crc ^= c;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

std::string frame(const std::string& text) {
    char digits[5];
    std::snprintf(digits, sizeof digits, "%04X", crc16_modbus(text));
    return "\n" + text + digits + "\r";
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// True when the line ends in four hex digits that are the CRC of what precedes them.
bool crc_ok(const std::string& line) {
    if (line.size() < 5) return false;
    const std::string digits = line.substr(line.size() - 4);
    for (char c : digits)
        if (!is_hex(c)) return false;
    char want[5];
    std::snprintf(want, sizeof want, "%04X", crc16_modbus(line.substr(0, line.size() - 4)));
    return digits == want;
}

struct Term {
    int fd = -1;
    bool strip = false;
    std::string partial;
    std::vector<std::string> sent;
    bool bad_crc = false;

    void handle_line(const std::string& line) {
        // An acknowledgement echoes the command and must carry its CRC.
        bool echo = false;
        for (const auto& s : sent)
            if (line.size() >= s.size() + 3 && line.compare(0, s.size(), s) == 0 && line.compare(s.size(), 3, "OK.") == 0)
                echo = true;
        const bool ok = crc_ok(line);
        if (echo && !ok) {
            std::fprintf(stderr, "qlrt-term: wrong CRC in reply: %s\n", line.c_str());
            bad_crc = true;
        }
        const std::string shown = (strip && ok) ? line.substr(0, line.size() - 4) : line;
        std::fwrite(shown.data(), 1, shown.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

    void feed(const char* data, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            const char c = data[i];
            if (c == '\n') {
                if (!partial.empty()) handle_line(partial);
                partial.clear();
            } else if (c == '\r') {
                handle_line(partial);
                partial.clear();
            } else {
                partial.push_back(c);
            }
        }
    }

    // Reads from the device until `ms` milliseconds pass without traffic end.
    bool pump(int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
            if (left <= 0) return true;
            pollfd p{fd, POLLIN, 0};
            const int r = poll(&p, 1, static_cast<int>(left));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return false;
            if (r == 0) return true;
            char buf[512];
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) feed(buf, static_cast<size_t>(n));
            else if (n == 0 || (errno != EAGAIN && errno != EINTR)) return false;
        }
    }

    bool send(const std::string& text) {
        const std::string f = frame(text);
        size_t off = 0;
        while (off < f.size()) {
            const ssize_t n = write(fd, f.data() + off, f.size() - off);
            if (n > 0) off += static_cast<size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
            else pump(1);
        }
        sent.push_back(text);
        return true;
    }
};

bool parse_ms(const char* s, int& out) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    if (errno || end == s || *end || v < 0 || v > 600000) return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string device = "/dev/ttyACM0";
    int wait_ms = 300;
    bool strip = false;
    std::vector<std::string> commands;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "qlrt-term: %s needs a value\n", name);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "-d" || a == "--device") {
            device = value("--device");
        } else if (a == "-w" || a == "--wait") {
            if (!parse_ms(value("--wait"), wait_ms)) {
                std::fprintf(stderr, "qlrt-term: --wait takes milliseconds, 0 to 600000\n");
                return 2;
            }
        } else if (a == "--strip-crc") {
            strip = true;
        } else if (a == "--") {
            for (++i; i < argc; ++i) commands.emplace_back(argv[i]);
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "qlrt-term: unknown option %s (see --help)\n", a.c_str());
            return 2;
        } else {
            commands.push_back(a);
        }
    }
    for (const auto& c : commands) {
        for (unsigned char ch : c) {
            if (ch < 0x20 || ch > 0x7F) {
                std::fprintf(stderr, "qlrt-term: command lines hold printable characters only\n");
                return 2;
            }
        }
        if (c.size() > 123) {
            std::fprintf(stderr, "qlrt-term: a command line holds at most 123 characters\n");
            return 2;
        }
    }

    Term t;
    t.strip = strip;
    t.fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (t.fd < 0) {
        std::fprintf(stderr, "qlrt-term: cannot open %s: %s\n", device.c_str(), std::strerror(errno));
        return 1;
    }
    termios tio{};
    if (tcgetattr(t.fd, &tio) == 0) {
        cfmakeraw(&tio);
        cfsetispeed(&tio, B115200);
        cfsetospeed(&tio, B115200);
        tcsetattr(t.fd, TCSANOW, &tio);
    }

    bool ok = true;
    if (!commands.empty()) {
        for (const auto& c : commands) ok = ok && t.send(c) && t.pump(wait_ms);
    } else {
        // Commands from standard input while the board's lines are printed as they come.
        std::string in;
        bool eof = false;
        while (ok && !eof) {
            pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {t.fd, POLLIN, 0}};
            if (poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if ((p[1].revents & (POLLHUP | POLLERR)) && !(p[1].revents & POLLIN)) ok = false;
            if (p[1].revents & POLLIN) {
                char buf[512];
                const ssize_t n = read(t.fd, buf, sizeof buf);
                if (n > 0) t.feed(buf, static_cast<size_t>(n));
                else if (n == 0 || (errno != EAGAIN && errno != EINTR)) ok = false;
            }
            if (p[0].revents & (POLLIN | POLLHUP)) {
                char buf[512];
                const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
                if (n <= 0) eof = true;
                else in.append(buf, static_cast<size_t>(n));
                size_t nl;
                while ((nl = in.find('\n')) != std::string::npos || (eof && !in.empty())) {
                    std::string c = in.substr(0, nl == std::string::npos ? in.size() : nl);
                    in.erase(0, nl == std::string::npos ? in.size() : nl + 1);
                    while (!c.empty() && c.back() == '\r') c.pop_back();
                    if (c.empty()) continue;
                    bool printable = c.size() <= 123;
                    for (unsigned char ch : c) printable = printable && ch >= 0x20 && ch <= 0x7F;
                    if (!printable) {
                        std::fprintf(stderr, "qlrt-term: skipped a line that is not a command line\n");
                        continue;
                    }
                    ok = ok && t.send(c);
                }
            }
        }
    }
    if (ok) ok = t.pump(wait_ms);
    if (!t.partial.empty()) t.handle_line(t.partial);
    if (!ok) std::fprintf(stderr, "qlrt-term: lost the connection to %s\n", device.c_str());
    close(t.fd);
    return (ok && !t.bad_crc) ? 0 : 1;
}
