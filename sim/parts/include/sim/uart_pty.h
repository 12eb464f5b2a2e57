// A UART line brought out to a pseudo-terminal, for a device program outside
// the virtual board (a libmodbus slave, a terminal, pyserial).
//
// The pty's device gets a symlink at a path the user names. Bytes a program
// writes into the pty go out on the line back to back at the port's current
// rate; characters the board transmits come out on the pty unchanged (raw,
// no line-ending translation). The pty is polled on the virtual clock; input
// is taken only as fast as the line can send it, so a writer that runs ahead
// waits in the kernel's buffer as on a real serial port. While no program
// has the pty open the board's characters go nowhere, as on an open wire.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/machine.h"
#include "sim/pty.h"
#include "sim/uart_line.h"

namespace sim {

class UartPty : public UartPeer {
public:
    // Opens a pseudo-terminal and links `link_path` to it, replacing a symlink
    // already there (left by an earlier run). Throws std::runtime_error when
    // the pty cannot be made or the path is taken by anything but a symlink.
    UartPty(Machine& m, const std::string& link_path);
    ~UartPty() override;

    // Follows the port's format: the far program's own setting does not matter.
    uint32_t baud() const override { return 0; }
    void receive(uint8_t data, unsigned errors) override;

    const std::string& link_path() const { return pty_.link(); }
    const std::string& device_path() const { return pty_.slave_path(); }
    // Whether a program has the pty open.
    bool connected() const { return pty_.client_open(); }
    // Bytes the program has written that the bridge has not taken yet.
    std::size_t waiting() const;

    // Takes what waits in the pty now; also runs every kPollInterval of virtual time.
    void poll();
    static constexpr Cycles kPollInterval = ms(1);

    struct Stats {
        uint64_t to_board = 0;    // bytes taken from the pty and sent on the line
        uint64_t from_board = 0;  // characters written to the pty
        uint64_t dropped = 0;     // board characters while no program had the pty open, or
                                  // while PtyBridge::kMaxPending waited for one that does not read
    } stats;

private:
    void schedule();
    std::size_t room_on_line() const;

    Machine& m_;
    PtyBridge pty_;
    Scheduler::Id poll_event_ = 0;
};

}  // namespace sim
