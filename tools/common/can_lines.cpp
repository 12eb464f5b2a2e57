/*
 * Translates CAN frames to and from text: parse_can_report reads a board's report line,
 * can_send_command builds the command that sends a frame, and canutils_log_line writes a log
 * entry. The command comes without CRC or line ends, which frame_command adds.
 */
#include "qlrt/can_lines.h"

#include <cstdio>

#include "qlrt/board_link.h"

namespace qlrt {

namespace {

bool hex_digits(std::string_view t, uint32_t& out) {
    // Eight digits are the most that fit 32 bits; on failure out keeps its old value.
    if (t.empty() || t.size() > 8) return false;
    uint32_t v = 0;
    for (char c : t) {
        unsigned d;
        if (c >= '0' && c <= '9') d = unsigned(c - '0');
        else if (c >= 'A' && c <= 'F') d = unsigned(c - 'A' + 10);
        else return false;
        v = v * 16 + d;
    }
    out = v;
    return true;
}

}  // namespace

CanReport parse_can_report(std::string_view line) {
    CanReport r;
    const LineCrc crc = line_crc(line);
    // Checked before the prefix, so a damaged line is BadCrc whatever it starts with.
    if (crc == LineCrc::Bad) {
        r.kind = CanReport::Kind::BadCrc;
        return r;
    }
    const bool standard = line.rfind("CANBus.SDID=", 0) == 0;
    const bool extended = line.rfind("CANBus.EXID=", 0) == 0;
    if (!standard && !extended) return r;
    // Holds for every early return below, until the whole line has passed.
    r.kind = CanReport::Kind::Malformed;
    if (crc != LineCrc::Ok) return r;
    // Both prefixes are 12 characters long and contain no dot near their end, so a valid CRC
    // guarantees at least the final dot here and the length cannot underflow.
    std::string_view t = line.substr(12, line.size() - 12 - 4);  // without the CRC digits
    const size_t digits = standard ? 4 : 8;
    uint32_t id = 0;
    if (t.size() < digits + 7 || !hex_digits(t.substr(0, digits), id)) return r;
    if (t.substr(digits, 6) != ".DATA=" || t.back() != '.') return r;
    if (standard ? id > 0x7FF : id > 0x1FFFFFFF) return r;
    // The 7 is ".DATA=" plus the final dot. "0123.DATA=1122." has 15 characters, so 15 - 4 - 7
    // leaves 4 digits, or two bytes. No digits at all gives a frame with dlc 0.
    const std::string_view data = t.substr(digits + 6, t.size() - digits - 7);
    if (data.size() % 2 || data.size() > 16) return r;
    sim::CanFrame f;
    f.id = id;
    f.extended = extended;
    f.dlc = uint8_t(data.size() / 2);
    for (size_t i = 0; i < f.dlc; ++i) {
        uint32_t b = 0;
        if (!hex_digits(data.substr(2 * i, 2), b)) return r;
        f.data[i] = uint8_t(b);
    }
    r.kind = CanReport::Kind::Frame;
    r.frame = f;
    return r;
}

std::optional<std::string> can_send_command(const sim::CanFrame& f) {
    const unsigned n = f.remote ? (f.dlc > 8 ? 8u : f.dlc) : f.size();
    // A frame without bytes has no command form.
    if (n == 0) return std::nullopt;
    const uint32_t id = f.extended ? (f.id & 0x1FFFFFFFu) : (f.id & 0x7FFu);
    const char* option = f.extended ? (f.remote ? "CANEXIDRTR" : "CANEXID") : (f.remote ? "CANIDRTR" : "CANID");
    char head[48];
    std::snprintf(head, sizeof head, "CANBus.%s=%X.DATA=", option, unsigned(id));
    std::string c = head;
    for (unsigned i = 0; i < n; ++i) {
        char b[4];
        // A remote frame has no data, so zero bytes stand for its length: id 0x123 with dlc 2
        // gives "CANBus.CANIDRTR=123.DATA=0000."
        std::snprintf(b, sizeof b, "%02X", f.remote ? 0u : unsigned(f.data[i]));
        c += b;
    }
    c += '.';
    return c;
}

std::string canutils_log_line(const sim::CanFrame& f, double timestamp, std::string_view channel) {
    // Rounding before the split lets a carry reach the seconds: 1.9999996 becomes 2.000000. Zero
    // and negative times give 0.
    const uint64_t us = timestamp > 0 ? uint64_t(timestamp * 1e6 + 0.5) : 0;
    char head[64];
    std::snprintf(head, sizeof head, "(%llu.%06llu) ", static_cast<unsigned long long>(us / 1000000),
                  static_cast<unsigned long long>(us % 1000000));
    std::string l = head;
    l.append(channel);
    char id[16];
    // The digit count tells the reader the frame type: eight for extended, three for standard.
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
    l += '\n';
    return l;
}

}  // namespace qlrt
