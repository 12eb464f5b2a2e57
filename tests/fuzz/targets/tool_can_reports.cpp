// CAN report lines from the board as qlrt-can reads them (the bytes of the
// link, in pieces). A report taken as a frame carries a correct CRC and prints
// back to the very line it came from; the frame reaches socketcand clients and
// the can-utils log as the same frame, and the board's send command for it
// names the same frame.
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_board.h"
#include "qlrt/board_link.h"
#include "qlrt/can_lines.h"
#include "sim/socketcand.h"
#include "tool_fuzz.h"

namespace {

std::string hex_bytes(const sim::CanFrame& f) {
    std::string s;
    char b[4];
    for (unsigned i = 0; i < f.size(); ++i) {
        std::snprintf(b, sizeof b, "%02X", f.data[i]);
        s += b;
    }
    return s;
}

// The report line the board prints for `f`, with its CRC.
std::string board_report(const sim::CanFrame& f) {
    char id[16];
    std::snprintf(id, sizeof id, f.extended ? "EXID=%08X" : "SDID=%04X", unsigned(f.id));
    const std::string text = std::string("CANBus.") + id + ".DATA=" + hex_bytes(f) + ".";
    return text + fuzz::crc_digits(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const size_t piece = 1 + in.byte() % 64;
    qlrt::LineSplitter split;
    auto check = [](const std::string& line) {
        const qlrt::CanReport r = qlrt::parse_can_report(line);
        const qlrt::LineCrc crc = qlrt::line_crc(line);
        if ((r.kind == qlrt::CanReport::Kind::BadCrc) != (crc == qlrt::LineCrc::Bad))
            fuzz::fail("a report's CRC judged otherwise than the line's", line);
        if (r.kind != qlrt::CanReport::Kind::Frame) return;
        const sim::CanFrame& f = r.frame;
        if (f.remote || f.dlc > 8 || f.id > (f.extended ? 0x1FFFFFFFu : 0x7FFu))
            fuzz::fail("a report taken as a frame the bus cannot carry", line);
        if (board_report(f) != line) fuzz::fail("a frame that does not print back to its report", line);

        // To socketcand clients: "< frame ID SECS DATA >".
        const std::string msg = sim::format_socketcand_frame(f, 1.5);
        char want[96];
        std::snprintf(want, sizeof want, f.extended ? "< frame %08X 1.500000 %s >" : "< frame %03X 1.500000 %s >",
                      unsigned(f.id), hex_bytes(f).c_str());
        if (msg != want) fuzz::fail("a frame that reaches socketcand clients as another", msg);
        // To the can-utils log: "(SECS) can0 ID#DATA".
        const std::string log = qlrt::canutils_log_line(f, 1.5, "can0");
        std::snprintf(want, sizeof want, f.extended ? "(1.500000) can0 %08X#%s\n" : "(1.500000) can0 %03X#%s\n",
                      unsigned(f.id), hex_bytes(f).c_str());
        if (log != want) fuzz::fail("a frame that reaches the can-utils log as another", log);
        // Back to the board (a gateway): the send command for the same frame.
        const auto cmd = qlrt::can_send_command(f);
        if (!cmd) {
            if (f.dlc != 0) fuzz::fail("a frame with data the board's command cannot send", line);
            return;
        }
        std::snprintf(want, sizeof want, f.extended ? "CANBus.CANEXID=%X.DATA=%s." : "CANBus.CANID=%X.DATA=%s.",
                      unsigned(f.id), hex_bytes(f).c_str());
        if (*cmd != want || !qlrt::valid_command_text(*cmd)) fuzz::fail("a send command for another frame", *cmd);
    };
    while (!in.empty()) split.feed(in.bytes(piece), check);
    split.flush(check);
    return 0;
}
