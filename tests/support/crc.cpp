/*
 * Computes the CRC one byte at a time from a table built at compile time, and wraps text lines and
 * binary frames with the result.
 */
#include "crc.h"

#include <array>
#include <cstdio>

namespace test {

namespace {
// Reflected polynomial 0x8005.
constexpr std::array<uint16_t, 256> make_table() {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t r = static_cast<uint16_t>(i);
        // Each step shifts out one bit, low bit first; 0xA001 is 0x8005 with its bits reversed.
        // Entry 1 goes 0x0001, 0xA001, 0xF001 and ends at 0xC0C1.
        for (int b = 0; b < 8; ++b) r = static_cast<uint16_t>((r >> 1) ^ ((r & 1) ? 0xA001 : 0));
        t[i] = r;
    }
    return t;
}
constexpr auto kTable = make_table();
}  // namespace

uint16_t crc16_modbus(std::string_view bytes) {
    uint16_t crc = 0xFFFF;
    for (unsigned char c : bytes) crc = static_cast<uint16_t>((crc >> 8) ^ kTable[(crc ^ c) & 0xFF]);
    return crc;
}

std::string crc_digits(std::string_view bytes) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", crc16_modbus(bytes));
    return buf;
}

std::string framed(std::string_view text) {
    std::string line = "\n";
    line += text;
    // The CRC covers the text alone, not the line feed before it.
    line += crc_digits(text);
    line += '\r';
    return line;
}

std::vector<uint8_t> with_crc(std::vector<uint8_t> frame) {
    const uint16_t crc = crc16_modbus(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    return frame;
}

}  // namespace test
