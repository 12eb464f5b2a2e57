// UART model (PL011-derived). Placeholder interface; see uart.cpp.
#pragma once
#include <cstdint>

#include "sim/machine.h"
#include "sim/peripheral.h"

namespace sim {

class Uart : public Peripheral {
public:
    Uart(Machine& m, unsigned index);
    const char* name() const override { return name_; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;

private:
    Machine& m_;
    unsigned index_;
    char name_[8];
};

}  // namespace sim
