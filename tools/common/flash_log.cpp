/*
 * Decodes the log records of a flash image and prints them as CSV. used_slots finds the slots that
 * hold something, decode_record turns the bytes of one slot into a FlashRecord, and csv_row writes
 * it under the columns of csv_header. Damage does not stop the work: a record that cannot be read
 * still yields a row, with the reason in its note, and a wrong CRC is only marked.
 */
#include "qlrt/flash_log.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "qlrt/board_link.h"

namespace qlrt {

bool record_erased(const uint8_t* record) {
    static constexpr auto kErased = [] {
        std::array<uint8_t, kRecordSize> a{};
        a.fill(0xFF);
        return a;
    }();
    return std::memcmp(record, kErased.data(), kRecordSize) == 0;
}

namespace {

// The 8-byte record of the flash test writer over an erased slot.
bool is_test_record(const uint8_t* p) {
    // The first two bytes are left out of the test, as they hold the serial number and differ
    // between records.
    for (unsigned i = 2; i < 8; ++i)
        if (p[i] != i) return false;
    for (unsigned i = 8; i < kRecordSize; ++i)
        if (p[i] != 0xFF) return false;
    return true;
}

std::string hex_byte(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%02X", v & 0xFF);
    return b;
}

}  // namespace

FlashRecord decode_record(unsigned slot, const uint8_t* p) {
    FlashRecord r;
    r.slot = slot;
    r.serial = unsigned(p[0]) << 8 | p[1];
    r.tag = p[2];
    const std::string serial_note =
        r.serial != slot ? "serial number " + std::to_string(r.serial) + " in slot " + std::to_string(slot) : "";
    // Returns a copy of r as filled so far, so the slot, serial and tag stay available to the
    // caller. This note does not mention a serial that differs from the slot.
    auto undecodable = [&](const std::string& why) {
        r.kind = FlashRecord::Kind::Undecodable;
        r.note = "undecodable: " + why;
        return r;
    };
    // This test must come before the tag check: byte 2 of a test record is 2, which would pass as
    // a port tag, and the record would then be refused for its function.
    if (is_test_record(p)) {
        r.kind = FlashRecord::Kind::TestRecord;
        r.tag = 0;
        r.note = "flash test record";
        if (!serial_note.empty()) r.note += "; " + serial_note;
        return r;
    }
    if (record_erased(p)) return undecodable("erased");
    if (r.tag != 1 && r.tag != 2) return undecodable("port tag " + hex_byte(r.tag));
    r.address = p[3];
    r.function = p[4];
    r.byte_count = p[5];
    if (r.function != 0x03) return undecodable("function " + hex_byte(r.function) + ", not a register read answer");
    // Answer: address, function, count, data, CRC (2): count + 5 bytes from offset 3.
    const unsigned count = r.byte_count;
    if (count == 0 || count % 2) return undecodable("byte count " + std::to_string(count));
    // Also keeps the reads below inside the record, the last of them being p[7 + count].
    if (3 + count + 5 > kRecordSize)
        return undecodable("answer of " + std::to_string(count + 5) + " bytes cut off by the record");
    if (count / 2 > kPolledRegisters)
        return undecodable(std::to_string(count / 2) + " registers, more than the " + std::to_string(kPolledRegisters) +
                           " polled");
    for (unsigned i = 0; i < count / 2; ++i) r.registers.push_back(uint16_t(p[6 + 2 * i] << 8 | p[7 + 2 * i]));
    // The CRC covers address, function, count and data, and is stored low byte first. A mismatch
    // still gives an Answer, with crc_ok false.
    const uint16_t crc = crc16_modbus(std::string_view(reinterpret_cast<const char*>(p + 3), count + 3));
    r.crc_ok = p[6 + count] == (crc & 0xFF) && p[7 + count] == (crc >> 8);
    r.kind = FlashRecord::Kind::Answer;

    // After the answer: a full stop and zeros, or bytes that arrived with it.
    std::vector<std::string> notes;
    if (!serial_note.empty()) notes.push_back(serial_note);
    // The first byte after the CRC: with a count of 4 the data is at 6 to 9, the CRC at 10 and 11,
    // and the search starts at 12. A full stop among the extra bytes ends the search early, and
    // what follows it is then checked as tail.
    unsigned stop = 8 + count;
    unsigned extra = 0;
    while (stop < kRecordSize && p[stop] != 0x2E) ++stop, ++extra;
    if (stop == kRecordSize) {
        notes.push_back("no full stop after the answer");
    } else {
        if (extra) notes.push_back(std::to_string(extra) + " bytes after the answer");
        for (unsigned i = stop + 1; i < kRecordSize; ++i)
            if (p[i] != 0) {
                // Only the first tail byte that is not zero is noted, to keep the note short.
                notes.push_back("tail byte " + std::to_string(i) + " is " + hex_byte(p[i]));
                break;
            }
    }
    for (size_t i = 0; i < notes.size(); ++i) r.note += (i ? "; " : "") + notes[i];
    return r;
}

std::string csv_header() {
    std::string h = "slot,serial,port,address,function,byte_count";
    for (unsigned i = 0; i < kPolledRegisters; ++i) h += ",reg" + std::to_string(i);
    h += ",crc_ok,note\n";
    return h;
}

namespace {
// A CSV field: quoted when it holds a comma or a quote.
std::string csv_field(const std::string& s) {
    // A quote inside a quoted field is doubled, so a "b" is written as "a ""b""".
    if (s.find_first_of(",\"\n") == std::string::npos) return s;
    std::string q = "\"";
    for (char c : s) {
        if (c == '"') q += '"';
        q += c;
    }
    return q + "\"";
}
}  // namespace

std::string csv_row(const FlashRecord& r) {
    std::string row = std::to_string(r.slot) + "," + std::to_string(r.serial) + ",";
    const bool answer = r.kind == FlashRecord::Kind::Answer;
    if (r.tag == 1) row += "UART0";
    else if (r.tag == 2) row += "UART1";
    row += ",";
    if (answer)
        row += std::to_string(r.address) + "," + std::to_string(r.function) + "," + std::to_string(r.byte_count);
    else row += ",,";
    // The number of register columns is fixed, as in csv_header; missing registers leave empty
    // fields, so crc_ok and note stay in their columns.
    for (unsigned i = 0; i < kPolledRegisters; ++i) {
        row += ",";
        if (i < r.registers.size()) row += std::to_string(r.registers[i]);
    }
    row += ",";
    if (answer) row += r.crc_ok ? "yes" : "no";
    row += ',';
    row += csv_field(r.note);
    row += '\n';
    return row;
}

std::vector<unsigned> used_slots(const uint8_t* image, size_t size) {
    std::vector<unsigned> out;
    // A slot counts only when its whole record lies inside the image, so a cut-off last slot is
    // not read. Erased slots are skipped without ending the search, as used ones may follow.
    for (unsigned k = 0; size_t{k} * kSlotSize + kRecordSize <= size; ++k)
        if (!record_erased(image + size_t{k} * kSlotSize)) out.push_back(k);
    return out;
}

}  // namespace qlrt
