// What is wired to a UART's pins. Placeholder until the part is modelled.
#pragma once

namespace sim {

class UartLine {
public:
    virtual ~UartLine() = default;
};

}  // namespace sim
