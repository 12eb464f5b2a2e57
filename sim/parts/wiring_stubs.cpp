// Board wiring of the parts that are not modelled yet. Each part's own file
// replaces its stub here when it exists.
#include "sim/board.h"

namespace sim {

void Board::wire_flash() {}
void Board::wire_usb() {}
void Board::wire_uarts() {}

}  // namespace sim
