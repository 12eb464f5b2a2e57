/*
 * Translates CAN traffic between the board's text lines, sim::CanFrame and two other text forms,
 * the can-utils log and slcan. The parsers check the whole line and give back a frame only when
 * each field fits; the writers mask identifiers to 11 or 29 bits and limit the length to 8. Error
 * reporting takes two steps: classify_board_can_line names one line, and CanErrorFrames gathers
 * successive lines into a single error frame. That second step keeps state, so lines must reach
 * feed in the order they arrived.
 */
#include "qlrt/can_lines.h"

#include <cmath>
#include <cstdio>

#include "qlrt/board_link.h"
#include "sim/hex.h"

namespace qlrt {

CanReport parse_can_report(std::string_view line) {
    CanReport r;
    const LineCrc crc = line_crc(line);
    if (crc == LineCrc::Bad) {
        r.kind = CanReport::Kind::BadCrc;
        return r;
    }
    const bool standard = line.rfind("CANBus.SDID=", 0) == 0;
    const bool extended = line.rfind("CANBus.EXID=", 0) == 0;
    if (!standard && !extended) return r;
    // From here an early return reports Malformed: the prefix claims a CAN report, but the rest
    // breaks the format. A line that carries no CRC ends here too.
    r.kind = CanReport::Kind::Malformed;
    if (crc != LineCrc::Ok) return r;
    // The subtraction cannot wrap. An Ok CRC needs a full stop five characters from the end, and
    // the last five characters of the prefix hold none, so the line has at least 17 characters.
    std::string_view t = line.substr(12, line.size() - 12 - 4);  // without the CRC digits
    const size_t digits = standard ? 4 : 8;
    uint32_t id = 0;
    if (t.size() < digits + 7 || !sim::parse_hex(t.substr(0, digits), id, 8, sim::HexCase::Upper)) return r;
    if (t.substr(digits, 6) != ".DATA=" || t.back() != '.') return r;
    if (standard ? id > 0x7FF : id > 0x1FFFFFFF) return r;
    // The 7 is .DATA= and the closing full stop. For 0123.DATA=AABB. the size is 15, which leaves
    // 15 - 4 - 7 = 4 digits, or two bytes. No digits at all is valid and gives a frame of length
    // 0.
    const std::string_view data = t.substr(digits + 6, t.size() - digits - 7);
    if (data.size() % 2 || data.size() > 16) return r;
    sim::CanFrame f;
    f.id = id;
    f.extended = extended;
    f.dlc = uint8_t(data.size() / 2);
    for (size_t i = 0; i < f.dlc; ++i) {
        uint32_t b = 0;
        if (!sim::parse_hex(data.substr(2 * i, 2), b, 2, sim::HexCase::Upper)) return r;
        f.data[i] = uint8_t(b);
    }
    r.kind = CanReport::Kind::Frame;
    r.frame = f;
    return r;
}

// Gives the bare text, which still needs frame_command. A remote frame has no data, so its length
// is expressed as that many zero bytes: standard identifier 0x123 with length 2 becomes
// CANBus.CANIDRTR=123.DATA=0000. A frame without bytes to write gives nullopt.
std::optional<std::string> can_send_command(const sim::CanFrame& f) {
    const unsigned n = f.remote ? (f.dlc > 8 ? 8u : f.dlc) : f.size();
    if (n == 0) return std::nullopt;
    const uint32_t id = f.extended ? (f.id & 0x1FFFFFFFu) : (f.id & 0x7FFu);
    const char* option = f.extended ? (f.remote ? "CANEXIDRTR" : "CANEXID") : (f.remote ? "CANIDRTR" : "CANID");
    char head[48];
    std::snprintf(head, sizeof head, "CANBus.%s=%X.DATA=", option, unsigned(id));
    std::string c = head;
    for (unsigned i = 0; i < n; ++i) {
        char b[4];
        std::snprintf(b, sizeof b, "%02X", f.remote ? 0u : unsigned(f.data[i]));
        c += b;
    }
    c += '.';
    return c;
}

namespace {

std::string log_head(double timestamp, std::string_view channel) {
    // Rounding to whole microseconds comes before the split, so 1.9999999 becomes (2.000000) and
    // the fraction never needs seven digits. Zero, negative and NaN times give 0.
    const uint64_t us = timestamp > 0 ? static_cast<uint64_t>(std::llround(timestamp * 1e6)) : 0;
    char head[64];
    std::snprintf(head, sizeof head, "(%llu.%06llu) ", static_cast<unsigned long long>(us / 1000000),
                  static_cast<unsigned long long>(us % 1000000));
    std::string l = head;
    l.append(channel);
    return l;
}

}  // namespace

// The identifier's width tells the formats apart: eight digits for extended, three for standard.
// Standard 0x123 with bytes 11 22, received at 1.5 s on can0, gives (1.500000) can0 123#1122 R.
std::string canutils_log_line(const sim::CanFrame& f, double timestamp, std::string_view channel, Direction dir) {
    std::string l = log_head(timestamp, channel);
    char id[16];
    if (f.extended) std::snprintf(id, sizeof id, " %08X#", unsigned(f.id & 0x1FFFFFFFu));
    else std::snprintf(id, sizeof id, " %03X#", unsigned(f.id & 0x7FFu));
    l += id;
    if (f.remote) {
        l += 'R';
        if (f.dlc) l += std::to_string(f.dlc > 8 ? 8 : f.dlc);
    } else {
        for (unsigned i = 0; i < f.size(); ++i) {
            char b[4];
            std::snprintf(b, sizeof b, "%02X", f.data[i]);
            l += b;
        }
    }
    if (dir != Direction::None) l += dir == Direction::Rx ? " R" : " T";
    l += '\n';
    return l;
}

std::string canutils_error_line(const CanErrorFrame& e, double timestamp, std::string_view channel) {
    std::string l = log_head(timestamp, channel);
    char b[32];
    // The identifier is not masked to 29 bits here, because the error flag lies above them and
    // would be lost.
    std::snprintf(b, sizeof b, " %08X#", unsigned(e.id));
    l += b;
    for (uint8_t d : e.data) {
        std::snprintf(b, sizeof b, "%02X", d);
        l += b;
    }
    l += " R\n";
    return l;
}

std::optional<uint32_t> parse_can_bit_rate(std::string_view text) {
    // Digits with at most one point, then the unit: whole-number arithmetic.
    uint64_t value = 0;
    int decimals = -1;
    size_t i = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.' && decimals < 0) {
            decimals = 0;
            continue;
        }
        if (c < '0' || c > '9') break;
        if (decimals >= 0 && ++decimals > 6) return std::nullopt;
        value = value * 10 + unsigned(c - '0');
        // This limit keeps value * scale within 64 bits: at most 10^12 times 10^6 is 10^18.
        if (value > 1000000000000ull) return std::nullopt;
    }
    // The point is counted in i, so a lone point has i = 1 and no digits. A second point ends the
    // number, falls into the unit and is refused there.
    const bool digits = i > (decimals >= 0 ? 1u : 0u);
    const std::string_view unit = text.substr(i);
    uint64_t scale = 1;
    if (unit == "k" || unit == "K") scale = 1000;
    else if (unit == "M") scale = 1000000;
    else if (!unit.empty()) return std::nullopt;
    if (!digits) return std::nullopt;
    uint64_t div = 1;
    for (int d = 0; d < (decimals < 0 ? 0 : decimals); ++d) div *= 10;
    // Scaling up before dividing keeps the arithmetic exact: 83.333k has value 83333 and three
    // decimals, so 83333000 / 1000 gives 83333. A rate of 0.5 leaves a remainder and is refused.
    const uint64_t scaled = value * scale;
    if (scaled % div) return std::nullopt;  // not a whole number of bit/s
    const uint64_t bps = scaled / div;
    if (bps < 1 || bps > 1000000) return std::nullopt;
    return uint32_t(bps);
}

namespace {

// The bus error texts of the board, by last error code.
constexpr std::string_view kLecNames[7] = {
    "", "Stuff Error", "Format Error", "ACK Error", "Bit 1 Error", "Bit 0 Error", "CRC Error"};

// The name and the number must agree, as in Stuff Error(0x1). 0 means no match, which is why the
// search starts at 1.
unsigned lec_of(std::string_view rest) {
    for (unsigned c = 1; c < 7; ++c) {
        const std::string want = std::string(kLecNames[c]) + "(0x" + char('0' + c) + ")";
        if (rest == want) return c;
    }
    return 0;
}

// linux/can/error.h
constexpr uint32_t kErrFlag = 0x20000000, kErrCrtl = 0x4, kErrProt = 0x8, kErrAck = 0x20, kErrBusOff = 0x40,
                   kErrBusError = 0x80, kErrRestarted = 0x100;
constexpr uint8_t kCrtlRxWarning = 0x04, kCrtlTxWarning = 0x08, kCrtlRxPassive = 0x10, kCrtlTxPassive = 0x20;
constexpr uint8_t kProtForm = 0x02, kProtStuff = 0x04, kProtBit0 = 0x08, kProtBit1 = 0x10;
constexpr uint8_t kLocCrcSeq = 0x08, kLocAck = 0x19;

}  // namespace

BoardCanLine classify_board_can_line(std::string_view line) {
    using K = BoardCanLine::Kind;
    BoardCanLine r;
    constexpr std::string_view lec_head = "CAN0 Last Error Code = ";
    if (line.rfind(lec_head, 0) == 0) {
        std::string_view rest = line.substr(lec_head.size());
        // A comma right after the head is the only difference between the two kinds: with it the
        // line is a BusError, without it an ErrorReport. An unknown error text leaves the kind at
        // its default.
        const bool handler = rest.rfind(',', 0) == 0;
        if (handler) rest.remove_prefix(1);
        if ((r.lec = lec_of(rest)) != 0) r.kind = handler ? K::BusError : K::ErrorReport;
        return r;
    }
    if (line == "CAN0 Error Passive") r.kind = K::ErrorPassive;
    else if (line == "CAN0 Warning Status") r.kind = K::Warning;
    else if (line == "CAN0 Bus-Off Status") r.kind = K::BusOff;
    else if (line == "CAN0_Reset") r.kind = K::Restart;
    else if (line == "CAN 0 Transmitted a Message Successfully") r.kind = K::Transmitted;
    else if (line == "CAN0 Tx Buffer Full, Frame Dropped") r.kind = K::TxFull;
    else if (line.rfind("CAN0 Bit Rate ", 0) == 0 && line.size() > 13 &&
             line.substr(line.size() - 13) == " Not Possible")
        r.kind = K::RateRefused;
    else if (line == "Debug Message is 01") r.kind = K::DebugOn;
    else if (line == "Debug Message is 00") r.kind = K::DebugOff;
    return r;
}

// The kind of protocol error goes into data[2] and its place in the frame into data[3]. Only a
// missing acknowledgement also sets a class bit of its own in the identifier.
CanErrorFrame can_bus_error_frame(unsigned lec) {
    CanErrorFrame e;
    e.id = kErrFlag | kErrProt | kErrBusError;
    switch (lec) {
        case 1: e.data[2] = kProtStuff; break;
        case 2: e.data[2] = kProtForm; break;
        case 3:
            e.id |= kErrAck;
            e.data[3] = kLocAck;
            break;
        case 4: e.data[2] = kProtBit1; break;
        case 5: e.data[2] = kProtBit0; break;
        case 6: e.data[3] = kLocCrcSeq; break;
        default: break;
    }
    return e;
}

// Merges all that was gathered and clears it for the next error. A stuff error followed by error
// passive gives identifier 0x2000008C, data[1] = 0x30 and data[2] = 0x04. The error code is filled
// in first because it replaces the whole frame; the state bits are then added to it.
std::optional<CanErrorFrame> CanErrorFrames::close(bool restarted) {
    CanErrorFrame e;
    if (lec_) e = can_bus_error_frame(lec_);
    e.id |= kErrFlag | state_ | (ctrl_ ? kErrCrtl : 0) | (restarted ? kErrRestarted : 0);
    e.data[1] = ctrl_;
    lec_ = 0;
    state_ = 0;
    ctrl_ = 0;
    open_ = false;
    return e;
}

// State lines only add bits to the open frame. It is given out when a new BusError, a restart or a
// line of another kind arrives, so the last error stays held until one more line is fed. An
// ErrorReport does not close an open frame but replaces its error code. A restart gives a frame
// even when nothing was open.
std::optional<CanErrorFrame> CanErrorFrames::feed(const BoardCanLine& l) {
    using K = BoardCanLine::Kind;
    switch (l.kind) {
        case K::BusError:
        case K::ErrorReport: {
            // A new error after one that was not reported closes that one first.
            std::optional<CanErrorFrame> before;
            if (open_ && l.kind == K::BusError) before = close(false);
            lec_ = l.lec;
            open_ = true;
            return before;
        }
        case K::ErrorPassive:
            ctrl_ |= kCrtlRxPassive | kCrtlTxPassive;
            open_ = true;
            return std::nullopt;
        case K::Warning:
            ctrl_ |= kCrtlRxWarning | kCrtlTxWarning;
            open_ = true;
            return std::nullopt;
        case K::BusOff:
            state_ |= kErrBusOff;
            open_ = true;
            return std::nullopt;
        case K::Restart: return close(true);
        default: return open_ ? close(false) : std::nullopt;
    }
}

std::optional<uint32_t> slcan_bit_rate(char code) {
    constexpr uint32_t kRates[9] = {10000, 20000, 50000, 100000, 125000, 250000, 500000, 800000, 1000000};
    if (code < '0' || code > '8') return std::nullopt;
    return kRates[code - '0'];
}

namespace {}  // namespace

// The case of the first letter selects the format, the letter itself data or remote. In t1232AABB
// the identifier is 123, the length 2 and the data AABB. An identifier beyond its format's range
// or a length above 8 is refused, not cut down.
std::optional<sim::CanFrame> parse_slcan_frame(std::string_view line) {
    if (line.empty()) return std::nullopt;
    const char kind = line[0];
    sim::CanFrame f;
    f.extended = kind == 'T' || kind == 'R';
    f.remote = kind == 'r' || kind == 'R';
    if (kind != 't' && kind != 'T' && kind != 'r' && kind != 'R') return std::nullopt;
    const size_t digits = f.extended ? 8 : 3;
    if (line.size() < 1 + digits + 1) return std::nullopt;
    uint32_t id = 0, dlc = 0;
    if (!sim::parse_hex(line.substr(1, digits), id) || id > (f.extended ? 0x1FFFFFFFu : 0x7FFu)) return std::nullopt;
    if (!sim::parse_hex(line.substr(1 + digits, 1), dlc) || dlc > 8) return std::nullopt;
    f.id = id;
    f.dlc = uint8_t(dlc);
    const std::string_view data = line.substr(2 + digits);
    // A client may add a time stamp of four digits; it is not kept.
    const size_t want = f.size() * 2;
    if (data.size() != want && data.size() != want + 4) return std::nullopt;
    for (unsigned i = 0; i < f.size(); ++i) {
        uint32_t b = 0;
        if (!sim::parse_hex(data.substr(2 * i, 2), b)) return std::nullopt;
        f.data[i] = uint8_t(b);
    }
    // The time stamp is dropped but must still be hexadecimal, so four stray characters refuse the
    // line.
    uint32_t stamp = 0;
    if (data.size() == want + 4 && !sim::parse_hex(data.substr(want), stamp)) return std::nullopt;
    return f;
}

// No line end is added, unlike canutils_log_line; the caller has to supply it.
std::string slcan_frame_line(const sim::CanFrame& f) {
    char head[16];
    const char kind = f.extended ? (f.remote ? 'R' : 'T') : (f.remote ? 'r' : 't');
    const unsigned dlc = f.dlc > 8 ? 8u : f.dlc;
    if (f.extended) std::snprintf(head, sizeof head, "%c%08X%u", kind, unsigned(f.id & 0x1FFFFFFFu), dlc);
    else std::snprintf(head, sizeof head, "%c%03X%u", kind, unsigned(f.id & 0x7FFu), dlc);
    std::string l = head;
    for (unsigned i = 0; i < f.size(); ++i) {
        char b[4];
        std::snprintf(b, sizeof b, "%02X", f.data[i]);
        l += b;
    }
    return l;
}

}  // namespace qlrt
