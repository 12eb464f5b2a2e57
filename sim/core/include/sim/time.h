// Virtual time: the clock counts CPU cycles at 80 MHz.
#pragma once
#include <cstdint>

namespace sim {

using Cycles = uint64_t;
inline constexpr uint64_t kCyclesPerSecond = 80'000'000;
inline constexpr Cycles kNever = UINT64_MAX;

constexpr Cycles seconds(uint64_t s) { return s * kCyclesPerSecond; }
constexpr Cycles ms(uint64_t m) { return m * (kCyclesPerSecond / 1000); }
constexpr Cycles us(uint64_t u) { return u * (kCyclesPerSecond / 1000000); }
// Cycles for `count` periods of a clock of `hz`, rounded to the nearest cycle.
constexpr Cycles periods_of(uint64_t count, uint64_t hz) {
    return hz == 0 ? kNever : (count * kCyclesPerSecond + hz / 2) / hz;
}
constexpr double to_ms(Cycles c) { return static_cast<double>(c) * 1000.0 / kCyclesPerSecond; }

}  // namespace sim
