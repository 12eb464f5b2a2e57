// Modbus RTU device on a UART line. Placeholder until the part is modelled.
#pragma once

namespace sim {

class ModbusDevice {
public:
    virtual ~ModbusDevice() = default;
};

}  // namespace sim
