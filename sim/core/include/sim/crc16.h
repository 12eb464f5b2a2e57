// CRC-16/MODBUS (reflected 0x8005, initial 0xFFFF), sent low byte first in a
// Modbus frame and as four hexadecimal digits in the board's text lines: the
// one host-side implementation, for the models and the host tools.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sim {

constexpr uint16_t crc16_modbus(const uint8_t* p, std::size_t n) {
    uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1u) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001u) : crc >> 1;
    }
    return crc;
}

inline uint16_t crc16_modbus(std::string_view s) {
    return crc16_modbus(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace sim
