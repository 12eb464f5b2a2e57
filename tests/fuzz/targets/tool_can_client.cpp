// The frames a socketcand client (python-can, cansend through a gateway)
// hands qlrt-can: the text of one message, "< send ID LEN B0 B1 ... >" or
// "< sendrtr ID LEN >", through the server's own parser. A message taken as a
// frame writes back to the same frame in every form the tools print it (as a
// send message, as the frame message other clients get, in the can-utils log)
// and becomes the board's send command for it, or none when the command cannot
// express it.
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_board.h"
#include "qlrt/board_link.h"
#include "qlrt/can_lines.h"
#include "sim/socketcand.h"

namespace {

uint32_t hex(const std::string& s) { return uint32_t(std::stoul(s, nullptr, 16)); }

// Reads back what format_socketcand_frame printed, as a client does.
std::optional<sim::CanFrame> read_frame_message(const std::string& m) {
    std::istringstream in(m);
    std::string open, kind, id, secs, rest, close;
    in >> open >> kind >> id >> secs;
    std::vector<std::string> tail;
    for (std::string w; in >> w;) tail.push_back(w);
    if (open != "<" || tail.empty() || tail.back() != ">" || secs != "1.500000") return std::nullopt;
    tail.pop_back();
    sim::CanFrame f;
    f.id = hex(id);
    f.extended = id.size() == 8;
    if (!f.extended && id.size() != 3) return std::nullopt;
    if (kind == "rtrframe") {
        if (tail.size() != 1) return std::nullopt;
        f.remote = true;
        f.dlc = uint8_t(std::stoul(tail[0]));
    } else if (kind == "frame") {
        const std::string bytes = tail.empty() ? "" : tail[0];
        if (tail.size() > 1 || bytes.size() % 2 || bytes.size() > 16) return std::nullopt;
        f.dlc = uint8_t(bytes.size() / 2);
        for (unsigned i = 0; i < f.dlc; ++i) f.data[i] = uint8_t(hex(bytes.substr(2 * i, 2)));
    } else {
        return std::nullopt;
    }
    return f;
}

// Reads back a can-utils log line ("(1.500000) can0 123#1122", "123#R4").
std::optional<sim::CanFrame> read_log_line(const std::string& l) {
    const std::string head = "(1.500000) can0 ";
    if (l.rfind(head, 0) != 0 || l.back() != '\n') return std::nullopt;
    const std::string rest = l.substr(head.size(), l.size() - head.size() - 1);
    const size_t hash = rest.find('#');
    if (hash == std::string::npos || (hash != 3 && hash != 8)) return std::nullopt;
    sim::CanFrame f;
    f.id = hex(rest.substr(0, hash));
    f.extended = hash == 8;
    const std::string d = rest.substr(hash + 1);
    if (!d.empty() && d[0] == 'R') {
        f.remote = true;
        f.dlc = d.size() > 1 ? uint8_t(std::stoul(d.substr(1))) : 0;
    } else {
        if (d.size() % 2) return std::nullopt;
        f.dlc = uint8_t(d.size() / 2);
        for (unsigned i = 0; i < f.dlc; ++i) f.data[i] = uint8_t(hex(d.substr(2 * i, 2)));
    }
    return f;
}

// The board's send command read back: the frame it sends.
std::optional<sim::CanFrame> read_command(const std::string& c) {
    sim::CanFrame f;
    std::string rest;
    for (const char* opt : {"CANBus.CANEXIDRTR=", "CANBus.CANIDRTR=", "CANBus.CANEXID=", "CANBus.CANID="}) {
        if (c.rfind(opt, 0) == 0) {
            const std::string o = opt;
            f.extended = o.find("EXID") != std::string::npos;
            f.remote = o.find("RTR") != std::string::npos;
            rest = c.substr(o.size());
            break;
        }
    }
    const size_t dot = rest.find(".DATA=");
    if (dot == std::string::npos || dot == 0 || dot > 8 || rest.back() != '.') return std::nullopt;
    f.id = hex(rest.substr(0, dot));
    const std::string d = rest.substr(dot + 6, rest.size() - dot - 7);
    if (d.size() % 2 || d.empty() || d.size() > 16) return std::nullopt;
    f.dlc = uint8_t(d.size() / 2);
    for (unsigned i = 0; i < f.dlc && !f.remote; ++i) f.data[i] = uint8_t(hex(d.substr(2 * i, 2)));
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    const std::optional<sim::CanFrame> got = sim::parse_socketcand_send(body);
    if (!got) return 0;
    const sim::CanFrame& f = *got;
    if (f.dlc > 8 || f.id > 0x1FFFFFFFu || (f.remote && f.size() != 0))
        fuzz::fail("a frame the bus cannot carry", body);
    if (!f.extended && f.id > 0x7FF) fuzz::fail("a standard frame with an identifier above 11 bits", body);

    // As a client would send it again.
    char again[96];
    int n = std::snprintf(again, sizeof again, f.extended ? " %s %08X %u" : " %s %03X %u",
                          f.remote ? "sendrtr" : "send", unsigned(f.id), unsigned(f.dlc));
    for (unsigned i = 0; i < f.size(); ++i) n += std::snprintf(again + n, sizeof again - size_t(n), " %02x", f.data[i]);
    if (sim::parse_socketcand_send(std::string(again) + " ") != f)
        fuzz::fail("a send message that reads back as another frame", again);

    if (read_frame_message(sim::format_socketcand_frame(f, 1.5)) != f)
        fuzz::fail("a frame that reaches the other clients as another", sim::format_socketcand_frame(f, 1.5));
    if (read_log_line(qlrt::canutils_log_line(f, 1.5, "can0")) != f)
        fuzz::fail("a frame that reaches the can-utils log as another", qlrt::canutils_log_line(f, 1.5, "can0"));

    const auto cmd = qlrt::can_send_command(f);
    if (!cmd) {
        if (f.dlc != 0) fuzz::fail("a frame the board's command can express left unsent", body);
        return 0;
    }
    if (!qlrt::valid_command_text(*cmd)) fuzz::fail("a send command the board does not take", *cmd);
    if (read_command(*cmd) != f) fuzz::fail("a send command for another frame", *cmd);
    return 0;
}
