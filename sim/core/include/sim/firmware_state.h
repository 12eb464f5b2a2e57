// The firmware's writable statics (its data and bss), which the host build's
// linker gathers into ranges of their own (cmake/firmware-state.ld). A board
// saves them at its first power-on in the process and puts them back at every
// later one, so each board starts the firmware from its load-time state.
#pragma once
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace sim::firmware_state {

using Range = std::pair<const uint64_t*, const uint64_t*>;

// The data and bss ranges; empty when the program was linked without them.
std::vector<Range> ranges();
// The bss range alone: the variables the firmware changes as it works (its
// initialised data changes only by host commands, which come with register
// accesses; in the sanitizer builds the data range is mostly their tables).
std::vector<Range> working_ranges();
size_t bytes();
// Saves the statics the first time, restores the saved image afterwards.
void save_or_restore();

}  // namespace sim::firmware_state
