// Reception of the device answers on UART0 and UART1 and their flash records.
// Both ports share the record numbering (Flash_Data_SN): one record of 87
// bytes per answer, in its own 1 KiB slot.
#pragma once
#include "Terminal.h"
#include "Type.h"
#include "board_limits.h"
#include "uart_port.h"

struct UartLogPort {
    const UartPort& port;
    BYTE* command_buffer;  // assembly buffer of command_size bytes
    DBYTE command_size;
    DBYTE* command_counter;  // bytes assembled
    Terminal_Message* record;
    BYTE tag;             // port tag in the record: 1 = UART0, 2 = UART1
    void (*store)(void);  // writes the record (UARTn_Rx_Terminal_ACK)
    BYTE* after_loss;     // set by a receive overrun: the next answer must pass its CRC
};

namespace uart_log {

inline constexpr QBYTE RECORD_SIZE = LOG_RECORD_SIZE;
inline constexpr DBYTE LAST_SLOT = LOG_LAST_SLOT;
inline constexpr QBYTE SLOT_SIZE = LOG_SLOT_SIZE;
// The one slot rule of the flash records (the log's and the test records):
// record `sn` starts at sn x 1 KiB, and the numbering starts over after LAST_SLOT.
constexpr QBYTE slot_address(DBYTE sn) { return static_cast<QBYTE>(sn) * SLOT_SIZE; }
constexpr DBYTE next_serial(DBYTE sn) { return sn >= LAST_SLOT ? 0 : static_cast<DBYTE>(sn + 1); }
static_assert(slot_address(LAST_SLOT) == 0x7A1000 && next_serial(LAST_SLOT - 1) == LAST_SLOT);
inline constexpr BYTE ANSWER_ADDRESS = 0xAA;
inline constexpr BYTE ANSWER_FUNCTION = 0x03;

// One pass: drain the receive FIFO, assemble the answer and, once complete,
// build its record, store it and advance Flash_Data_SN.
void rx_process(const UartLogPort& log);
// Writes the first 87 bytes of the record to the slot of Flash_Data_SN.
void store_record(Terminal_Message& record);

}  // namespace uart_log
