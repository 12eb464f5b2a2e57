/*
 * Plays a Modbus slave on a simulated serial line: characters gather in one buffer until the line
 * has been quiet long enough, then the frame is checked, counted and possibly answered. receive
 * restarts the silence timer with every character, end_of_frame empties the buffer, and answer
 * builds the reply, which goes out after a turnaround delay. Both timers are scheduler events
 * whose ids sit in s_, with 0 meaning that none is pending.
 */
#include "sim/modbus_device.h"

#include <utility>

namespace sim {

// The CRC goes low byte first, unlike the register values: a CRC of 0x1234 is appended as 0x34,
// 0x12.
std::vector<uint8_t> modbus_frame(std::vector<uint8_t> bytes) {
    const uint16_t crc = crc16_modbus(bytes.data(), bytes.size());
    bytes.push_back(static_cast<uint8_t>(crc & 0xFF));
    bytes.push_back(static_cast<uint8_t>(crc >> 8));
    return bytes;
}

namespace {
constexpr uint8_t kReadHolding = 0x03;
constexpr uint8_t kIllegalFunction = 0x01, kIllegalAddress = 0x02, kIllegalValue = 0x03;
}  // namespace

ModbusDevice::ModbusDevice(Machine& m, uint8_t address, uint32_t baud) : m_(m), address_(address), baud_(baud) {}

ModbusDevice::~ModbusDevice() {
    // Both callbacks capture this, so neither may stay scheduled once the object is gone.
    if (s_.silence_event) m_.sched().cancel(s_.silence_event);
    if (s_.answer_event) m_.sched().cancel(s_.answer_event);
}

uint16_t ModbusDevice::default_value(unsigned reg, Cycles at) {
    // Register 2 read at 350 ms gives 2 * 1000 + 3 = 2003. The cast keeps the low 16 bits, so
    // register numbers from 66 up wrap.
    return static_cast<uint16_t>(reg * 1000u + (at / ms(100)) % 1000u);
}

Cycles ModbusDevice::silence() const {
    if (baud_ == 0 || baud_ > 19200) return us(1750);
    return periods_of(35, baud_);  // 3.5 characters of 10 bits
}

void ModbusDevice::receive(uint8_t data, unsigned errors) {
    if (errors) s_.frame_bad = true;
    // Characters past kMaxFrame are dropped, but the timer still restarts, so an overlong frame is
    // counted as one bad frame when the line falls silent.
    if (s_.frame.size() < kMaxFrame) s_.frame.push_back(data);
    else s_.frame_bad = true;
    if (s_.silence_event) m_.sched().cancel(s_.silence_event);
    s_.silence_event = m_.sched().after(silence(), [this] {
        s_.silence_event = 0;
        end_of_frame();
    });
}

std::vector<uint8_t> ModbusDevice::answer(const std::vector<uint8_t>& req, Cycles at) const {
    if (req.size() < 4) return {};
    const std::size_t n = req.size() - 2;
    if (crc16_modbus(req.data(), n) != (req[n] | req[n + 1] << 8)) return {};
    if (req[0] != address_) return {};  // another device, or a broadcast (never answered)
    const uint8_t function = req[1];
    if (function != kReadHolding)
        return modbus_frame({address_, static_cast<uint8_t>(function | 0x80), kIllegalFunction});
    if (req.size() != 8) return {};
    const unsigned start = unsigned(req[2]) << 8 | req[3];
    const unsigned count = unsigned(req[4]) << 8 | req[5];
    // 125 registers make 250 data bytes, which still fits the one-byte count field of the reply.
    if (count < 1 || count > 125) return modbus_frame({address_, 0x83, kIllegalValue});
    if (start + count > kRegisters) return modbus_frame({address_, 0x83, kIllegalAddress});
    std::vector<uint8_t> r = {address_, kReadHolding, static_cast<uint8_t>(2 * count)};
    for (unsigned i = start; i < start + count; ++i) {
        const uint16_t v = values ? values(i, at) : default_value(i, at);
        r.push_back(static_cast<uint8_t>(v >> 8));
        r.push_back(static_cast<uint8_t>(v & 0xFF));
    }
    return modbus_frame(std::move(r));
}

void ModbusDevice::end_of_frame() {
    std::vector<uint8_t> req = std::move(s_.frame);
    const bool bad = s_.frame_bad;
    // A moved-from vector has unspecified contents, so it is emptied explicitly before the next
    // frame.
    s_.frame.clear();
    s_.frame_bad = false;
    ++stats.frames;
    last_request = req;
    const size_t n = req.size();
    if (bad || n < 4 || crc16_modbus(req.data(), n - 2) != (req[n - 2] | req[n - 1] << 8)) {
        ++stats.bad_frames;
        return;
    }
    if (req[0] != address_) {
        ++stats.not_addressed;
        return;
    }
    std::vector<uint8_t> r = answer(req, m_.now());
    // CRC and address have passed by now, so an empty reply means a read request that is not 8
    // bytes long.
    if (r.empty()) {
        ++stats.bad_frames;
        return;
    }
    if (r[1] & 0x80) ++stats.exceptions;
    else ++stats.answered;
    // A newer request replaces a reply that is still waiting out its turnaround.
    if (s_.answer_event) m_.sched().cancel(s_.answer_event);
    s_.answer_event = m_.sched().after(turnaround, [this, r = std::move(r)] {
        s_.answer_event = 0;
        last_response = r;
        send(r);
    });
}

}  // namespace sim
