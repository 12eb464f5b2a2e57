// The board's serial link as the host sees it: CRC-16/MODBUS framed command
// lines out (LF, text, four upper-case hex digits, CR), lines back.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "board_limits.h"
#include "sim/crc16.h"

namespace qlrt {

using sim::crc16_modbus;
// "\n" + text + CRC digits + "\r".
std::string frame_command(std::string_view text);

// How a received line stands with its CRC. Lines that carry one end in a full
// stop and four characters (identity, acknowledgements, CAN and UART7
// reports); status and error lines carry none.
enum class LineCrc { None, Ok, Bad };
LineCrc line_crc(std::string_view line);
// The line without its four CRC digits when they are correct, else the line.
std::string_view strip_crc(std::string_view line);

// Splits the byte stream from the board into lines: a line feed opens one and
// a carriage return ends it; a line feed also ends an unfinished line.
//
// A line that runs past kMaxLine bytes (a device that sends no line end) is
// not a line of the board's: it is dropped, and so is the rest of it up to
// the next line feed or carriage return, where splitting starts afresh.
class LineSplitter {
public:
    // Calls on_line for every complete line, without its framing bytes.
    void feed(std::string_view bytes, const std::function<void(const std::string&)>& on_line);
    // The unfinished rest, if any, as a line (at the end of a session).
    bool flush(const std::function<void(const std::string&)>& on_line);

    // Several times the board's longest line.
    static constexpr size_t kMaxLine = 1024;
    // Lines dropped for their length, and their bytes (framing excluded).
    uint64_t overlong_lines() const { return overlong_lines_; }
    uint64_t overlong_bytes() const { return overlong_bytes_; }
    // Says on stderr, once per splitter, that `tool` drops overlong lines;
    // call after feed(). report_overlong() gives the counts at the end.
    void warn_overlong(const char* tool);
    void report_overlong(const char* tool) const;

private:
    std::string partial_;
    bool skipping_ = false;  // inside an overlong line
    bool warned_ = false;
    uint64_t overlong_lines_ = 0, overlong_bytes_ = 0;
};

// Opens the board's link raw and non-blocking, for this program alone: it must
// be a terminal (a /dev/ttyACM*, or the virtual board's pseudo-terminal), and
// one program at a time holds it (an exclusive lock on the device, as other
// serial programs take it), since two would take each other's replies.
// Throws std::runtime_error naming the path and why.
int open_board_link(const std::string& path);

// A serial device (a /dev/ttyACM* or the virtual board's pseudo-terminal),
// opened by open_board_link.
class SerialLink {
public:
    // Throws std::runtime_error naming the path when it cannot be opened.
    explicit SerialLink(const std::string& path);
    ~SerialLink();
    SerialLink(const SerialLink&) = delete;
    SerialLink& operator=(const SerialLink&) = delete;

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    // Writes all of `bytes` (waiting for room); false when the link failed.
    bool write_all(std::string_view bytes);
    bool send_command(std::string_view text) { return write_all(frame_command(text)); }
    // Reads what there is, waiting at most timeout_ms for the first byte.
    // Returns false when the link failed or closed; `out` gets the bytes.
    bool read_some(std::string& out, int timeout_ms);

private:
    int fd_ = -1;
    std::string path_;
};

// Longest command text the board takes in one frame.
inline constexpr size_t kMaxCommandText = TERMINAL_TEXT_MAX;
// Whether `text` can go out as one command line: printable ASCII, not too long.
bool valid_command_text(std::string_view text);

}  // namespace qlrt
