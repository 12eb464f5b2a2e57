// What every fuzz target shares: the same virtual board for every input,
// powered on with the USB link up (restored from a snapshot in memory), and
// the checks that must hold whatever came in.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "crc.h"
#include "sim/board.h"

namespace fuzz {

// Ends the run with a message; libFuzzer keeps the input that did it.
[[noreturn]] void fail(std::string_view what, std::string_view detail = {});

// A board made for one input: firmware started, USB enumerated, start-up
// lines taken. Every line it sends the PC is checked as it arrives.
class FreshBoard {
public:
    explicit FreshBoard(sim::BoardOptions options = {});
    // Powered on, and run up to the firmware's first register access in
    // [from, to), where it waits for boot() to go on.
    FreshBoard(sim::BoardOptions options, uint32_t from, uint32_t to);
    ~FreshBoard();

    // Runs until the USB host has enumerated the board and the start-up
    // lines are in, then forgets them.
    void boot();
    // Forgets what the last input sent and received (after a restore); what
    // the devices sent before the snapshot (keep()) stays, as the log holds it.
    void restart();
    // The board as it stands is where every input starts.
    void keep();

    sim::Board& board() { return *board_; }
    // A framed command (LF, text, CRC, CR), or bytes as they are.
    void send(std::string_view text);
    void send_raw(std::string_view bytes);
    // Runs until nothing moves on the outside links (at most `limit`); a
    // board that stops fails the run, and one that never settles too, unless
    // the input keeps a link busy on purpose (must_settle false).
    void settle(sim::Cycles limit = sim::seconds(2));
    bool must_settle = true;
    // Everything the board sent the PC since the last call.
    std::string take_output();
    // Bytes of the device on UART0 or UART1, kept for the log check: the
    // records must then hold what was sent.
    void device_sends(unsigned uart, std::string_view bytes);

    // The checks at the end of an input: the board answers Who?. with its
    // identity, every line it sent was well formed, and (unless the host may
    // have written the flash itself) the log holds only whole records.
    void check_after(bool log_is_the_firmwares = true);

    // Every byte the board sent the PC in this input.
    const std::string& all_output() const { return all_; }

private:
    void collect();
    std::unique_ptr<sim::Board> board_;
    std::string out_;
    std::string all_;
    std::string device_sent_[2];
    bool devices_are_the_input_ = false;
    std::string kept_sent_[2];
    bool kept_devices_ = false;
};

// Runs `input` on one board that was made with `options`, powered on,
// enumerated and given `setup` once (at the first input; a target passes the
// same options and setup every time), then restored from its snapshot for
// every input, so that every input starts from the same board without the
// boot. `data` and `size` are the target's input as libFuzzer gave it. With
// QLRT_FUZZ_REPEAT set every input runs twice, and the two runs must reach
// the same coverage counters and bytes (nothing carries over).
void on_booted_board(const uint8_t* data, size_t size, const sim::BoardOptions& options,
                     const std::function<void(FreshBoard&)>& setup, const std::function<void(FreshBoard&)>& input);
// The same for a board whose snapshot is taken in its boot, at the
// firmware's first register access in [from, to) (before it reads an image):
// `input` puts the image in and calls boot() itself.
void on_booting_board(const uint8_t* data, size_t size, const sim::BoardOptions& options, uint32_t from, uint32_t to,
                      const std::function<void(FreshBoard&)>& input);

// The line checks on a stream the board sent the PC: every line opens with a
// line feed and closes with a carriage return, holds printable text, and a
// line that ends in a full stop and four hexadecimal digits carries a correct
// CRC. Text the firmware sends with no framing of its own is accepted as it
// stands ("Please initial UART1 before used").
void check_lines(std::string_view stream);
// Every 1 KiB slot of the flash holds either nothing or one whole record of
// the device log, and the written slots are 0, 1, 2, ... in a row. With the
// bytes the devices on UART0 and UART1 sent (`sent`, two streams), a record
// must hold a stretch of them: a whole answer as its byte count has it, up to
// the record's end or to the full stop the board puts after it.
void check_log(const uint8_t* flash, size_t size, const std::string* sent = nullptr);

// CRC-16/MODBUS as the four upper-case hexadecimal digits of a line, and a line
// as it travels: the tests' own CRC, apart from the firmware's.
using test::crc_digits;
using test::framed;

// Reads bytes from a fuzz input in order, zeros once it runs out.
class Input {
public:
    Input(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
    bool empty() const { return p_ == end_; }
    size_t left() const { return static_cast<size_t>(end_ - p_); }
    uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | byte();
        return v;
    }
    std::string_view bytes(size_t n) {
        n = n < left() ? n : left();
        std::string_view s(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        return s;
    }
    std::string_view rest() { return bytes(left()); }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

}  // namespace fuzz
