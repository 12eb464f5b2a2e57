// CRC-16/MODBUS for tests, written apart from the firmware's (table-driven).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace test {

uint16_t crc16_modbus(std::string_view bytes);
// The CRC as the four upper-case hexadecimal digits that frame a line.
std::string crc_digits(std::string_view bytes);
// A command or report line as it travels: LF, text, CRC digits, CR.
std::string framed(std::string_view text);
// A binary Modbus RTU frame with its CRC appended, low byte first.
std::vector<uint8_t> with_crc(std::vector<uint8_t> frame);

}  // namespace test
