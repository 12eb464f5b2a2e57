// What executes the firmware on the virtual chip. Two cores drive the same bus,
// models and clock:
//  - the host core runs the firmware compiled for Linux on a thread of its own,
//    preempted at register accesses (Machine's built-in path, no Core object);
//  - the instruction core (InstructionCore) executes the chip image instruction by
//    instruction, with interrupts at any instruction boundary.
#pragma once
#include <cstdint>
#include <string>

#include "sim/time.h"

namespace sim {

class Core {
public:
    virtual ~Core() = default;
    virtual const char* name() const = 0;
    // Runs the firmware until the clock reaches `t` or the core stops or halts;
    // false once the core has stopped for good.
    virtual bool run_until(Cycles t) = 0;
};

}  // namespace sim
