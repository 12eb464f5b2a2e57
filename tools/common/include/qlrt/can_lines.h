// CAN frames in the board's text: report lines from the board
// ("CANBus.SDID=0123.DATA=112233." or "CANBus.EXID=18FF50E5.DATA=...." with
// their CRC) and the CANBus send commands to it; and frames in the can-utils
// log format ("(1700000000.123456) can0 123#112233", "18FF50E5#R2").
#pragma once
#include <array>
#include <cstdint>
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

// Which way a logged frame went: received from the bus, or sent onto it by
// the board (" R" / " T" after the frame, as can-utils and python-can write).
enum class Direction { None, Rx, Tx };
// One line of a can-utils log, with its line feed.
std::string canutils_log_line(const sim::CanFrame& f, double timestamp, std::string_view channel,
                              Direction dir = Direction::None);

// A SocketCAN error frame (linux/can/error.h): CAN_ERR_FLAG and the class bits
// in `id`, details in the eight data bytes.
struct CanErrorFrame {
    uint32_t id = 0;
    std::array<uint8_t, 8> data{};
    bool operator==(const CanErrorFrame&) const = default;
};
// Its can-utils log line: "(secs) can0 200000A8#0000000019000000 R".
std::string canutils_error_line(const CanErrorFrame& e, double timestamp, std::string_view channel);

// A CAN bit rate as the tools take it: a whole number of bit/s from 1 to 1M,
// with an optional k (x1000) or M (x1000000): "500000", "500k", "1M", "12.5k".
std::optional<uint32_t> parse_can_bit_rate(std::string_view text);

// What a line without a CRC from the board says about its CAN port.
struct BoardCanLine {
    enum class Kind {
        Other,
        BusError,      // the handler's "CAN0 Last Error Code = ,ACK Error(0x3)": at once
        ErrorReport,   // the report's "CAN0 Last Error Code = ACK Error(0x3)"
        ErrorPassive,  // "CAN0 Error Passive"
        Warning,       // "CAN0 Warning Status"
        BusOff,        // "CAN0 Bus-Off Status"
        Restart,       // "CAN0_Reset": the port off and on again, both rings emptied
        Transmitted,   // "CAN 0 Transmitted a Message Successfully" (debug messages on)
        TxFull,        // "CAN0 Tx Buffer Full, Frame Dropped": the next send was dropped
        RateRefused,   // "CAN0 Bit Rate ... Not Possible"
        DebugOn,       // "Debug Message is 01"
        DebugOff,      // "Debug Message is 00"
    };
    Kind kind = Kind::Other;
    unsigned lec = 0;  // BusError, ErrorReport: the last error code, 1-6
};
BoardCanLine classify_board_can_line(std::string_view line);

// Turns the board's error lines into SocketCAN error frames, one for each
// error the board reports: the bus error (CAN_ERR_PROT | CAN_ERR_BUSERROR with
// the kind in data[2] or the place in data[3]; CAN_ERR_ACK as well for an
// acknowledge error), the states of its report (CAN_ERR_CRTL with warning or
// error passive in data[1], CAN_ERR_BUSOFF) and CAN_ERR_RESTARTED, since the
// board restarts its port after each report. Every line from the board goes
// through feed(): a line of another kind closes an error that the board
// dropped without a report (a frame arrived before the report was due).
class CanErrorFrames {
public:
    std::optional<CanErrorFrame> feed(const BoardCanLine& l);

private:
    std::optional<CanErrorFrame> close(bool restarted);
    unsigned lec_ = 0;
    uint32_t state_ = 0;
    uint8_t ctrl_ = 0;
    bool open_ = false;
};
// The frame for bus error code `lec` (1-6).
CanErrorFrame can_bus_error_frame(unsigned lec);

// slcan (Lawicel ASCII) frame lines, without their carriage return:
// "t1232AABB" (standard, 3 identifier digits), "T18FF50E58..." (extended, 8),
// "r1233" and "R18FF50E52" (remote), the length code one digit 0-8. Either
// case of hexadecimal digits is read; a four-digit time stamp is skipped.
std::optional<sim::CanFrame> parse_slcan_frame(std::string_view line);
std::string slcan_frame_line(const sim::CanFrame& f);
// The bit rate of the slcan command "S0".."S8" (10k to 1M).
std::optional<uint32_t> slcan_bit_rate(char code);

}  // namespace qlrt
