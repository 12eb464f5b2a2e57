/*
 * Serves gdb's remote serial protocol over one TCP connection and turns its packets into calls on
 * an InstructionCore. The owner calls poll() to accept a client and take in bytes; these collect
 * in a buffer, parse() cuts them into checked packets, and handle() answers them. A continue
 * packet gets no answer at once: it sets the running flag, the owner is expected to run the core
 * while running() is true, and after_run() then sends the stop reply. A single step is carried out
 * and answered inside poll(). Losing the client removes its breakpoints and watchpoints and sets
 * the core running again.
 */
#include "sim/gdb_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "sim/instruction_core.h"
#include "sim/tcp_listen.h"

namespace sim {

namespace {

// The M-profile registers as gdb numbers them for ARM: r0-r15 are 0-15, xpsr
// 25; the system registers follow.
const char kTargetXml[] =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
    "<target version=\"1.0\">\n"
    "<architecture>arm</architecture>\n"
    "<feature name=\"org.gnu.gdb.arm.m-profile\">\n"
    "<reg name=\"r0\" bitsize=\"32\" regnum=\"0\"/>\n"
    "<reg name=\"r1\" bitsize=\"32\"/>\n<reg name=\"r2\" bitsize=\"32\"/>\n<reg name=\"r3\" bitsize=\"32\"/>\n"
    "<reg name=\"r4\" bitsize=\"32\"/>\n<reg name=\"r5\" bitsize=\"32\"/>\n<reg name=\"r6\" bitsize=\"32\"/>\n"
    "<reg name=\"r7\" bitsize=\"32\"/>\n<reg name=\"r8\" bitsize=\"32\"/>\n<reg name=\"r9\" bitsize=\"32\"/>\n"
    "<reg name=\"r10\" bitsize=\"32\"/>\n<reg name=\"r11\" bitsize=\"32\"/>\n<reg name=\"r12\" bitsize=\"32\"/>\n"
    "<reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\"/>\n"
    "<reg name=\"lr\" bitsize=\"32\"/>\n"
    "<reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\"/>\n"
    "<reg name=\"xpsr\" bitsize=\"32\" regnum=\"25\"/>\n"
    "</feature>\n"
    "<feature name=\"org.gnu.gdb.arm.m-system\">\n"
    "<reg name=\"msp\" bitsize=\"32\" regnum=\"26\" type=\"data_ptr\" group=\"system\"/>\n"
    "<reg name=\"psp\" bitsize=\"32\" regnum=\"27\" type=\"data_ptr\" group=\"system\"/>\n"
    "</feature>\n"
    "<feature name=\"org.qlrt.arm.m-special\">\n"
    "<reg name=\"primask\" bitsize=\"32\" regnum=\"28\" group=\"system\"/>\n"
    "<reg name=\"control\" bitsize=\"32\" regnum=\"29\" group=\"system\"/>\n"
    "</feature>\n"
    "</target>\n";

// gdb's register number to the core's, or -1.
int core_reg(unsigned gdb) {
    // r0 to r15 have the same number on both sides. The other numbers must agree with the regnum
    // values in kTargetXml, because gdb asks for registers by those.
    if (gdb <= 15) return int(gdb);
    switch (gdb) {
        case 25: return InstructionCore::XPSR;
        case 26: return InstructionCore::MSP;
        case 27: return InstructionCore::PSP;
        case 28: return InstructionCore::PRIMASK;
        case 29: return InstructionCore::CONTROL;
        // The 'p' and 'P' packets turn -1 into E45.
        default: return -1;
    }
}
// The registers of the 'g' packet, in its order.
constexpr unsigned kGRegs[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 25, 26, 27, 28, 29};

const char kHex[] = "0123456789abcdef";

// Writes the lowest byte first, as gdb expects register values from a little-endian target:
// 0x12345678 becomes "78563412".
std::string hex_le32(uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        const uint8_t b = uint8_t(v >> (8 * i));
        s += kHex[b >> 4];
        s += kHex[b & 15];
    }
    return s;
}

// Takes both letter cases and gives -1 for any other character, which the parsers use as their end
// or error mark.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A hex number (at most 8 digits) from s at i, up to a character not a digit.
bool parse_hex(const std::string& s, size_t& i, uint32_t& out) {
    // On success i rests on the first character after the number, so a caller can check the
    // separator next: "20000000,4" from 0 gives 0x20000000 and leaves i at 8, on the comma.
    uint32_t v = 0;
    size_t digits = 0;
    while (i < s.size() && hex_digit(s[i]) >= 0) {
        // A ninth digit would push the top digit out of the 32-bit value, so the number is refused
        // and out stays untouched.
        if (++digits > 8) return false;
        v = v * 16 + uint32_t(hex_digit(s[i++]));
    }
    out = v;
    // No digit at all counts as a failure, so an empty field is not taken for zero.
    return digits > 0;
}

// The reverse of hex_le32: needs eight digits at i, and "78563412" gives 0x12345678. On failure
// out keeps its old value.
bool parse_le32(const std::string& s, size_t i, uint32_t& out) {
    if (i + 8 > s.size()) return false;
    uint32_t v = 0;
    for (int b = 0; b < 4; ++b) {
        const int hi = hex_digit(s[i + 2 * b]), lo = hex_digit(s[i + 2 * b + 1]);
        if (hi < 0 || lo < 0) return false;
        v |= uint32_t(hi * 16 + lo) << (8 * b);
    }
    out = v;
    return true;
}

// Longest memory read or write served in one packet.
constexpr uint32_t kMaxMemory = 0x800;
// Longest packet taken: anything longer is noise.
constexpr uint32_t kMaxPacket = 64 * 1024;

}  // namespace

// Frames a body as $body#xx, where xx is the sum of the body's bytes modulo 256. For "OK" that is
// 0x4f + 0x4b = 0x9a, so "$OK#9a" goes out. Nothing is escaped here, so a body must not contain
// '$', '#' or '}' as plain data.
std::string gdb_packet(const std::string& body) {
    uint8_t sum = 0;
    for (char c : body) sum = uint8_t(sum + uint8_t(c));
    std::string p = "$" + body + "#";
    p += kHex[sum >> 4];
    p += kHex[sum & 15];
    return p;
}

// Holds the connection and the debugger's view of the core. It owns both sockets but only refers
// to the core, which must outlive it. A descriptor of -1 means there is no socket.
struct GdbStub::Impl {
    InstructionCore& core;
    int listen_fd = -1;
    int fd = -1;
    uint16_t port = 0;
    bool running = false;  // halted until a client lets the core run
    // Set by QStartNoAckMode for the current client; packets then get no '+' or '-' and their
    // checksum is not compared. drop_client clears it, as a new client starts with
    // acknowledgements on.
    bool no_ack = false;
    // Raised by 'k' and vKill, and not lowered again when the client goes.
    bool kill = false;
    bool interrupt_pending = false;  // a Ctrl-C that came while the core stood still
    // Bytes received but not yet used up; it may end in the middle of a packet, which the next
    // poll completes.
    std::string in;
    // Addresses with bit 0 cleared. This set and watches mirror what gdb has placed in the core,
    // so that drop_client can take it all out again.
    std::set<uint32_t> breakpoints;
    struct Watch {
        uint32_t addr, len;
        InstructionCore::Watch kind;
        // The kind is part of the key, so a read and a write watchpoint on the same range are two
        // entries and can be removed separately.
        bool operator<(const Watch& o) const { return std::tie(addr, len, kind) < std::tie(o.addr, o.len, o.kind); }
    };
    std::set<Watch> watches;
    std::function<void()> system_reset;

    explicit Impl(InstructionCore& c) : core(c) {}
    // A copy would close the same descriptors a second time.
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        if (fd >= 0) ::close(fd);
        if (listen_fd >= 0) ::close(listen_fd);
    }

    void send_raw(const std::string& s) {
        size_t off = 0;
        while (fd >= 0 && off < s.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
            // SIGPIPE could end the whole process.
            const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n > 0) {
                off += size_t(n);
            } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                // The client socket is non-blocking, so a full send buffer shows up as EAGAIN.
                // Wait up to 100 ms for room, then try again with the bytes that are left.
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 100);
            } else {
                // This sets fd to -1, which also ends the loop. Any reply can therefore end in a
                // dropped client, with running set to true behind the caller's back.
                drop_client();
            }
        }
    }
    void reply(const std::string& body) { send_raw(gdb_packet(body)); }

    // Puts the per-client state back to its start, so that neither half a packet nor the no-ack
    // mode passes to the next client. The kill flag is left as it is.
    void drop_client() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        in.clear();
        no_ack = false;
        // A debugger that goes away leaves the board running, without its breakpoints.
        for (uint32_t a : breakpoints) core.remove_breakpoint(a);
        breakpoints.clear();
        for (const Watch& w : watches) core.remove_watchpoint(w.addr, w.len, w.kind);
        watches.clear();
        interrupt_pending = false;
        running = true;
    }

    std::string stop_reply() {
        // The two hex digits are signal numbers in gdb's numbering: 0b is a segmentation fault, 02
        // an interrupt and 05 a trap. Breakpoints and single steps take the default, S05.
        switch (core.stop_reason()) {
            case InstructionCore::StopReason::Stopped: return "S0b";  // the board stopped on a fault
            case InstructionCore::StopReason::HaltRequest: return "S02";
            case InstructionCore::StopReason::Watchpoint: {
                // The kind gdb set: a write that hit an access watchpoint is an awatch.
                const InstructionCore::WatchHit& h = core.watch_hit();
                const char* kind = "awatch";
                for (const Watch& w : watches) {
                    // The hit is taken as four bytes wide from h.addr. With one byte watched at
                    // 0x1002, a hit at 0x1000 overlaps, as 0x1004 is past 0x1002 and 0x1000 lies
                    // before 0x1003.
                    if (h.addr + 4 <= w.addr || h.addr >= w.addr + w.len) continue;
                    if (w.kind == InstructionCore::Watch::Write && h.kind == InstructionCore::Watch::Write)
                        kind = "watch";
                    if (w.kind == InstructionCore::Watch::Read && h.kind == InstructionCore::Watch::Read)
                        kind = "rwatch";
                }
                char buf[48];
                // A write hit at 0x20000000 on a write watchpoint gives "T05watch:20000000;", from
                // which gdb knows which watchpoint fired.
                std::snprintf(buf, sizeof buf, "T05%s:%x;", kind, h.addr);
                return buf;
            }
            default: return "S05";
        }
    }

    std::string read_registers() {
        std::string s;
        // The result of core_reg needs no check for -1, since kGRegs lists just numbers that
        // core_reg knows.
        for (unsigned r : kGRegs) s += hex_le32(core.reg(unsigned(core_reg(r))));
        return s;
    }

    std::string memory_read(const std::string& args) {
        size_t i = 0;
        uint32_t addr = 0, len = 0;
        if (!parse_hex(args, i, addr) || i >= args.size() || args[i++] != ',' || !parse_hex(args, i, len) ||
            i != args.size())
            return "E01";
        // A longer request is cut, not refused: gdb accepts fewer bytes than it asked for and
        // requests the rest itself.
        if (len > kMaxMemory) len = kMaxMemory;
        std::vector<uint8_t> buf(len);
        // Byte by byte past what cannot be read: gdb gets what there is.
        if (len && !core.read_memory(addr, buf.data(), len)) {
            // The block read failed, so count the readable bytes from the start. If 16 bytes are
            // asked for and the sixth cannot be read, the first five go back; E14 is sent when not
            // even the first can be read.
            uint32_t got = 0;
            while (got < len && core.read_memory(addr + got, &buf[got], 1)) ++got;
            if (got == 0) return "E14";
            len = got;
        }
        std::string s;
        for (uint32_t k = 0; k < len; ++k) {
            s += kHex[buf[k] >> 4];
            s += kHex[buf[k] & 15];
        }
        return s;
    }

    // The arguments are addr,len:digits. For "20000000,2:beef" the data starts at index 11 and 15
    // - 11 = 4 digits match the two bytes announced; any other count is E01.
    std::string memory_write(const std::string& args) {
        size_t i = 0;
        uint32_t addr = 0, len = 0;
        if (!parse_hex(args, i, addr) || i >= args.size() || args[i++] != ',' || !parse_hex(args, i, len) ||
            i >= args.size() || args[i++] != ':' || len > kMaxMemory || args.size() - i != 2 * size_t(len))
            return "E01";
        std::vector<uint8_t> buf(len);
        for (uint32_t k = 0; k < len; ++k) {
            const int hi = hex_digit(args[i + 2 * k]), lo = hex_digit(args[i + 2 * k + 1]);
            // All digits are decoded before the core is touched, so a malformed packet writes
            // nothing.
            if (hi < 0 || lo < 0) return "E01";
            buf[k] = uint8_t(hi * 16 + lo);
        }
        return len == 0 || core.write_memory(addr, buf.data(), len) ? "OK" : "E14";
    }

    // X addr,len:binary (gdb's load): '}' escapes the next byte (xor 0x20).
    std::string binary_write(const std::string& args) {
        size_t i = 0;
        uint32_t addr = 0, len = 0;
        // The limit on len also bounds the reserve below, which would otherwise take its size
        // straight from the packet.
        if (!parse_hex(args, i, addr) || i >= args.size() || args[i++] != ',' || !parse_hex(args, i, len) ||
            i >= args.size() || args[i++] != ':' || len > kMaxPacket)
            return "E01";
        std::vector<uint8_t> buf;
        buf.reserve(len);
        while (i < args.size()) {
            uint8_t b = uint8_t(args[i++]);
            if (b == '}') {
                if (i >= args.size()) return "E01";
                // Bytes with a meaning in the framing arrive this way: '}' followed by 0x03 stands
                // for 0x23, the '#' that would otherwise end the packet.
                b = uint8_t(args[i++]) ^ 0x20;
            }
            buf.push_back(b);
        }
        // len counts the bytes after unescaping, so the comparison has to wait until the whole
        // body is decoded.
        if (buf.size() != len) return "E01";
        // gdb sends an X packet of length zero to find out whether the command is supported; OK
        // answers that without a memory access.
        return len == 0 || core.write_memory(addr, buf.data(), len) ? "OK" : "E14";
    }

    std::string breakpoint(const std::string& p) {
        // Z0/Z1 (software/hardware) addr,kind; Z2/Z3/Z4 (write/read/access watchpoint) addr,length
        if (p.size() < 4 || p[1] < '0' || p[1] > '4' || p[2] != ',') return "";
        // The letter, the type digit and the comma take the first three characters. A type outside
        // 0 to 4 got an empty reply above, which tells gdb that it is not supported.
        size_t i = 3;
        uint32_t addr = 0;
        if (!parse_hex(p, i, addr)) return "E01";
        if (p[1] >= '2') {
            uint32_t len = 0;
            if (i >= p.size() || p[i++] != ',' || !parse_hex(p, i, len) || len == 0) return "E01";
            const InstructionCore::Watch kind = p[1] == '2'   ? InstructionCore::Watch::Write
                                                : p[1] == '3' ? InstructionCore::Watch::Read
                                                              : InstructionCore::Watch::Access;
            // Removing a watchpoint that is not in the set still answers OK, so gdb may repeat the
            // request.
            if (p[0] == 'z') {
                core.remove_watchpoint(addr, len, kind);
                watches.erase({addr, len, kind});
                return "OK";
            }
            // Recorded only after the core has accepted it, so watches lists nothing that the core
            // refused.
            if (!core.add_watchpoint(addr, len, kind)) return "E01";
            watches.insert({addr, len, kind});
            return "OK";
        }
        // Bit 0 of a code address is the Thumb mark and not part of the location: 0x101 and 0x100
        // mean the same instruction. Clearing it for both 'Z' and 'z' makes a removal find what
        // was inserted.
        addr &= ~1u;
        if (p[0] == 'Z') {
            core.add_breakpoint(addr);
            breakpoints.insert(addr);
        } else {
            core.remove_breakpoint(addr);
            breakpoints.erase(addr);
        }
        return "OK";
    }

    std::string query(const std::string& p) {
        if (p.rfind("qSupported", 0) == 0)
            return "PacketSize=" + std::to_string(2 * kMaxMemory + 64) +
                   ";qXfer:features:read+;QStartNoAckMode+;vContSupported+;swbreak-;hwbreak-";
        if (p.rfind("qRcmd,", 0) == 0) return monitor(p.substr(6));
        if (p == "QStartNoAckMode") {
            reply("OK");
            no_ack = true;
            // A marker for handle(), which would otherwise send a second reply to the same packet.
            return std::string("\x01", 1);  // already answered
        }
        if (p == "qAttached") return "1";
        if (p == "qC") return "QC1";
        // The core is shown as a single thread with the id 1: this packet lists it, and the "l"
        // for qsThreadInfo ends the list.
        if (p == "qfThreadInfo") return "m1";
        if (p == "qsThreadInfo") return "l";
        if (p.rfind("qSymbol", 0) == 0) return "OK";
        if (p.rfind("qXfer:features:read:target.xml:", 0) == 0) {
            // Skips the 31 characters of the prefix; what remains is offset,length in hex.
            const std::string args = p.substr(31);
            size_t i = 0;
            uint32_t off = 0, len = 0;
            if (!parse_hex(args, i, off) || i >= args.size() || args[i++] != ',' || !parse_hex(args, i, len))
                return "E01";
            const std::string xml = kTargetXml;
            if (off >= xml.size()) return "l";
            const std::string part = xml.substr(off, len);
            // 'm' announces more text and 'l' the last part. For a text of 100 bytes, "0,40" would
            // give 'm' with 64 bytes, and "40,40" then 'l' with the remaining 36.
            return (off + part.size() >= xml.size() ? "l" : "m") + part;
        }
        return "";
    }

    // gdb's "monitor" commands, hex-encoded; output goes back as O packets.
    std::string monitor(const std::string& hex) {
        std::string cmd;
        // Two digits make one character, so "68616c74" is "halt". A single digit left over at the
        // end is ignored.
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            const int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
            if (hi < 0 || lo < 0) return "E01";
            cmd += char(hi * 16 + lo);
        }
        // Sends console text as a packet of its own, 'O' and then hex; the OK or E01 returned by
        // monitor() follows as the actual reply.
        auto say = [this](const std::string& text) {
            std::string o = "O";
            for (unsigned char c : text) {
                o += kHex[c >> 4];
                o += kHex[c & 15];
            }
            reply(o);
        };
        if (cmd == "reset halt" || cmd == "reset init" || cmd == "reset" || cmd == "reset run") {
            // A system reset: the on-chip peripherals and the core start over; the
            // core waits at its reset vector unless told to run.
            if (system_reset) system_reset();
            else core.reset();
            if (cmd == "reset" || cmd == "reset run") running = true;
            return "OK";
        }
        if (cmd == "halt") return "OK";  // the core stands still whenever gdb has the prompt
        if (cmd == "help") {
            say("monitor commands: reset halt, reset init, reset run, reset, halt, help\n");
            return "OK";
        }
        say("unknown monitor command '" + cmd + "' (monitor help lists them)\n");
        return "E01";
    }

    // Lets the core go: one instruction (the stop reply at once), or until it halts.
    void resume(bool step) {
        // A core stopped on a fault is not started again; gdb gets the same stop reply at once.
        if (core.stop_reason() == InstructionCore::StopReason::Stopped) return reply("S0b");
        if (interrupt_pending) {  // Ctrl-C between two steps: the stop it asked for
            interrupt_pending = false;
            return reply("S02");
        }
        // running stays false during a step, so after_run() does not report the same stop a second
        // time.
        if (step) {
            core.step();
            return reply(stop_reply());
        }
        // No reply yet: gdb waits until after_run() reports a stop or parse() sees a Ctrl-C.
        running = true;
    }

    // Serves one packet body; the reply, or nothing when the core now runs.
    void handle(const std::string& p) {
        if (p.empty()) return reply("");
        switch (p[0]) {
            case '?': return reply(stop_reply());
            case 'g': return reply(read_registers());
            case 'G': {
                for (size_t k = 0; k < std::size(kGRegs); ++k) {
                    uint32_t v = 0;
                    // Register k starts at 1 + 8 * k, after the letter: r0 at 1, r1 at 9. A
                    // shorter packet sets the leading registers and leaves the rest unchanged.
                    if (!parse_le32(p, 1 + 8 * k, v)) break;
                    core.set_reg(unsigned(core_reg(kGRegs[k])), v);
                }
                return reply("OK");
            }
            case 'p': {
                size_t i = 1;
                uint32_t n = 0;
                if (!parse_hex(p, i, n) || i != p.size()) return reply("E01");
                // The number is hex on the wire: "p19" asks for register 25, the xpsr.
                const int r = core_reg(n);
                return reply(r < 0 ? "E45" : hex_le32(core.reg(unsigned(r))));
            }
            case 'P': {
                size_t i = 1;
                uint32_t n = 0, v = 0;
                // The number is hex but the value is in target byte order: "P19=00000001" sets the
                // xpsr to 0x01000000.
                if (!parse_hex(p, i, n) || i >= p.size() || p[i] != '=' || !parse_le32(p, i + 1, v))
                    return reply("E01");
                const int r = core_reg(n);
                if (r < 0) return reply("E45");
                core.set_reg(unsigned(r), v);
                return reply("OK");
            }
            case 'm': return reply(memory_read(p.substr(1)));
            case 'M': return reply(memory_write(p.substr(1)));
            case 'X': return reply(binary_write(p.substr(1)));
            case 'Z':
            case 'z': return reply(breakpoint(p));
            case 'c':
            case 's': {
                // An address after the letter is where to resume, so the PC has to be set before
                // the core goes.
                if (p.size() > 1) {
                    size_t i = 1;
                    uint32_t addr = 0;
                    if (!parse_hex(p, i, addr)) return reply("E01");
                    core.set_reg(InstructionCore::PC, addr);
                }
                return resume(p[0] == 's');
            }
            case 'D':
                // The answer must go first, since drop_client closes the socket and send_raw does
                // nothing without one.
                reply("OK");
                drop_client();
                return;
            case 'k':
                kill = true;
                drop_client();
                return;
            case 'H':
            case 'T': return reply("OK");
            case 'q':
            case 'Q': {
                const std::string r = query(p);
                // Skips the marker of QStartNoAckMode, whose OK is already out.
                if (r != std::string("\x01", 1)) reply(r);
                return;
            }
            case 'v':
                if (p == "vMustReplyEmpty") return reply("");
                // One thread: the first action is the one for it (a signal to pass is dropped).
                if (p == "vCont?") return reply("vCont;c;C;s;S");
                if (p.rfind("vCont;", 0) == 0) {
                    // Right after "vCont;" comes the letter of the first action; a packet that
                    // ends there yields '\0' and is refused with E01.
                    const char a = p.size() > 6 ? p[6] : '\0';
                    if (a != 'c' && a != 'C' && a != 's' && a != 'S') return reply("E01");
                    return resume(a == 's' || a == 'S');
                }
                if (p.rfind("vKill", 0) == 0) {
                    reply("OK");
                    kill = true;
                    drop_client();
                    return;
                }
                return reply("");
            default: return reply("");
        }
    }

    // Takes the complete packets from the input.
    void parse() {
        size_t pos = 0;
        // handle() may drop the client, which empties the buffer; the test of fd stops the loop
        // then.
        while (pos < in.size() && fd >= 0) {
            const char c = in[pos];
            if (c == '\x03') {  // interrupt
                ++pos;
                if (running) {
                    // Cleared before the reply, because a failed send drops the client and sets
                    // running to true. In the other order the core would stay halted with no
                    // debugger attached.
                    running = false;
                    reply("S02");
                } else {
                    interrupt_pending = true;  // gdb is between steps: the next resume stops at once
                }
                continue;
            }
            if (c != '$') {  // acknowledgements and noise
                ++pos;
                continue;
            }
            const size_t hash = in.find('#', pos);
            // Both checksum digits must be there as well; otherwise the packet stays in the buffer
            // until more bytes arrive. "$g#67" has '#' at 2 and needs index 4.
            if (hash == std::string::npos || hash + 2 >= in.size()) break;
            const std::string body = in.substr(pos + 1, hash - pos - 1);
            uint8_t sum = 0;
            for (char b : body) sum = uint8_t(sum + uint8_t(b));
            const int hi = hex_digit(in[hash + 1]), lo = hex_digit(in[hash + 2]);
            // Moves past the packet before it is checked or served, so a damaged one is skipped
            // and gdb's repeat is read as a new packet.
            pos = hash + 3;
            if (!no_ack) {
                if (hi < 0 || lo < 0 || uint8_t(hi * 16 + lo) != sum) {
                    // Asks gdb to send the packet again.
                    send_raw("-");
                    continue;
                }
                send_raw("+");
            }
            handle(body);
        }
        if (fd >= 0) in.erase(0, pos);
        if (in.size() > kMaxPacket) in.clear();  // no packet is that long
    }
};

// Opens the listening socket at once, but a client is accepted only in poll(). Until one has come
// and either resumed the core or gone away, running() is false.
GdbStub::GdbStub(InstructionCore& core, uint16_t port, std::function<void()> system_reset)
    : impl_(std::make_unique<Impl>(core)) {
    impl_->system_reset = std::move(system_reset);
    const TcpListener l = listen_loopback(port, 1, "gdb server");
    impl_->listen_fd = l.fd;
    // The port the listener reports is kept, not the argument, so port() tells where to connect.
    impl_->port = l.port;
}

// Defined here because the unique_ptr can delete Impl only where the type is complete.
GdbStub::~GdbStub() = default;

uint16_t GdbStub::port() const { return impl_->port; }
bool GdbStub::running() const { return impl_->running; }
bool GdbStub::kill_requested() const { return impl_->kill; }
bool GdbStub::client_connected() const { return impl_->fd >= 0; }

// Waits up to timeout_ms for a new client or for input, then serves the complete packets.
// Callbacks and core calls made by packets run inside this call.
void GdbStub::poll(int timeout_ms) {
    Impl& s = *impl_;
    // Without a client just the first entry is polled, and the second keeps revents at 0. A client
    // accepted below is therefore first read by the next call.
    pollfd fds[2] = {{s.listen_fd, POLLIN, 0}, {s.fd, POLLIN, 0}};
    const int n = ::poll(fds, s.fd >= 0 ? 2 : 1, timeout_ms);
    if (n <= 0) return;
    if (fds[0].revents & POLLIN) {
        const int fd = ::accept4(s.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            if (s.fd >= 0) {
                ::close(fd);  // one debugger at a time
            } else {
                const int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                s.fd = fd;
                s.running = false;  // a debugger that attaches finds the core halted
            }
        }
    }
    if (s.fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        char buf[4096];
        for (;;) {
            const ssize_t r = ::recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (r > 0) {
                s.in.append(buf, size_t(r));
                // A short read means that the socket is empty for now; a full buffer may have more
                // behind it, so the loop reads again.
                if (size_t(r) < sizeof buf) break;
                continue;
            }
            if (r < 0 && (errno == EINTR)) continue;
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            // Reached when the client has closed its end (r is 0) or on an error other than those
            // above.
            s.drop_client();
            return;
        }
        s.parse();
    }
}

// To be called after the core has run. It reports a stop to gdb once: running goes false, so
// further calls do nothing until the next resume. Without a client it returns early and leaves
// running as it is.
void GdbStub::after_run() {
    Impl& s = *impl_;
    if (!s.running || s.fd < 0) return;
    const auto r = s.core.stop_reason();
    // With any other stop reason the core counts as still running, and gdb hears nothing.
    if (r == InstructionCore::StopReason::Breakpoint || r == InstructionCore::StopReason::Watchpoint ||
        r == InstructionCore::StopReason::Step || r == InstructionCore::StopReason::HaltRequest ||
        r == InstructionCore::StopReason::Stopped) {
        // Before the reply, so that drop_client can set running to true again if the send fails.
        s.running = false;
        s.reply(s.stop_reply());
    }
}

}  // namespace sim
