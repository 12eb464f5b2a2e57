// CRC-16/MODBUS for tests, written apart from the firmware's (table-driven).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace test {

uint16_t crc16_modbus(std::string_view bytes);
// The CRC as the four upper-case hexadecimal digits that frame a line.
std::string crc_digits(std::string_view bytes);
// A command or report line as it travels: LF, text, CRC digits, CR.
std::string framed(std::string_view text);

}  // namespace test
