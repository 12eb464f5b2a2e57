// Running qlrt-sim as a child process, and reading the log it leaves in the
// flash image.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "board_limits.h"
#include "loopback_client.h"
#include "sim/can_frame.h"

namespace tool {

using Bytes = std::vector<uint8_t>;

// A fresh folder under /tmp, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The qlrt-sim the tool tests run: the program the environment variable
// QLRT_SIM names, or the one built with the tests.
std::string sim_program();

// qlrt-sim (sim_program()) started with `args`; stdout and stderr go to files in `dir`. The
// child is ended (SIGTERM, then SIGKILL) when the object goes.
class SimProcess {
public:
    SimProcess(const TempDir& dir, std::vector<std::string> args);
    // Another program than qlrt-sim, by path.
    struct Program {
        std::string path;
    };
    SimProcess(const TempDir& dir, const Program& program, std::vector<std::string> args);
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // Waits at most `seconds` of wall time for the child to exit; the exit
    // status, or nullopt while it still runs (or when a signal ended it).
    std::optional<int> wait(double seconds);
    bool running();
    // SIGTERM, a short wait, then SIGKILL.
    void stop();
    // SIGTERM alone: the program ends in its own time (see wait).
    void terminate();
    // SIGINT (Ctrl-C), for programs that tidy up on it.
    void interrupt();
    // Any other signal (SIGUSR1, say).
    void signal(int sig);
    std::string out() const;
    std::string err() const;

    // Checks `done` every 10 ms for at most `seconds` of wall time, and once
    // more after the child has ended (it can change nothing after that).
    bool until(const std::function<bool()>& done, double seconds);
    // Waits until `path` exists (a link the child makes).
    bool made(const std::string& path, double seconds);
    // Waits until stdout holds `text`.
    bool printed(const std::string& text, double seconds = 30);
    // Waits until stderr matches `re`; the first group of the match.
    std::optional<std::string> said(const std::regex& re, double seconds = 10);

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::string out_path_, err_path_;
};

// Runs qlrt-sim to the end (at most `seconds`) and returns its exit status.
struct RunResult {
    std::optional<int> status;
    std::string out, err;
};
RunResult run_sim(const TempDir& dir, std::vector<std::string> args, double seconds = 60);
// Runs qlrt-sim with `args` and checks a usage error: exit status 2, nothing
// on stdout, and on stderr one line "qlrt-sim: ..." holding `message`, then
// the pointer to --help.
void expect_usage_error(const TempDir& dir, const std::vector<std::string>& args, const std::string& message);

// Checks `done` every 10 ms for at most `seconds` of wall time.
bool wait_until(const std::function<bool()>& done, double seconds);

// A shell command line run to its end: its exit status (-1 when a signal
// ended it) and what it wrote on stdout (redirect stderr in `command` to see it).
struct ShellRun {
    int status = -1;
    std::string out;
};
ShellRun sh(const std::string& command);

std::optional<Bytes> read_file(const std::string& path);

// A serial program on one of qlrt-sim's pseudo-terminals.
class PtyClient {
public:
    explicit PtyClient(const std::string& path);  // opens it raw; check ok()
    ~PtyClient();
    PtyClient(const PtyClient&) = delete;
    PtyClient& operator=(const PtyClient&) = delete;
    bool ok() const { return fd_ >= 0; }
    // For poll(); the descriptor does not block.
    int fd() const { return fd_; }

    // All of `bytes`, waiting while the terminal is full (at most 30 s).
    bool write(const std::string& bytes);
    // As much of `bytes` as the terminal takes now; how much that was.
    size_t write_some(std::string_view bytes);
    // Appends what has arrived to received(), without waiting.
    void drain();
    // Reads until everything received so far contains `text` (at most `seconds`).
    bool wait_for(const std::string& text, double seconds);
    // Reads until `n` bytes have arrived after what the last next() returned
    // (at most `seconds`); returns all that has arrived since (more than `n`
    // bytes if more came, fewer if the time ran out).
    std::string next(size_t n, double seconds = 10);
    // Everything received so far.
    const std::string& received() const { return in_; }

private:
    // Waits at most `ms` for bytes and appends them; false once the other end is gone.
    bool read_some(int ms);
    int fd_ = -1;
    std::string in_;
    size_t taken_ = 0;
};

// The board's side of a serial link, for a tool under test: a pseudo-terminal
// whose other end the test reads and writes.
class FakeBoard {
public:
    FakeBoard();  // check path() is not empty
    ~FakeBoard();
    FakeBoard(const FakeBoard&) = delete;
    FakeBoard& operator=(const FakeBoard&) = delete;
    const std::string& path() const { return path_; }
    bool say(const std::string& bytes);
    // Waits (at most `seconds`) until what the tool sent holds `want`.
    bool heard(const std::string& want, double seconds = 10);
    const std::string& received() const { return in_; }

private:
    int master_ = -1, slave_ = -1;
    std::string path_, in_;
};

// The log in a flash image: slot k holds record k at k × 1024.
inline constexpr uint32_t kSlotSize = LOG_SLOT_SIZE;
inline constexpr uint32_t kRecordSize = LOG_RECORD_SIZE;
inline constexpr uint32_t kFlashSize = SPI_FLASH_SIZE;

struct LogRecord {
    unsigned serial = 0;              // bytes 0-1, high byte first
    unsigned tag = 0;                 // byte 2: 1 = UART0, 2 = UART1
    Bytes answer;                     // bytes 3-79: the device's 77-byte answer
    std::vector<uint16_t> registers;  // the 36 register values of the answer
    std::string fault;                // empty when the record has the layout of a 36-register answer
};
// Decodes slot `k` of `image`, checking the layout byte by byte (the answer's
// own CRC, the full stop, the zero tail and the unwritten rest of the slot).
LogRecord record_at(const Bytes& image, unsigned k);
// Whether slot `k` is unwritten (all 0xFF).
bool slot_erased(const Bytes& image, unsigned k);

// A TCP client on 127.0.0.1 speaking a text protocol by hand.
using test::LoopbackClient;

// A CAN frame for the tests; at most 8 of `data` are kept.
sim::CanFrame can_frame(uint32_t id, bool ext, bool rtr, uint8_t dlc, std::vector<uint8_t> data = {});

}  // namespace tool
