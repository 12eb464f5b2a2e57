// CAN frames in the board's text: report lines from the board
// ("CANBus.SDID=0123.DATA=112233." or "CANBus.EXID=18FF50E5.DATA=...." with
// their CRC) and the CANBus send commands to it; and frames in the can-utils
// log format ("(1700000000.123456) can0 123#112233", "18FF50E5#R2").
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "sim/can_frame.h"

namespace qlrt {

struct CanReport {
    enum class Kind {
        NotReport,  // another line (status, error report)
        Frame,      // a report with a correct CRC: `frame` holds it
        BadCrc,     // a line whose CRC does not hold
        Malformed,  // a report with a correct CRC that does not parse
    };
    Kind kind = Kind::NotReport;
    sim::CanFrame frame;
};
// The label decides the identifier's kind: the board labels every report by
// its identifier mode at the time of reporting, SDID (11 bits) or EXID.
CanReport parse_can_report(std::string_view line);

// The command text that makes the board send `f`, or nullopt when the board's
// command cannot express it (a data frame without data, a remote frame of
// length 0: the command needs at least one data byte).
std::optional<std::string> can_send_command(const sim::CanFrame& f);

// One line of a can-utils log, with its line feed.
std::string canutils_log_line(const sim::CanFrame& f, double timestamp, std::string_view channel);

}  // namespace qlrt
