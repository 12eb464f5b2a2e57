// The board's fixed limits that the other side of a link must agree with: the
// command line, the SPI NOR flash and its device log, the Modbus poll, the CAN
// transmit ring. The firmware, the virtual board's parts and the host tools
// all take them from here, so this header needs nothing of the firmware's.
#pragma once
#include <cstddef>
#include <cstdint>

// Longest command text the parser takes: a 127-character frame (line feed and
// carriage return not counted) less its four CRC digits.
inline constexpr std::size_t TERMINAL_TEXT_MAX = 123;
inline constexpr std::size_t TERMINAL_CRC_DIGITS = 4;

// The SPI NOR flash on SSI0: 8 MiB, addresses past the end wrap to 0; 4 KiB
// erase sectors, 256-byte program pages.
inline constexpr std::uint32_t SPI_FLASH_SIZE = 0x800000;
inline constexpr std::uint32_t SPI_FLASH_SECTOR_SIZE = 0x1000;
inline constexpr std::uint32_t SPI_FLASH_PAGE_SIZE = 256;

// The device log: record n (87 bytes) at the start of slot n (1 KiB); the
// numbering starts over after the last slot, 7812 at 0x7A1000.
inline constexpr std::uint32_t LOG_RECORD_SIZE = 87;
inline constexpr std::uint32_t LOG_SLOT_SIZE = 1024;
inline constexpr std::uint16_t LOG_LAST_SLOT = 7812;
inline constexpr unsigned LOG_SLOTS = LOG_LAST_SLOT + 1u;
static_assert(std::uint32_t{LOG_LAST_SLOT} * LOG_SLOT_SIZE + LOG_SLOT_SIZE <= SPI_FLASH_SIZE);
static_assert(LOG_RECORD_SIZE <= LOG_SLOT_SIZE && SPI_FLASH_SECTOR_SIZE % LOG_SLOT_SIZE == 0);

// Holding registers the board asks each Modbus device for, and so the
// registers of a logged answer.
inline constexpr unsigned MODBUS_POLL_REGISTERS = 36;

// Frames the CAN0 transmit ring holds (one slot stays free: 179 wait at most).
inline constexpr std::uint8_t CAN0_RING_SIZE = 180;
