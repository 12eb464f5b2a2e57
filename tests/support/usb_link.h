// The host end of the board's USB link through the virtual USB host: the PC
// enumerates the board, then bytes travel in bulk packets in 1 ms frames.
//
//   test::UsbLink link(board);
//   ASSERT_TRUE(link.wait_enumerated()) << link.why_not();
//   link.write(test::framed("Who?."));  board.run_for(sim::ms(20));  link.transfer();
#pragma once
#include <string>
#include <string_view>

#include "sim/board.h"
#include "sim/time.h"

namespace sim {
class UsbHost;
}

namespace test {

class UsbLink {
public:
    // The board must be powered on (or be powered on before wait_enumerated).
    explicit UsbLink(sim::Board& board);

    // Runs the board in 1 ms steps until the host has enumerated it and set up
    // the serial function, for at most `budget` of virtual time.
    bool wait_enumerated(sim::Cycles budget = sim::seconds(2));
    // Why the link is not up (the host's error, the device's blocker, a stop).
    std::string why_not() const;

    // Queues bytes for the firmware as one transfer on the bulk OUT pipe.
    void write(std::string_view bytes);
    // Bytes that reached the host since the last call.
    std::string transfer();

    sim::UsbHost& host();

private:
    sim::Board& board_;
};

}  // namespace test
