// System bus of the virtual chip: address decoding, clock gates, bus faults.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/peripheral.h"

namespace sim {

class Bus {
public:
    Bus() = default;
    Bus(const Bus&) = delete;  // the page slots point into the regions
    Bus& operator=(const Bus&) = delete;
    // Gate: returns true while the peripheral is clocked; `gate_name` names the
    // clock-gate bit in fault messages (for example "RCGCUART bit 1").
    using Gate = std::function<bool()>;
    // A range overlapping one mapped already is refused (std::logic_error): a
    // machine's bus carries one chip for the machine's life.
    void map(uint32_t base, uint32_t size, Peripheral* p, Gate gate = {}, std::string gate_name = {});

    struct Region {
        uint32_t base;
        uint32_t size;
        Peripheral* p;
        Gate gate;
        std::string gate_name;
    };
    // The region at addr, or nullptr.
    const Region* find(uint32_t addr) const;
    // Fault text for an access that cannot complete, or empty when it can.
    std::string check(uint32_t addr, unsigned size, bool write) const;
    static std::string describe(const Region& r, uint32_t addr);

private:
    std::vector<Region> regions_;
    // Pages of 4 KiB that one region covers whole, remembered from earlier look-ups.
    static constexpr uint32_t kPageSize = 0x1000;
    struct PageSlot {
        uint32_t page = ~0u;
        const Region* region = nullptr;
    };
    mutable std::array<PageSlot, 64> pages_{};
};

}  // namespace sim
