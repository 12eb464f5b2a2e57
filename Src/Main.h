// Main loop: the due tick flags, then every port's transmit and receive turn.
#pragma once

// One pass without the USB receive step: the tick work, the USB pump and every
// port's turn. For a command that waits for the host (the flash listing), so
// the rest of the board goes on meanwhile.
void Main_Loop_Serve(void);
