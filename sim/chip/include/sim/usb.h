// USB controller model (device mode). Placeholder interface; see usb.cpp.
#pragma once
#include <cstdint>

#include "sim/machine.h"
#include "sim/peripheral.h"

namespace sim {

class UsbController : public Peripheral {
public:
    explicit UsbController(Machine& m);
    const char* name() const override { return "USB0"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;

private:
    Machine& m_;
};

}  // namespace sim
