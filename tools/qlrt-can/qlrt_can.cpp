// qlrt-can: the board's CAN port for CAN programs. Report lines from the board
// become frames for every client (socketcand clients, an slcan program on a
// pseudo-terminal, a SocketCAN interface); frames from clients become CANBus
// send commands. The board acknowledges each send (debug messages on) and
// tells each completed transmission, so qlrt-can knows how many of its frames
// wait in the board's transmit ring and holds the clients off before it fills.
#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "qlrt/board_link.h"
#include "qlrt/can_lines.h"
#include "qlrt/options.h"
#include "qlrt/stop_signals.h"
#include "sim/pty.h"
#include "sim/socketcand.h"

namespace {

const char kUsage[] =
    "Usage: qlrt-can [OPTIONS]\n"
    "Serves the CAN port of a QL.R.T. board to CAN programs: as a socketcand server\n"
    "(raw mode) on 127.0.0.1, as an slcan (Lawicel ASCII) device on a pseudo-terminal,\n"
    "and bridged to a SocketCAN interface, any of them at once.\n"
    "\n"
    "Every CAN report line from the board with a correct CRC becomes a frame for every\n"
    "client; every frame a client sends becomes the board's CANBus send command\n"
    "(standard or extended identifier, data or remote frame). Lines with a wrong CRC\n"
    "are counted and never turned into frames. The board's command cannot send a data\n"
    "frame without data bytes, nor a remote frame of length 0; such frames are refused\n"
    "(slcan) or counted.\n"
    "\n"
    "The board receives data frames of one identifier format at a time, the format of\n"
    "its last send: 11-bit identifiers after its port is started here (--bitrate, slcan\n"
    "'O') and after a standard send, 29-bit after an extended one. A port started in\n"
    "the 29-bit format (the board restarts it after each bus error, in the format of\n"
    "its last send) passes 29-bit frames only. It reports no remote frames.\n"
    "\n"
    "Flow control: qlrt-can turns the board's debug messages on and counts its frames\n"
    "in the board's transmit ring (sent, acknowledged, transmitted); while 160 wait it\n"
    "reads nothing more from its clients, so their writes wait and no frame is dropped.\n"
    "A frame goes into the log as sent once the board has transmitted it. The board's\n"
    "bus errors, error states and restarts become SocketCAN error frames, in the log\n"
    "and on the SocketCAN interface, and slcan error and state lines ('e', 's').\n"
    "\n"
    "Options:\n"
    "  -d, --device PATH      serial device of the board (default /dev/ttyACM0; the virtual\n"
    "                         board's --usb path works the same)\n"
    "  -b, --bitrate BPS      start the board's CAN port at this bit rate first (500000,\n"
    "                         500k, 1M; 1 to 1M), in the 11-bit format; without it the\n"
    "                         port is left as it is, unless an slcan program sets one\n"
    "  -p, --socketcand PORT  socketcand server on this TCP port (0 picks a free one); the\n"
    "                         default, on 29536, when neither --slcan nor --socketcan is given\n"
    "      --channel NAME     the bus name socketcand clients open and the log names\n"
    "                         (default can0)\n"
    "      --slcan PATH       an slcan device on a pseudo-terminal, with a symlink at PATH,\n"
    "                         for slcand (slcand -o -s6 PATH) and python-can's 'slcan'\n"
    "                         interface: O/L/C, S0-S8 (the board's bit rate), t/T/r/R both\n"
    "                         ways, F (status flags), V, N, Z (time stamps), M/m (taken,\n"
    "                         not applied)\n"
    "      --socketcan IFACE  bridge to the SocketCAN interface IFACE (can0, vcan0) over a\n"
    "                         raw CAN socket; frames the socket could not keep are counted\n"
    "  -l, --log FILE         append every frame to FILE in the can-utils log format:\n"
    "                         (seconds.micros) CHANNEL ID#DATA R|T, ID#R for remote frames,\n"
    "                         error frames as 2000xxxx#... R (candump -l, python-can)\n"
    "  -h, --help             show this help and exit\n"
    "      --version          show the version and exit\n"
    "\n"
    "It prints \"listening on 127.0.0.1:PORT\" for the socketcand server and \"slcan on\n"
    "PATH\" for the pseudo-terminal on standard error once the board is set up. It runs\n"
    "until interrupted (SIGINT or SIGTERM), then prints its counts on standard error;\n"
    "SIGUSR1 prints them while it runs: frames from the board, frames onto the bus,\n"
    "frames waiting in the board, error reports, and frames lost.\n"
    "\n"
    "Exit status: 0 on success, 1 if the board, a port or the bit rate fails (the board\n"
    "answers \"Not Possible\"), 2 on a usage error.\n";

// The handler only sets this flag, since stdio must not be called from a signal handler; the main
// loop does the printing.
std::atomic<bool> g_report{false};
void on_usr1(int) { g_report.store(true); }

// Log time stamps are seconds since the epoch, hence the system clock. Deadlines use steady_clock
// instead, so setting the clock cannot shorten or stretch them.
double wall_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// An empty path or interface name means that service was not asked for. The port is optional
// because 0 is a real choice (pick a free one) and must differ from no port given.
struct Options {
    std::string device = "/dev/ttyACM0";
    std::optional<uint32_t> bitrate;
    std::optional<long> port;
    std::string channel = "can0";
    std::string log_path;
    std::string slcan_path;
    std::string socketcan_iface;
};

constexpr char kTool[] = "qlrt-can";

// Returns -1 when the arguments are good, else the exit status (0 after
// --help or --version, 2 on a usage error, with its message on standard error).
int parse_args(int argc, char** argv, Options& o) {
    const int r = qlrt::read_options(
        {kTool, kUsage}, argc, argv,
        {
            qlrt::text('d', "device", "a serial device", o.device),
            qlrt::value(
                'b', "bitrate", "a bit rate from 1 to 1M (500000, 500k, 1M)",
                [&](const std::string& v, std::string&) { return bool(o.bitrate = qlrt::parse_can_bit_rate(v)); }),
            qlrt::value('p', "socketcand", "a TCP port, 0 to 65535", qlrt::whole(0, 65535, o.port)),
            qlrt::value(0, "channel", "a bus name without spaces or angle brackets",
                        [&](const std::string& v, std::string&) {
                            // The socketcand protocol puts its messages in angle brackets with
                            // fields split by spaces, and the log line is split by spaces too, so
                            // a name holding either could not be read back.
                            if (v.empty() || v.find_first_of(" <>\t\r\n") != std::string::npos) return false;
                            o.channel = v;
                            return true;
                        }),
            qlrt::text('l', "log", "a file name", o.log_path),
            qlrt::text(0, "slcan", "a path for the pseudo-terminal's symlink", o.slcan_path),
            qlrt::value(0, "socketcan", "a network interface name (can0, vcan0)",
                        [&](const std::string& v, std::string&) {
                            // IFNAMSIZ counts the terminating zero: with 16, the longest name
                            // accepted has 15 characters.
                            if (v.empty() || v.size() >= IFNAMSIZ) return false;
                            o.socketcan_iface = v;
                            return true;
                        }),
        });
    if (r >= 0) return r;
    // This waits until the whole command line is read, because the default depends on two other
    // options that may come later. --log or --bitrate alone still bring up the server.
    if (!o.port && o.slcan_path.empty() && o.socketcan_iface.empty()) o.port = 29536;
    return -1;
}

// The way a frame came in, kept with it until it is transmitted so that to_clients can leave that
// way out.
enum class Origin { Socketcand, Slcan, Socketcan };

// Frames of ours in the board at most: its transmit ring holds one fewer than
// its size (179); the window stays 19 below that.
constexpr size_t kWindow = CAN0_RING_SIZE - 20u;
// Bytes kept for a client that reads slowly, beyond which frames for it are lost (counted).
constexpr size_t kMaxClientOutput = 1u << 20;

// The totals behind print_counts. client_lost gathers the `lost` counters of Slcan and SocketCan,
// which the main loop moves over and sets to zero; board_rx_lost is overwritten with the board's
// latest figure, not added to.
struct Counts {
    uint64_t from_board = 0, onto_bus = 0, errors = 0;
    uint64_t board_dropped = 0, restart_discarded = 0, unsendable = 0, client_lost = 0, socket_overflow = 0;
    uint64_t board_rx_lost = 0;  // the board's own count of received frames it lost
    uint64_t bad_crc = 0, malformed = 0;
};

void print_counts(const Counts& c, size_t waiting) {
    // uint64_t may be unsigned long, while %llu wants unsigned long long.
    auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    std::fprintf(stderr,
                 "qlrt-can: %llu frames from the board, %llu onto the bus, %llu waiting in the board; "
                 "%llu error reports; lost: %llu dropped by the board, %llu discarded by its restarts, "
                 "%llu received it lost, %llu not taken by clients, %llu the socket could not keep; "
                 "%llu frames the board cannot send; %llu lines with a wrong CRC, %llu malformed reports\n",
                 u(c.from_board), u(c.onto_bus), u(waiting), u(c.errors), u(c.board_dropped), u(c.restart_discarded),
                 u(c.board_rx_lost), u(c.client_lost), u(c.socket_overflow), u(c.unsendable), u(c.bad_crc),
                 u(c.malformed));
}

// The slcan device on a pseudo-terminal.
class Slcan {
public:
    explicit Slcan(const std::string& path) : pty_(path) {}
    sim::PtyBridge& pty() { return pty_; }

    // Set by 'O' or 'L' and cleared by 'C' or when the program goes away. While it is false,
    // frame() and error() write nothing, but commands are still answered.
    bool open = false;
    bool listen_only = false;
    bool timestamps = false;
    // Chosen by 'S' but only applied by the next 'O' or 'L'.
    std::optional<uint32_t> rate;
    bool waiting = false;  // an 'O' waits for the board's set-up
    uint8_t flags = 0;     // for 'F': 0x02 transmit full, 0x04 warning, 0x08 overrun, 0x20 passive, 0x80 bus error
    std::string in, out;

    // Takes a piece of output whole or not at all, so a slow reader misses complete lines and
    // never gets a cut one. `lost` therefore counts lines and answers, not bytes.
    void reply(std::string_view s) {
        if (out.size() + s.size() > kMaxClientOutput) {
            ++lost;
            return;
        }
        out.append(s);
    }
    void frame(const sim::CanFrame& f) {
        if (!open) return;
        std::string l = qlrt::slcan_frame_line(f);
        if (timestamps) {
            using namespace std::chrono;
            // The stamp wraps every minute: 61234 ms becomes 1234, written "04D2". The largest
            // value, 59999, is EA5F and still fits four digits.
            const auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() % 60000;
            char t[8];
            std::snprintf(t, sizeof t, "%04X", unsigned(ms));
            l += t;
        }
        // The carriage return ends the line, so the stamp has to be in place before it.
        l += '\r';
        reply(l);
    }
    // Linux slcan's error ("e", a count, a letter for each error) and state
    // ("s", the state letter, error counters the board does not tell) lines.
    void error(const qlrt::CanErrorFrame& e) {
        if (!open) return;
        std::string letters;
        if (e.id & CAN_ERR_ACK) letters += 'a';
        if (e.data[2] & CAN_ERR_PROT_BIT0) letters += 'b';
        if (e.data[2] & CAN_ERR_PROT_BIT1) letters += 'B';
        // data[3] holds a single place code and not a set of bits, so it is compared where data[2]
        // is masked.
        if (e.data[3] == CAN_ERR_PROT_LOC_CRC_SEQ) letters += 'c';
        if (e.data[2] & CAN_ERR_PROT_FORM) letters += 'f';
        if (e.data[2] & CAN_ERR_PROT_STUFF) letters += 's';
        if (!letters.empty()) {
            std::string l(1, 'e');
            // Five tests can add a letter each, so the count stays one digit. A frame with
            // CAN_ERR_ACK and none of the other marks gives "e1a".
            l += char('0' + letters.size());
            l += letters;
            l += '\r';
            reply(l);
        }
        // At most one of these three states is told, the gravest first.
        if (e.id & CAN_ERR_BUSOFF) reply("sb000000\r");
        else if (e.data[1] & (CAN_ERR_CRTL_TX_PASSIVE | CAN_ERR_CRTL_RX_PASSIVE)) reply("sp000000\r");
        else if (e.data[1] & (CAN_ERR_CRTL_TX_WARNING | CAN_ERR_CRTL_RX_WARNING)) reply("sw000000\r");
        // This is no part of the chain above: a frame can carry both bus-off and restarted, and
        // then the active state must be the last line the program reads.
        if (e.id & CAN_ERR_RESTARTED) reply("sa000000\r");
    }
    // Called on each round of the main loop. Output made while no program has the pseudo-terminal
    // open is thrown away, so the next program does not start with old lines.
    void flush() {
        if (!pty_.client_open()) {
            out.clear();
            return;
        }
        while (!out.empty()) {
            const ssize_t n = ::write(pty_.fd(), out.data(), out.size());
            if (n > 0) {
                // A short write removes only what went out, and the loop tries the rest.
                out.erase(0, size_t(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            return;  // full: the rest waits
        }
    }
    uint64_t lost = 0;

private:
    sim::PtyBridge pty_;
};

// The raw CAN socket on a SocketCAN interface.
class SocketCan {
public:
    explicit SocketCan(const std::string& iface) {
        fd_ = ::socket(PF_CAN, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, CAN_RAW);
        if (fd_ < 0) throw std::runtime_error(std::string("cannot open a CAN socket: ") + std::strerror(errno));
        ifreq ifr{};
        std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", iface.c_str());
        if (::ioctl(fd_, SIOCGIFINDEX, &ifr) < 0) {
            // errno is saved first, because close may change it. The descriptor is closed by hand
            // since a constructor that throws runs no destructor.
            const int e = errno;
            ::close(fd_);
            throw std::runtime_error("no CAN interface " + iface + ": " + std::strerror(e));
        }
        // SO_RXQ_OVFL makes the kernel attach its drop counter to received messages, where
        // receive() picks it up. The larger buffer holds frames that arrive while the board's
        // window is full and nothing is read. Failure of either is ignored, as the bridge works
        // without them.
        const int one = 1, big = 4 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one);
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        sockaddr_can addr{};
        addr.can_family = AF_CAN;
        addr.can_ifindex = ifr.ifr_ifindex;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
            const int e = errno;
            ::close(fd_);
            throw std::runtime_error("cannot bind to " + iface + ": " + std::strerror(e));
        }
    }
    ~SocketCan() { ::close(fd_); }
    // A copy would close the same descriptor a second time.
    SocketCan(const SocketCan&) = delete;
    SocketCan& operator=(const SocketCan&) = delete;
    int fd() const { return fd_; }

    // One frame from the interface, if there is one; overflow gets what the
    // kernel dropped for this socket since the last call.
    std::optional<sim::CanFrame> receive(uint64_t& overflow) {
        for (;;) {
            can_frame cf{};
            iovec iov{&cf, sizeof cf};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))];
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
            // An empty socket and a real error both end here, so the caller simply tries again on
            // its next round.
            if (n < 0) return std::nullopt;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
                    uint32_t total = 0;
                    std::memcpy(&total, CMSG_DATA(c), sizeof total);
                    // The kernel gives a running total, so only the growth is added. The unsigned
                    // 32-bit difference holds across a wrap: from 4294967295 to 2 it is 3.
                    overflow += uint32_t(total - dropped_);
                    dropped_ = total;
                }
            }
            // Other sizes and error frames are skipped by reading on, so an empty result never
            // stands for a skipped frame.
            if (n != sizeof cf || (cf.can_id & CAN_ERR_FLAG)) continue;
            sim::CanFrame f;
            f.extended = cf.can_id & CAN_EFF_FLAG;
            f.remote = cf.can_id & CAN_RTR_FLAG;
            // The mask strips the flag bits and leaves 29 or 11 identifier bits.
            f.id = cf.can_id & (f.extended ? CAN_EFF_MASK : CAN_SFF_MASK);
            f.dlc = cf.len > 8 ? 8 : cf.len;
            for (unsigned i = 0; i < f.size(); ++i) f.data[i] = cf.data[i];
            return f;
        }
    }
    void send(const sim::CanFrame& f) {
        can_frame cf{};
        cf.can_id = f.id | (f.extended ? CAN_EFF_FLAG : 0) | (f.remote ? CAN_RTR_FLAG : 0);
        cf.len = f.dlc > 8 ? 8 : f.dlc;
        for (unsigned i = 0; i < f.size(); ++i) cf.data[i] = f.data[i];
        queue(cf);
    }
    // The identifier goes out unchanged, since it already holds CAN_ERR_FLAG and the class bits.
    void send(const qlrt::CanErrorFrame& e) {
        can_frame cf{};
        cf.can_id = e.id;
        cf.len = CAN_ERR_DLC;
        for (unsigned i = 0; i < 8; ++i) cf.data[i] = e.data[i];
        queue(cf);
    }
    // Writes what waits; false when the interface had no room for all.
    bool flush() {
        while (!out_.empty()) {
            // A raw CAN socket takes exactly one frame for each write, so the queue cannot be
            // written in one block.
            const ssize_t n = ::write(fd_, &out_.front(), sizeof(can_frame));
            if (n == sizeof(can_frame)) {
                out_.pop_front();
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // The interface's queue is full for now: the frame stays at the front and the order is
            // kept for the next call.
            if (n < 0 && (errno == EAGAIN || errno == ENOBUFS)) return false;
            out_.pop_front();  // refused by the interface (down, say): counted
            ++lost;
        }
        return true;
    }
    bool pending() const { return !out_.empty(); }
    uint64_t lost = 0;

private:
    // At 65536 waiting frames of 16 bytes, 1 MiB, the newest frame is the one lost.
    void queue(const can_frame& cf) {
        if (out_.size() >= 65536) {
            ++lost;
            return;
        }
        out_.push_back(cf);
    }
    int fd_ = -1;
    // The kernel's total at the last message that carried one.
    uint32_t dropped_ = 0;
    std::deque<can_frame> out_;
};

// A frame on its way through the board: submit() puts it in `unacked`, its acknowledgement moves
// it to `queued`, and the transmission notice takes it out and gives it to the log and the other
// clients.
struct Outgoing {
    sim::CanFrame frame;
    Origin from;
    std::string ack;  // the board's acknowledgement text, without the CRC
};

}  // namespace

// Runs in one thread: open the serial link, set up the board, then create the client interfaces
// and loop. The lambdas share the local state below by reference. Lines from the board arrive
// through read_board and on_line, which move the set-up and the frame queues along; frames from
// clients go through submit, and room() decides whether clients are read at all.
int main(int argc, char** argv) {
    Options opt;
    if (const int r = parse_args(argc, argv, opt); r >= 0) return r;

    // Installed before the link is opened, so that a signal during the set-up already ends its
    // loop instead of killing the process.
    qlrt::catch_stop_signals({.hangup = true, .ignore_pipe = true});
    qlrt::catch_signals({SIGUSR1}, on_usr1);

    std::unique_ptr<qlrt::SerialLink> link;
    std::unique_ptr<sim::SocketcandServer> server;
    std::unique_ptr<Slcan> slcan;
    std::unique_ptr<SocketCan> socketcan;
    FILE* log = nullptr;
    try {
        link = std::make_unique<qlrt::SerialLink>(opt.device);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qlrt-can: %s\n", e.what());
        return 1;
    }
    if (!opt.log_path.empty()) {
        log = std::fopen(opt.log_path.c_str(), "a");
        if (!log) {
            std::fprintf(stderr, "qlrt-can: cannot write %s: %s\n", opt.log_path.c_str(), std::strerror(errno));
            return 1;
        }
    }

    Counts counts;
    std::deque<Outgoing> unacked;  // sent to the board, not yet acknowledged
    std::deque<Outgoing> queued;   // in its transmit ring or on the bus
    // Frames not yet acknowledged count as well: they are bound for the ring, and leaving them out
    // would let a burst overrun it before the first answer comes back.
    auto waiting = [&] { return unacked.size() + queued.size(); };

    auto write_log = [&](const std::string& l) {
        if (!log) return;
        std::fwrite(l.data(), 1, l.size(), log);
        // Flushed after every line, so a reader following the file sees each frame at once.
        std::fflush(log);
    };
    // A frame that reached the bus, to the clients that did not send it.
    auto to_clients = [&](const sim::CanFrame& f, double ts, std::optional<Origin> from) {
        // For a frame from the bus `from` is empty, which differs from every Origin, so all
        // interfaces get it.
        if (server && from != Origin::Socketcand) server->broadcast(f, ts);
        if (slcan && from != Origin::Slcan) slcan->frame(f);
        if (socketcan && from != Origin::Socketcan) socketcan->send(f);
    };

    // The board's set-up: bit rate (optional), then debug messages on, which
    // carry the acknowledgements and transmissions the flow control counts.
    enum class Setup { Idle, Rate, Debug };
    // While this is not Idle, room() is false and no client frames are taken. on_line moves it
    // forward as the answers come in.
    Setup setup = Setup::Idle;
    bool setup_ok = false, setup_failed = false;
    std::string rate_ack, refusal;
    std::optional<uint32_t> board_rate;  // set here last
    std::chrono::steady_clock::time_point setup_until{};
    std::function<void(bool)> setup_done;
    int debug_tries = 0;

    // Ends a set-up either way, whether by an answer, a failed send or the deadline.
    auto finish_setup = [&](bool ok) {
        // Forgetting the rate makes the next slcan 'O' try it again instead of taking it as
        // already set.
        if (!ok) board_rate.reset();
        setup = Setup::Idle;
        setup_ok = ok;
        setup_failed = !ok;
        if (setup_done) {
            // Moved out and cleared before the call, so a callback that starts another set-up does
            // not have its new callback wiped.
            auto done = std::move(setup_done);
            setup_done = nullptr;
            done(ok);
        }
    };
    // Sends the command and returns; the answer is handled in on_line, where DebugOn completes the
    // set-up and DebugOff asks again. This step gets its own three seconds.
    auto ask_debug = [&] {
        setup = Setup::Debug;
        setup_until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        if (!link->send_command("Debug.")) finish_setup(false);
    };
    auto start_setup = [&](std::optional<uint32_t> rate, std::function<void(bool)> done) {
        setup_done = std::move(done);
        debug_tries = 0;
        // A refusal left from an earlier attempt would make this one fail at its acknowledgement.
        refusal.clear();
        setup_until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        if (!rate) {
            ask_debug();
            return;
        }
        char cmd[48];
        // The rate goes out in hexadecimal: 500000 becomes "CANBus.Initial=7A120.", and the
        // acknowledgement awaited is "CANBus.Initial=7A120.OK.".
        std::snprintf(cmd, sizeof cmd, "CANBus.Initial=%X.", unsigned(*rate));
        rate_ack = std::string(cmd) + "OK.";
        // Noted before the board agrees; finish_setup(false) takes it back if it does not.
        board_rate = rate;
        setup = Setup::Rate;
        // A standard send without data sets the 11-bit format and sends nothing.
        if (!link->send_command("CANBus.CANID=0.") || !link->send_command(cmd)) finish_setup(false);
    };

    qlrt::LineSplitter splitter;
    qlrt::CanErrorFrames error_frames;
    bool drop_next = false;  // the board said its ring was full: the next acknowledged send is gone
    int status = 0;

    // The slcan flags add up from one error to the next until the program reads them with 'F'.
    auto on_error_frame = [&](const qlrt::CanErrorFrame& e) {
        ++counts.errors;
        write_log(qlrt::canutils_error_line(e, wall_seconds(), opt.channel));
        if (socketcan) socketcan->send(e);
        if (slcan) {
            slcan->error(e);
            if (e.id & CAN_ERR_BUSERROR) slcan->flags |= 0x80;
            if (e.data[1] & (CAN_ERR_CRTL_TX_PASSIVE | CAN_ERR_CRTL_RX_PASSIVE)) slcan->flags |= 0x20;
            if (e.data[1] & (CAN_ERR_CRTL_TX_WARNING | CAN_ERR_CRTL_RX_WARNING)) slcan->flags |= 0x04;
        }
    };
    // Handles one line from the board in a fixed order: error tracking, acknowledgements with a
    // correct CRC, the board's plain notices, and last the frame reports. A branch that has dealt
    // with the line returns; `break` lets it go on to the report check.
    auto on_line = [&](const std::string& line) {
        const qlrt::BoardCanLine b = qlrt::classify_board_can_line(line);
        // This stands before every return below, because a line of any other kind can be what
        // closes a pending error.
        if (auto e = error_frames.feed(b)) on_error_frame(*e);
        const qlrt::LineCrc crc = qlrt::line_crc(line);
        if (crc == qlrt::LineCrc::Ok) {
            const std::string_view text = qlrt::strip_crc(line);
            if (setup == Setup::Rate && text == rate_ack) {
                // The restart emptied the board's rings; debug messages are off.
                counts.restart_discarded += queued.size();
                queued.clear();
                // The board can refuse the rate and still acknowledge the command, so a refusal
                // seen earlier overrules the OK.
                if (!refusal.empty()) {
                    finish_setup(false);
                    return;
                }
                ask_debug();
                return;
            }
            if (text.size() > 3 && text.substr(text.size() - 3) == "OK.") {
                // Searched from the oldest, because equal frames have equal texts and the first
                // one sent is answered first. With A, B and C waiting, the answer for B moves A
                // and B to `queued` and leaves C.
                for (auto it = unacked.begin(); it != unacked.end(); ++it) {
                    if (it->ack != text) continue;
                    // Sends before it whose acknowledgement did not arrive are in the ring as well.
                    for (auto j = unacked.begin(); j != std::next(it); ++j) {
                        // One notice of a full ring stands for one lost frame, so the mark is
                        // cleared by the first frame it is applied to.
                        if (drop_next) {
                            drop_next = false;
                            ++counts.board_dropped;
                        } else {
                            queued.push_back(std::move(*j));
                        }
                    }
                    unacked.erase(unacked.begin(), std::next(it));
                    break;
                }
                // Acknowledgements that match no waiting frame, such as the one for the set-up's
                // standard send, end here as well.
                return;
            }
        }
        using K = qlrt::BoardCanLine::Kind;
        switch (b.kind) {
            case K::Transmitted: {
                // The notice does not say which frame went out, so the oldest is taken. With
                // `queued` empty the oldest unacknowledged one is used, whose answer was lost or
                // has not come yet.
                std::deque<Outgoing>& from = queued.empty() ? unacked : queued;
                // None of our frames is waiting, so the transmission is not counted or logged.
                if (from.empty()) break;
                const Outgoing o = std::move(from.front());
                from.pop_front();
                // Read once, so that the log and the clients show the same time.
                const double ts = wall_seconds();
                ++counts.onto_bus;
                write_log(qlrt::canutils_log_line(o.frame, ts, opt.channel, qlrt::Direction::Tx));
                to_clients(o.frame, ts, o.from);
                return;
            }
            case K::Restart:
                // Only frames already acknowledged are written off; those in `unacked` still wait
                // for their answer.
                counts.restart_discarded += queued.size();
                queued.clear();
                break;
            case K::TxFull:
                drop_next = true;
                if (slcan) slcan->flags |= 0x02;
                break;
            // Kept for the rate acknowledgement and for the message to the user; the line also
            // goes on to be printed below.
            case K::RateRefused: refusal = line; break;
            case K::DebugOn:
                debug_tries = 0;
                if (setup == Setup::Debug) finish_setup(true);
                return;
            case K::DebugOff:
                // Off again (by another program, say): the flow control needs it on.
                if (++debug_tries > 3) {
                    // Three DebugOff answers in a row are each met with another try; the fourth
                    // makes a running set-up fail.
                    if (setup == Setup::Debug) finish_setup(false);
                    return;
                }
                if (!link->send_command("Debug.")) finish_setup(false);
                return;
            default: break;
        }
        if (line.rfind("CAN0 Rx Frames Lost = ", 0) == 0) {
            // The 22 characters skipped are the prefix just matched. The value replaces the old
            // one because the board reports a total.
            counts.board_rx_lost = std::strtoull(line.c_str() + 22, nullptr, 10);
            if (slcan) slcan->flags |= 0x08;
        }
        const qlrt::CanReport r = qlrt::parse_can_report(line);
        switch (r.kind) {
            case qlrt::CanReport::Kind::Frame: {
                const double ts = wall_seconds();
                ++counts.from_board;
                write_log(qlrt::canutils_log_line(r.frame, ts, opt.channel, qlrt::Direction::Rx));
                to_clients(r.frame, ts, std::nullopt);
                break;
            }
            case qlrt::CanReport::Kind::BadCrc: ++counts.bad_crc; break;
            case qlrt::CanReport::Kind::Malformed: ++counts.malformed; break;
            case qlrt::CanReport::Kind::NotReport:
                // The board's own CAN diagnostics are worth seeing.
                if (b.kind != K::Transmitted && (line.rfind("CAN0", 0) == 0 || line.rfind("CANBus", 0) == 0))
                    std::fprintf(stderr, "qlrt-can: board: %s\n", line.c_str());
                break;
        }
    };
    // False means that the link failed, and both callers stop on it. The splitter holds an
    // unfinished line between calls, so on_line sees whole lines however the bytes arrive.
    auto read_board = [&](int timeout_ms) {
        std::string in;
        if (!link->read_some(in, timeout_ms)) return false;
        splitter.feed(in, on_line);
        splitter.warn_overlong("qlrt-can");
        return true;
    };

    // The start: the board set up before any client is served.
    start_setup(opt.bitrate, nullptr);
    // on_line ends this loop by bringing `setup` back to Idle. The short read timeout lets the
    // stop flag and the deadline be looked at about every 50 ms, and the deadline is read afresh
    // each time because ask_debug moves it.
    while (setup != Setup::Idle && !qlrt::stop_requested()) {
        if (std::chrono::steady_clock::now() > setup_until) break;
        if (!read_board(50)) break;
    }
    if (!setup_ok) {
        if (!refusal.empty())
            std::fprintf(stderr, "qlrt-can: the board on %s refused the bit rate: %s\n", opt.device.c_str(),
                         refusal.c_str());
        else if (setup == Setup::Rate)
            std::fprintf(stderr, "qlrt-can: the board on %s did not acknowledge the bit rate\n", opt.device.c_str());
        else std::fprintf(stderr, "qlrt-can: the board on %s did not turn its debug messages on\n", opt.device.c_str());
        return 1;
    }
    // The interfaces are created only after the set-up, so no client can connect before the board
    // is ready. A port in use or an unknown interface ends the program here.
    try {
        if (opt.port) server = std::make_unique<sim::SocketcandServer>(uint16_t(*opt.port), opt.channel);
        if (!opt.slcan_path.empty()) slcan = std::make_unique<Slcan>(opt.slcan_path);
        if (!opt.socketcan_iface.empty()) socketcan = std::make_unique<SocketCan>(opt.socketcan_iface);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qlrt-can: %s\n", e.what());
        return 1;
    }
    if (server) std::fprintf(stderr, "qlrt-can: listening on 127.0.0.1:%u\n", unsigned(server->port()));
    if (slcan) std::fprintf(stderr, "qlrt-can: slcan on %s\n", opt.slcan_path.c_str());
    if (socketcan) std::fprintf(stderr, "qlrt-can: bridged to %s\n", opt.socketcan_iface.c_str());

    // Asked before each single frame and not once for a batch: submit() raises waiting() at once,
    // so a burst stops at the window's edge.
    auto room = [&] { return setup == Setup::Idle && waiting() < kWindow; };
    if (server) server->set_ready(room);
    // A client's frame to the board; false when the board's command cannot carry it.
    auto submit = [&](const sim::CanFrame& f, Origin from) {
        const auto cmd = qlrt::can_send_command(f);
        if (!cmd) {
            ++counts.unsendable;
            return false;
        }
        // Losing the link ends the program through the normal way out, so the counts are still
        // printed, with exit status 1.
        if (!link->send_command(*cmd)) {
            status = 1;
            qlrt::request_stop();
            return false;
        }
        // The board answers with the command repeated and "OK." after it; on_line compares this
        // text exactly.
        unacked.push_back({f, from, *cmd + "OK."});
        return true;
    };

    // One slcan command line (without its CR).
    auto slcan_command = [&](const std::string& l) {
        Slcan& s = *slcan;
        const char c = l.empty() ? '\0' : l[0];
        auto ok = [&] { s.reply("\r"); };
        auto bell = [&] { s.reply("\a"); };
        switch (c) {
            // An empty line is ignored without an answer, since CR LF yields one after every
            // command.
            case 0: return;
            case 't':
            case 'T':
            case 'r':
            case 'R': {
                const auto f = qlrt::parse_slcan_frame(l);
                // submit() stands last, so nothing is sent unless the channel is open for sending
                // and the line parsed. The answer says that the command went to the board, not
                // that the frame reached the bus.
                if (!s.open || s.listen_only || !f || !submit(*f, Origin::Slcan)) return bell();
                return s.reply(f->extended ? "Z\r" : "z\r");
            }
            case 'S':
                // The rate can change only while the channel is closed.
                if (s.open || l.size() != 2 || !qlrt::slcan_bit_rate(l[1])) return bell();
                s.rate = qlrt::slcan_bit_rate(l[1]);
                return ok();
            case 'O':
            case 'L':
                // Opening a channel that is already open changes nothing, not even the listen-only
                // mode.
                if (s.open) return ok();
                s.listen_only = c == 'L';
                // The board's port is restarted only for a different rate, since a restart
                // discards the frames in its rings. Without an 'S' before it, 'O' opens at
                // whatever rate the port has.
                if (s.rate && s.rate != board_rate) {
                    s.waiting = true;
                    // The answer is put off until the board has replied; `waiting` keeps
                    // slcan_input from running later commands meanwhile. The callback goes through
                    // `slcan` because `s` belongs to a call that is over by then.
                    start_setup(s.rate, [&](bool good) {
                        slcan->waiting = false;
                        slcan->open = good;
                        slcan->reply(good ? "\r" : "\a");
                        if (!good)
                            std::fprintf(stderr, "qlrt-can: slcan: the board did not take %u bit/s%s%s\n",
                                         unsigned(*slcan->rate), refusal.empty() ? "" : ": ", refusal.c_str());
                    });
                    return;
                }
                s.open = true;
                return ok();
            // Closes the channel for this program only; the board's port runs on for the other
            // clients, and the chosen rate is kept.
            case 'C': s.open = false; return ok();
            case 'F': {
                char b[8];
                std::snprintf(b, sizeof b, "F%02X\r", s.flags);
                // Reading the flags clears them, so each answer covers the time since the last
                // 'F'.
                s.flags = 0;
                return s.reply(b);
            }
            case 'V': return s.reply("V1013\r");
            case 'v': return s.reply("v0100\r");
            case 'N': return s.reply("NQLRT\r");
            case 'Z':
                if (l.size() != 2 || (l[1] != '0' && l[1] != '1')) return bell();
                s.timestamps = l[1] == '1';
                return ok();
            case 'M':
            case 'm':
                // Nine characters are the letter and eight digits of a filter value.
                if (l.size() != 9) return bell();
                return ok();
            case 'X':
            case 'W':
            case 'Q': return ok();
            default: return bell();
        }
    };
    auto slcan_input = [&] {
        Slcan& s = *slcan;
        // Tested again for each command, because an 'O' can start a set-up and a frame can fill
        // the window. Commands left over stay in `in` for a later round.
        while (!s.waiting && room()) {
            const size_t end = s.in.find_first_of("\r\n");
            if (end == std::string::npos) {
                if (s.in.size() > 64) s.in.clear();  // no command is this long: not slcan
                return;
            }
            const std::string l = s.in.substr(0, end);
            s.in.erase(0, end + 1);
            slcan_command(l);
        }
    };

    bool slcan_client = false;
    while (!qlrt::stop_requested()) {
        // exchange reads and clears in one step, so a signal that arrives during the printing
        // brings another report.
        if (g_report.exchange(false)) print_counts(counts, waiting());
        // A set-up begun by an slcan 'O' has no waiting loop of its own, so its deadline is kept
        // here; the failure then answers the program with a bell.
        if (setup != Setup::Idle && std::chrono::steady_clock::now() > setup_until) finish_setup(false);
        if (slcan) {
            const bool now_open = slcan->pty().client_open();
            if (slcan_client && !now_open) {
                slcan->open = false;  // a new program starts with the channel closed
                slcan->in.clear();
            }
            slcan_client = now_open;
            // Runs before the wait: commands already in `in` make no descriptor readable, so poll
            // would not wake for them.
            slcan_input();
            slcan->flush();
        }
        if (socketcan) {
            counts.client_lost += socketcan->lost;
            socketcan->lost = 0;
            socketcan->flush();
            // Once the window is full, frames stay in the kernel's buffer until transmissions make
            // room.
            while (room()) {
                const auto f = socketcan->receive(counts.socket_overflow);
                if (!f) break;
                submit(*f, Origin::Socketcan);
            }
        }
        if (slcan) {
            counts.client_lost += slcan->lost;
            slcan->lost = 0;
        }

        // Built anew each round, because the events wanted depend on room() and on what is
        // waiting. The board's link is always first, which the check of fds[0] relies on.
        std::vector<pollfd> fds;
        fds.push_back({link->fd(), POLLIN, 0});
        int slcan_at = -1;
        if (slcan && slcan_client) {
            short ev = 0;
            // Without room no input is asked for. The bytes stay in the pseudo-terminal, which
            // holds the program back, and poll does not keep returning at once for data nobody
            // reads.
            if (!slcan->waiting && room()) ev |= POLLIN;
            if (!slcan->out.empty()) ev |= POLLOUT;
            slcan_at = int(fds.size());
            fds.push_back({slcan->pty().fd(), ev, 0});
        }
        if (socketcan && room()) {
            fds.push_back({socketcan->fd(), POLLIN, 0});
        }
        // The pseudo-terminal tells no opening by a program: looked at now and then.
        int timeout = 200;
        if (slcan && !slcan_client) timeout = 50;
        // A full interface queue shows as ENOBUFS, which poll does not announce the end of, so
        // flush() is tried again after 5 ms.
        if (socketcan && socketcan->pending()) timeout = 5;
        if (server) {
            // The server waits on these descriptors along with its own, and the checks below read
            // the results from `fds`.
            server->poll([&](const sim::CanFrame& f) { submit(f, Origin::Socketcand); }, timeout, fds);
        } else if (::poll(fds.data(), fds.size(), timeout) < 0) {
            // After a failed poll, as when a signal interrupts it, the results mean nothing;
            // cleared, they make the checks below pass.
            for (auto& p : fds) p.revents = 0;
        }
        // A hang-up or error is read as well, so that the read reports the lost link.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            if (!read_board(0)) {
                std::fprintf(stderr, "qlrt-can: lost the connection to %s\n", opt.device.c_str());
                status = 1;
                break;
            }
        }
        if (slcan_at >= 0 && (fds[size_t(slcan_at)].revents & POLLIN)) {
            char buf[4096];
            const ssize_t n = ::read(slcan->pty().fd(), buf, sizeof buf);
            // Only collected here; slcan_input runs the commands at the start of the next round.
            if (n > 0) slcan->in.append(buf, size_t(n));
        }
    }
    // A last line without its end still counts. This has to come before the log is closed, since
    // on_line may write to it, and before the counts are printed.
    splitter.flush(on_line);
    if (log) std::fclose(log);
    print_counts(counts, waiting());
    splitter.report_overlong("qlrt-can");
    return status;
}
