#include "uart_log.h"

#include "SSI0.h"
#include "System.h"

namespace uart_log {

namespace {

constexpr DBYTE kRecordHeader = 3;  // SN high, SN low, port tag
constexpr DBYTE kRecordCapacity = sizeof(Terminal_Message::Total_Message);
// Assembled bytes that fit in the record buffer together with the header and the ".".
constexpr DBYTE kMaxPacket = kRecordCapacity - kRecordHeader - 1;
static_assert(kMaxPacket == 124 && RECORD_SIZE <= kRecordCapacity);
static_assert(sizeof(Terminal_Message::Total_Message_Length) == 1 && kRecordCapacity <= 255);

void append(Terminal_Message& m, BYTE b) {
    if (m.Total_Message_Length < kRecordCapacity) m.Total_Message[m.Total_Message_Length++] = b;
}

void build_record(const UartLogPort& log) {
    Terminal_Message& m = *log.record;
    for (BYTE& b : m.Total_Message) b = 0;
    m.Total_Message_Length = 0;
    const DBYTE sn = Flash_Data_SN;
    append(m, static_cast<BYTE>(sn >> 8));
    append(m, static_cast<BYTE>(sn & 0xFF));
    append(m, log.tag);
    DBYTE n = *log.command_counter;
    if (n > kMaxPacket) n = kMaxPacket;
    for (DBYTE i = 0; i < n; ++i) append(m, log.command_buffer[i]);
    append(m, '.');
}

// Answer of L data bytes with its CRC, low byte first, as the device sent it.
bool crc_ok(const BYTE* packet) {
    const DBYTE n = static_cast<DBYTE>(packet[2] + 3u);
    return CRC16_ModBus(packet, n) == static_cast<DBYTE>(packet[n] | packet[n + 1] << 8);
}

void store(const UartLogPort& log) {
    build_record(log);
    log.store();
    Flash_Data_SN = next_serial(Flash_Data_SN);
}

void restart(const UartLogPort& log) {
    *log.command_counter = 0;
    log.command_buffer[0] = 0xFF;
    log.command_buffer[1] = 0xFF;
}

// A completed answer: stored (past a loss only with a correct CRC), then the
// buffer starts over.
void finish(const UartLogPort& log) {
    if (!*log.after_loss || crc_ok(log.command_buffer)) store(log);
    *log.after_loss = 0;
    restart(log);
}

}  // namespace

void rx_process(const UartLogPort& log) {
    // The usual pass: nothing received, nothing lost.
    if (uart_port::rx_idle(log.port)) return;
    uart_port::rx_drain(log.port);
    BYTE* const packet = log.command_buffer;
    DBYTE& count = *log.command_counter;
    bool complete = false;
    BYTE b;
    for (;;) {
        if (!uart_port::rx_take(log.port, &b)) {
            BYTE last;
            if (!uart_port::rx_overrun(log.port, &last)) break;
            // Bytes were lost here: an answer completed before the loss is kept,
            // one under way is dropped whole. Past the loss the first answer is
            // logged only when its CRC proves it whole (a fragment of the lost
            // one may begin with the same two bytes).
            if (complete && (!*log.after_loss || crc_ok(packet))) store(log);
            complete = false;
            restart(log);
            *log.after_loss = 1;
            continue;
        }
        // Bytes after a completed answer are appended to it, but not round
        // the buffer's end: the wrap would write over the answer's start.
        if (complete && count + 1u >= log.command_size) {
            finish(log);
            complete = false;
        }
        packet[count] = b;
        if (++count >= log.command_size) count = 0;
        // Address, function and a byte count L delimit the answer: L + 5 bytes with the CRC.
        if (packet[0] == ANSWER_ADDRESS && packet[1] == ANSWER_FUNCTION && packet[2] != 0 && count >= packet[2] + 5u)
            complete = true;
        // Positions 0 and 1 may still hold an earlier packet; 0xFF there after a record.
        if (packet[0] != ANSWER_ADDRESS && packet[1] != ANSWER_FUNCTION) count = 0;
    }
    if (complete) finish(log);
}

void store_record(Terminal_Message& record) {
    SPIFlash_Program_Page(record.Total_Message, slot_address(Flash_Data_SN), RECORD_SIZE);
}

}  // namespace uart_log
