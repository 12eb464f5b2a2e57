// What the host tools make of the board's byte stream: line splitting, the
// CRC check, CAN report parsing and the commands and log lines built back
// from a parsed frame. The input is fed in pieces a first byte sizes.
#include <string>

#include "fuzz_board.h"
#include "qlrt/board_link.h"
#include "qlrt/can_lines.h"

namespace {

void check_line(const std::string& line) {
    const qlrt::LineCrc crc = qlrt::line_crc(line);
    const std::string_view stripped = qlrt::strip_crc(line);
    if (std::string_view(line).substr(0, stripped.size()) != stripped) fuzz::fail("strip_crc is no prefix", line);
    if (crc == qlrt::LineCrc::Ok) {
        if (stripped.size() + 4 != line.size()) fuzz::fail("a line with a good CRC keeps its digits", line);
        if (fuzz::crc_digits(stripped) != line.substr(stripped.size())) fuzz::fail("a wrong CRC taken as good", line);
    } else if (stripped.size() != line.size()) {
        fuzz::fail("digits stripped from a line without a good CRC", line);
    }
    const qlrt::CanReport r = qlrt::parse_can_report(line);
    if (r.kind == qlrt::CanReport::Kind::Frame) {
        if (crc != qlrt::LineCrc::Ok) fuzz::fail("a CAN report taken without a good CRC", line);
        const sim::CanFrame& f = r.frame;
        if (f.id > (f.extended ? 0x1FFFFFFFu : 0x7FFu) || f.dlc > 15)
            fuzz::fail("a CAN report outside the frame's range", line);
        if (const auto cmd = qlrt::can_send_command(f)) {
            if (!qlrt::valid_command_text(*cmd)) fuzz::fail("a CAN command that cannot go out", *cmd);
        }
        const std::string log = qlrt::canutils_log_line(f, 1.5, "can0");
        if (log.empty() || log.back() != '\n') fuzz::fail("a can-utils log line without its line feed", log);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const size_t piece = 1 + in.byte() % 64;
    qlrt::LineSplitter split;
    while (!in.empty()) split.feed(in.bytes(piece), check_line);
    split.flush(check_line);
    return 0;
}
