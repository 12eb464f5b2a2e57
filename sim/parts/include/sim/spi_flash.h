// SPI NOR flash on SSI0. Placeholder until the part is modelled.
#pragma once

namespace sim {

class SpiFlash {
public:
    virtual ~SpiFlash() = default;
};

}  // namespace sim
