// One classic CAN frame as the virtual bus, its bridges and the host tools see it.
#pragma once
#include <array>
#include <cstdint>

namespace sim {

struct CanFrame {
    uint32_t id = 0;  // 11-bit standard or 29-bit extended identifier
    bool extended = false;
    bool remote = false;  // remote (RTR) frame: no data on the wire
    uint8_t dlc = 0;      // length code as on the wire, 0..15; data bytes carried: size()
    std::array<uint8_t, 8> data{};

    unsigned size() const { return remote ? 0u : (dlc > 8 ? 8u : dlc); }
    bool operator==(const CanFrame&) const = default;
};

}  // namespace sim
