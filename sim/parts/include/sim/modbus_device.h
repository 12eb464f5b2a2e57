// Modbus RTU slave on a UART line: read holding registers (function 3) from
// 36 registers whose values follow virtual time.
//
// Frames are delimited by 3.5 character times of silence (1.75 ms above
// 19200 bit/s). A frame with a bad CRC, a receive error or another address is
// ignored; a bad function or register range gets an exception response. The
// answer leaves after a short turnaround, at the device's own bit rate.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "sim/crc16.h"
#include "sim/machine.h"
#include "sim/uart_line.h"

namespace sim {

// The bytes with their CRC-16/MODBUS appended, low byte first.
std::vector<uint8_t> modbus_frame(std::vector<uint8_t> bytes);

class ModbusDevice : public UartPeer {
    friend class BoardSnapshot;  // copies the state in and out
public:
    static constexpr unsigned kRegisters = 36;
    static constexpr unsigned kMaxFrame = 256;

    explicit ModbusDevice(Machine& m, uint8_t address = 0xAA, uint32_t baud = 115200);
    ~ModbusDevice() override;

    uint32_t baud() const override { return baud_; }
    void set_baud(uint32_t baud) { baud_ = baud; }
    uint8_t address() const { return address_; }
    void receive(uint8_t data, unsigned errors) override;

    // Holding register values at a moment of virtual time; tests may replace it.
    std::function<uint16_t(unsigned reg, Cycles at)> values = default_value;
    // Register r reads r × 1000 plus the tenths of seconds since power-on, modulo 1000.
    static uint16_t default_value(unsigned reg, Cycles at);
    // The answer as the device would give it to `request` at time `at`; empty when it stays silent.
    std::vector<uint8_t> answer(const std::vector<uint8_t>& request, Cycles at) const;

    // Time from the end of a request (its silent interval) to the first answer byte.
    Cycles turnaround = us(500);

    struct Stats {
        unsigned frames = 0;         // frames delimited by silence
        unsigned answered = 0;       // normal responses sent
        unsigned exceptions = 0;     // exception responses sent
        unsigned bad_frames = 0;     // receive errors, bad CRC or too short
        unsigned not_addressed = 0;  // good frames for another address or broadcast
    } stats;
    std::vector<uint8_t> last_request;   // the last frame delimited, as received
    std::vector<uint8_t> last_response;  // the last answer sent

    // The frame being received and the device's two timers.
    struct State {
        std::vector<uint8_t> frame;
        bool frame_bad = false;  // a receive error or an overlong frame
        Scheduler::Id silence_event = 0, answer_event = 0;
        bool operator==(const State&) const = default;
    };
    const State& state() const { return s_; }

private:
    Cycles silence() const;
    void end_of_frame();

    Machine& m_;
    uint8_t address_;
    uint32_t baud_;
    State s_;
};

}  // namespace sim
