// Pseudo-terminal bridge: a raw, non-blocking pty whose slave end any serial
// program opens through a symlink the user names (like /dev/ttyACM0).
//
// Bytes the program writes are read here with read_some(); bytes given to
// write() reach the program unchanged. While no program has the terminal open
// the output is dropped, as a closed serial port drops what arrives.
//
// A program that has the terminal open but stops reading fills the kernel's
// buffer, then the bridge's own. A source that can wait (the USB link: the
// host stops polling the bulk IN endpoint) stops feeding once full() says so;
// one that cannot (a UART) loses what goes past kMaxPending, and dropped()
// counts it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sim {

class PtyBridge {
public:
    // Creates the pty and the symlink `link` to its slave. An existing symlink
    // at `link` is replaced; any other file there is an error. Throws
    // std::runtime_error with the reason.
    explicit PtyBridge(std::string link);
    ~PtyBridge();  // closes the pty and removes the symlink
    PtyBridge(const PtyBridge&) = delete;
    PtyBridge& operator=(const PtyBridge&) = delete;

    const std::string& link() const { return link_; }
    const std::string& slave_path() const { return slave_; }
    int fd() const { return fd_; }

    // What the program has written since the last call (empty when nothing).
    std::string read_some(size_t max = 4096);
    // Queues bytes for the program; dropped while it has the terminal closed,
    // and the part beyond kMaxPending (counted in dropped()). Returns the bytes
    // queued.
    size_t write(std::string_view bytes);
    // Moves queued output into the pty as far as it has room.
    void flush();
    size_t pending_output() const { return out_.size(); }
    // True once kHoldOff bytes wait: a source that can wait should stop.
    bool full() const { return out_.size() >= kHoldOff; }
    // Bytes lost because more than kMaxPending waited for an open terminal.
    uint64_t dropped() const { return dropped_; }
    // True while some program has the slave end open.
    bool client_open() const;
    // Removes the symlink if it still points at this pty (also done on destruction).
    void remove_link();

    // Bytes waiting for a program that does not read at which full() holds.
    static constexpr size_t kHoldOff = 64 << 10;
    // Bytes kept for a program that does not read, beyond which output is dropped.
    static constexpr size_t kMaxPending = 1 << 20;

private:
    std::string link_, slave_;
    int fd_ = -1;
    std::string out_;
    int slot_ = -1;
    uint64_t dropped_ = 0;
};

// Removes the symlinks of all live bridges; async-signal-safe, for a program's
// fatal-signal path.
void remove_pty_links_now();

}  // namespace sim
