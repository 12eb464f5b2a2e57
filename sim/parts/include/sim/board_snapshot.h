// A board in memory, to go back to: every model's state, the clock and its
// events, the virtual USB host, the CAN bus and its nodes, the UART lines, the
// flash and EEPROM arrays, and the firmware's statics and parked stack.
//
// Taken between runs of a board on the host core and put back into the same
// board (the events are closures bound to the models, which stay where they
// are), so that a run after restore() starts from the board exactly as it
// was. The board's wiring must be what it was: a UART device or CAN node added
// since is refused. What the user hooks (on_receive, monitor, on_access, ...)
// hold is left alone.
//
//   sim::BoardSnapshot snap(board);     // booted, enumerated
//   ... run an input ...
//   snap.restore();                     // and the next input starts here
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "sim/board.h"

namespace sim {

class BoardSnapshot {
public:
    // Throws std::runtime_error when the board cannot be taken (the firmware
    // runs on the instruction core, or is not parked).
    explicit BoardSnapshot(Board& board);
    ~BoardSnapshot();
    BoardSnapshot(const BoardSnapshot&) = delete;
    BoardSnapshot& operator=(const BoardSnapshot&) = delete;

    void restore();
    // Where the board now differs from the snapshot, one entry a model or
    // part ("UART1 state", "scheduler queue", "firmware statics at +0x1A8",
    // ...); empty when it is the board as it was taken.
    std::vector<std::string> differences() const;

    struct Saved;

private:
    Board& board_;
    std::unique_ptr<Saved> saved_;
};

}  // namespace sim
