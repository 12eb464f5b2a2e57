// Shared by the UART board tests: recording devices on the UART lines, the
// once-a-second poll, Modbus answers and the flash records they become.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "SystemTickTimer.h"
#include "board_fixture.h"
#include "crc.h"
#include "sim/spi_flash.h"
#include "sim/uart_line.h"

namespace uart_test {

using Bytes = std::vector<uint8_t>;

inline const Bytes kPoll = {0xAA, 0x03, 0x00, 0x00, 0x00, 0x24, 0x5C, 0x0A};

using test::with_crc;

// A read-holding-registers answer with `count` registers: register r holds seed + r.
inline Bytes answer(unsigned count, uint16_t seed = 0x1200) {
    Bytes b = {0xAA, 0x03, static_cast<uint8_t>(2 * count)};
    for (unsigned r = 0; r < count; ++r) {
        b.push_back(static_cast<uint8_t>((seed + r) >> 8));
        b.push_back(static_cast<uint8_t>((seed + r) & 0xFF));
    }
    return with_crc(b);
}

// The 87-byte flash record of `packet`: SN high, SN low, tag, the packet, ".", zeros.
inline Bytes record(uint16_t sn, uint8_t tag, const Bytes& packet) {
    Bytes r(3 + packet.size() + 1, 0x00);
    r[0] = static_cast<uint8_t>(sn >> 8);
    r[1] = static_cast<uint8_t>(sn & 0xFF);
    r[2] = tag;
    std::copy(packet.begin(), packet.end(), r.begin() + 3);
    r.back() = '.';
    r.resize(87, 0x00);
    return r;
}

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

class UartBoardTest : public BoardTest {
protected:
    // Recording devices take the place of whatever is wired to the ports.
    void plug(unsigned port, sim::UartRecorder& device) { board.uart_line[port]->attach(&device); }
    void plug_recorders() {
        plug(0, dev0);
        plug(1, dev1);
        plug(7, dev7);
    }
    // Runs until the once-a-second poll has just gone out, so the next second is quiet.
    void wait_after_poll() {
        for (int i = 0; i < 1100 && !(FW(SysTickCounter) >= 5 && FW(SysTickCounter) < 10); ++i) run_ms(1);
    }
    Bytes slot(unsigned n, uint32_t count = 87) const { return board.flash->bytes(n << 10, count); }
    sim::UartRecorder dev0, dev1, dev7;  // for UART0, UART1 and UART7, once plugged
};

}  // namespace uart_test
