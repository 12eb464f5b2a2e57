// Register-level device model interface, in the shape of QEMU/Renode models:
// state, reset(), read(offset, size), write(offset, value, size).
#pragma once
#include <cstdint>

namespace sim {

class Peripheral {
public:
    virtual ~Peripheral() = default;
    virtual const char* name() const = 0;
    virtual uint32_t read(uint32_t offset, unsigned size) = 0;
    virtual void write(uint32_t offset, uint32_t value, unsigned size) = 0;
    virtual void reset() {}
    // Datasheet name of the register at offset, or nullptr when there is none.
    virtual const char* reg_name(uint32_t offset) const { (void)offset; return nullptr; }
};

}  // namespace sim
