// qlrt-can: the board's CAN port as a socketcand raw-mode server. Report lines
// from the board become frames for every client; frames from clients become
// CANBus send commands.
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "qlrt/board_link.h"
#include "qlrt/can_lines.h"
#include "qlrt/tool_args.h"
#include "sim/socketcand.h"

namespace {

const char kUsage[] =
    "Usage: qlrt-can [OPTIONS]\n"
    "Serves the CAN port of a QL.R.T. board as a socketcand server (raw mode) on\n"
    "127.0.0.1, for python-can (interface='socketcand'), cangw-style tools and the like.\n"
    "\n"
    "Every CAN report line from the board with a correct CRC becomes a frame for every\n"
    "connected client; every frame a client sends becomes the board's CANBus send\n"
    "command (standard or extended identifier, data or remote frame). Lines with a wrong\n"
    "CRC are counted and never turned into frames. The board's command cannot send a\n"
    "frame without data bytes, nor a remote frame of length 0; such frames are counted.\n"
    "\n"
    "Options:\n"
    "  -d, --device PATH      serial device of the board (default /dev/ttyACM0; the virtual\n"
    "                         board's --usb path works the same)\n"
    "  -b, --bitrate BPS      set the board's CAN bit rate first (for example 500000, 500k or\n"
    "                         1M; at most 1M) and start its CAN port so that it receives\n"
    "                         frames of both identifier formats; without it the port is\n"
    "                         left as it is\n"
    "  -p, --socketcand PORT  TCP port to listen on (default 29536; 0 picks a free one)\n"
    "      --channel NAME     the bus name clients open (default can0)\n"
    "  -l, --log FILE         append every frame, both ways, to FILE in the can-utils log\n"
    "                         format: (seconds.micros) CHANNEL ID#DATA, ID#R for remote frames\n"
    "  -h, --help             show this help and exit\n"
    "\n"
    "When it listens it prints \"listening on 127.0.0.1:PORT\" on standard error. It runs\n"
    "until interrupted (SIGINT or SIGTERM), then prints what it counted on standard error.\n"
    "\n"
    "Exit status: 0 on success, 1 if the board or the port fails, 2 on a usage error.\n";

std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop.store(true); }

int usage_error(const std::string& msg) {
    std::fprintf(stderr, "qlrt-can: %s\nTry 'qlrt-can --help'.\n", msg.c_str());
    return 2;
}

std::optional<uint32_t> parse_bitrate(const std::string& s) {
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(s.c_str(), &end);
    if (errno || end == s.c_str() || !std::isfinite(v)) return std::nullopt;
    double scale = 1;
    const std::string suffix = end;
    if (suffix == "k" || suffix == "K") scale = 1e3;
    else if (suffix == "M") scale = 1e6;
    else if (!suffix.empty()) return std::nullopt;
    const double bps = v * scale;
    if (bps < 1000 || bps > 1e6 || bps != std::floor(bps)) return std::nullopt;
    return uint32_t(bps);
}

double wall_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

struct Options {
    std::string device = "/dev/ttyACM0";
    std::optional<uint32_t> bitrate;
    long port = 29536;
    std::string channel = "can0";
    std::string log_path;
};

// Returns -1 when the arguments are good, else the exit status (0 after
// --help, 2 on a usage error, with its message on standard error).
int parse_args(int argc, char** argv, Options& o) {
    qlrt::ToolArgs args(argc, argv);
    auto value = [&](std::string& dst) { return args.value(dst); };
    for (std::string a; args.next(a);) {
        std::string v;
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "-d" || a == "--device") {
            if (!value(o.device)) return usage_error(a + " needs a serial device");
        } else if (a == "-b" || a == "--bitrate") {
            if (!value(v) || !(o.bitrate = parse_bitrate(v)))
                return usage_error("--bitrate needs a bit rate from 1000 to 1M, not '" + v + "'");
        } else if (a == "-p" || a == "--socketcand") {
            char* end = nullptr;
            if (!value(v)) return usage_error("--socketcand needs a TCP port");
            errno = 0;
            o.port = std::strtol(v.c_str(), &end, 10);
            if (errno || *end || o.port < 0 || o.port > 65535) return usage_error("--socketcand needs a TCP port, 0 to 65535");
        } else if (a == "--channel") {
            if (!value(o.channel) || o.channel.find_first_of(" <>\t\r\n") != std::string::npos)
                return usage_error("--channel needs a bus name without spaces or angle brackets");
        } else if (a == "-l" || a == "--log") {
            if (!value(o.log_path)) return usage_error("--log needs a file name");
        } else {
            return usage_error((a.size() > 1 && a[0] == '-' ? "unknown option '" : "unexpected argument '") + a + "'");
        }
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (const int r = parse_args(argc, argv, opt); r >= 0) return r;
    const std::string& device = opt.device;
    const std::optional<uint32_t>& bitrate = opt.bitrate;
    const long port = opt.port;
    const std::string& channel = opt.channel;
    const std::string& log_path = opt.log_path;

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<qlrt::SerialLink> link;
    std::unique_ptr<sim::SocketcandServer> server;
    FILE* log = nullptr;
    try {
        link = std::make_unique<qlrt::SerialLink>(device);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qlrt-can: %s\n", e.what());
        return 1;
    }
    if (!log_path.empty()) {
        log = std::fopen(log_path.c_str(), "a");
        if (!log) {
            std::fprintf(stderr, "qlrt-can: cannot write %s: %s\n", log_path.c_str(), std::strerror(errno));
            return 1;
        }
    }

    qlrt::LineSplitter splitter;
    uint64_t frames_in = 0, frames_out = 0, bad_crc = 0, malformed = 0, unsendable = 0;
    bool ack_seen = !bitrate;
    std::string ack_text;
    auto write_log = [&](const sim::CanFrame& f, double ts) {
        if (!log) return;
        const std::string l = qlrt::canutils_log_line(f, ts, channel);
        std::fwrite(l.data(), 1, l.size(), log);
        std::fflush(log);
    };
    auto on_line = [&](const std::string& line) {
        if (!ack_seen && line.rfind(ack_text, 0) == 0 && qlrt::line_crc(line) == qlrt::LineCrc::Ok) {
            ack_seen = true;
            return;
        }
        const qlrt::CanReport r = qlrt::parse_can_report(line);
        switch (r.kind) {
        case qlrt::CanReport::Kind::Frame: {
            const double ts = wall_seconds();
            ++frames_in;
            if (server) server->broadcast(r.frame, ts);
            write_log(r.frame, ts);
            break;
        }
        case qlrt::CanReport::Kind::BadCrc: ++bad_crc; break;
        case qlrt::CanReport::Kind::Malformed: ++malformed; break;
        case qlrt::CanReport::Kind::NotReport:
            // The board's own CAN diagnostics are worth seeing.
            if (line.rfind("CAN0", 0) == 0 || line.rfind("\nCAN0", 0) == 0 || line.rfind("CANBus", 0) == 0)
                std::fprintf(stderr, "qlrt-can: board: %s\n", line.c_str());
            break;
        }
    };
    auto read_board = [&](int timeout_ms) {
        std::string in;
        if (!link->read_some(in, timeout_ms)) return false;
        splitter.feed(in, on_line);
        splitter.warn_overlong("qlrt-can");
        return true;
    };

    if (bitrate) {
        char cmd[48];
        std::snprintf(cmd, sizeof cmd, "CANBus.Initial=%X.", unsigned(*bitrate));
        ack_text = std::string(cmd) + "OK.";
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        // The receive object takes its identifier format at start-up: in the
        // standard mode it passes frames of both formats, and the board keeps
        // those of the mode of its last send. A standard send without data sets
        // the mode and sends nothing.
        if (!link->send_command("CANBus.CANID=0.") || !link->send_command(cmd)) {
            std::fprintf(stderr, "qlrt-can: cannot write to %s\n", device.c_str());
            return 1;
        }
        while (!ack_seen && !g_stop.load() && std::chrono::steady_clock::now() < until)
            if (!read_board(50)) break;
        if (!ack_seen) {
            std::fprintf(stderr, "qlrt-can: the board on %s did not acknowledge the bit rate\n", device.c_str());
            return 1;
        }
    }
    try {
        server = std::make_unique<sim::SocketcandServer>(uint16_t(port), channel);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qlrt-can: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "qlrt-can: listening on 127.0.0.1:%u\n", unsigned(server->port()));

    int status = 0;
    auto on_send = [&](const sim::CanFrame& f) {
        const auto cmd = qlrt::can_send_command(f);
        if (!cmd) {
            ++unsendable;
            return;
        }
        if (!link->send_command(*cmd)) {
            status = 1;
            g_stop.store(true);
            return;
        }
        ++frames_out;
        write_log(f, wall_seconds());
    };
    while (!g_stop.load()) {
        const bool board_ready = server->poll(on_send, 200, link->fd());
        if (board_ready && !read_board(0)) {
            std::fprintf(stderr, "qlrt-can: lost the connection to %s\n", device.c_str());
            status = 1;
            break;
        }
    }
    splitter.flush(on_line);
    if (log) std::fclose(log);
    std::fprintf(stderr,
                 "qlrt-can: %llu frames from the board, %llu to it; %llu lines with a wrong CRC, "
                 "%llu malformed reports, %llu frames the board cannot send\n",
                 static_cast<unsigned long long>(frames_in), static_cast<unsigned long long>(frames_out),
                 static_cast<unsigned long long>(bad_crc), static_cast<unsigned long long>(malformed),
                 static_cast<unsigned long long>(unsendable));
    splitter.report_overlong("qlrt-can");
    return status;
}
