// The board's device log in the SPI flash: one 87-byte record at the start of
// each 1 KiB slot. A record holds the serial number (high byte first), the
// port tag (1 UART0, 2 UART1), the Modbus RTU answer as received, a full stop
// and zeros. The board's flash test writer leaves 8-byte records instead: the
// serial number and the bytes 2 to 7.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "board_limits.h"

namespace qlrt {

inline constexpr uint32_t kSlotSize = LOG_SLOT_SIZE;
inline constexpr uint32_t kRecordSize = LOG_RECORD_SIZE;
inline constexpr uint32_t kFlashSize = SPI_FLASH_SIZE;
// Slots the log uses: 0 to 7812.
inline constexpr unsigned kLogSlots = LOG_SLOTS;
// Registers the board asks for, and so the register columns of the CSV.
inline constexpr unsigned kPolledRegisters = MODBUS_POLL_REGISTERS;

struct FlashRecord {
    enum class Kind { Answer, TestRecord, Undecodable };
    unsigned slot = 0;
    Kind kind = Kind::Undecodable;
    unsigned serial = 0;
    unsigned tag = 0;  // 1 UART0, 2 UART1, anything else: not a port
    uint8_t address = 0, function = 0, byte_count = 0;
    std::vector<uint16_t> registers;
    bool crc_ok = false;
    // Why an undecodable record does not decode, or what is odd about one that
    // does (the serial number differs from the slot, bytes after the answer).
    std::string note;
};

// Whether the record area (the first 87 bytes of a slot) is unwritten.
bool record_erased(const uint8_t* record);
// Decodes the 87 bytes at the start of slot `slot`.
FlashRecord decode_record(unsigned slot, const uint8_t* record);

// The CSV header and one row (each ends in a line feed).
std::string csv_header();
std::string csv_row(const FlashRecord& r);

// The written slots of a flash image, in slot order: every slot whose record
// area is not erased.
std::vector<unsigned> used_slots(const uint8_t* image, size_t size);

}  // namespace qlrt
