// What is wired to a UART's pins: the far end of the port's two wires.
//
// A device (a UartPeer) plugs into a port's line. The line gives it a
// receiver that samples the board's transmit wire at the device's own bit
// rate, and a transmitter that sends the device's bytes back to back at that
// rate. A device with rate 0 follows the port's current setting, as a bridge
// to a host serial device does. Characters pass only while the port's pins
// are routed to the UART (AFSEL, PCTL and DEN).
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/chip.h"
#include "sim/uart.h"

namespace sim {

class UartLine;

class UartPeer {
public:
    UartPeer() = default;
    virtual ~UartPeer();
    UartPeer(const UartPeer&) = delete;
    UartPeer& operator=(const UartPeer&) = delete;

    // Bit rate of this device's transceiver, 8N1; 0 follows the port's format.
    virtual uint32_t baud() const = 0;
    // A character this device's receiver took from the board's transmit wire;
    // `errors` holds kSerialFramingError / kSerialParityError / kSerialBreak.
    virtual void receive(uint8_t data, unsigned errors) = 0;

    // Sends bytes from this device: queued, then back to back at its rate.
    // Nothing is sent while the device is not plugged in.
    void send(uint8_t b);
    void send(const uint8_t* p, std::size_t n);
    void send(const std::vector<uint8_t>& bytes) { send(bytes.data(), bytes.size()); }
    void send(std::string_view text) { send(reinterpret_cast<const uint8_t*>(text.data()), text.size()); }

    UartLine* line() const { return line_; }

private:
    friend class UartLine;
    UartLine* line_ = nullptr;
};

// A device for tests: records what it receives, sends what it is given.
class UartRecorder : public UartPeer {
    friend class BoardSnapshot;  // copies the state in and out
public:
    explicit UartRecorder(uint32_t baud = 115200) : baud_(baud) {}
    uint32_t baud() const override { return baud_; }
    void set_baud(uint32_t baud) { baud_ = baud; }
    void receive(uint8_t data, unsigned errors) override;

    struct Char {
        uint8_t data;
        unsigned errors;
        Cycles at;  // when the character was complete
    };
    std::vector<Char> chars;
    std::vector<uint8_t> bytes() const;
    std::string text() const;
    unsigned errors() const;  // characters received with an error flag
    void clear() { chars.clear(); }
    std::function<void(uint8_t data, unsigned errors)> on_receive;

private:
    uint32_t baud_;
};

class UartLine {
    friend class BoardSnapshot;  // copies the state in and out
public:
    UartLine(Chip& chip, unsigned index);
    ~UartLine();
    UartLine(const UartLine&) = delete;
    UartLine& operator=(const UartLine&) = delete;

    unsigned index() const { return index_; }
    Uart& uart() const { return *chip_.uart[index_]; }
    Machine& machine() const { return chip_.machine; }

    // Plugs a device in, replacing the one there; nullptr leaves the line open.
    void attach(UartPeer* peer);
    // Unplugs `peer` if it is the one attached (any device when nullptr).
    void detach(UartPeer* peer = nullptr);
    UartPeer* peer() const { return peer_; }

    // The attached device's transmitter (UartPeer::send ends here).
    void send(const uint8_t* p, std::size_t n);
    std::size_t pending() const { return tx_queue_.size() + (tx_event_ ? 1 : 0); }

    // Format the far end uses now: the device's rate, or the port's format when it follows the port.
    SerialFormat far_format() const;
    // Whether the port's receive / transmit pin is routed to the UART.
    bool rx_pin_routed() const;
    bool tx_pin_routed() const;

    // Characters the board put on its transmit wire while routed, and those
    // the device sent that reached the board's receive pin.
    uint64_t chars_out = 0;
    uint64_t chars_in = 0;

private:
    void from_board(const SerialFrame& f);
    void to_device(uint8_t data, unsigned errors);
    void start_tx(Cycles start);

    Chip& chip_;
    unsigned index_;
    UartPeer* peer_ = nullptr;
    SerialReceiver device_rx_;
    std::deque<uint8_t> tx_queue_;
    Scheduler::Id tx_event_ = 0;
};

}  // namespace sim
