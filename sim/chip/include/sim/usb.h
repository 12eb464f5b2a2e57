// USB controller model, device mode (Mentor-derived core of the TM4C123).
//
// Firmware side: the register block at USB0_BASE, with the endpoint RAM behind
// the FIFO registers, clear-on-read interrupt status and the USB0 interrupt
// line. Bus side: the transactions a host puts on the cable (bus reset, SOF,
// SETUP, IN and OUT tokens), answered the way the silicon answers them.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hw/regs_usb.h"
#include "sim/machine.h"
#include "sim/peripheral.h"

namespace sim {

class UsbController : public Peripheral {
    friend class BoardSnapshot;  // copies the state in and out
public:
    explicit UsbController(Machine& m);
    ~UsbController() override;
    const char* name() const override { return "USB0"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override;
    const char* reg_name(uint32_t offset) const override;

    // Board wiring: why the PHY cannot signal on the cable (USB PLL off, pins
    // not handed to the USB function, ...), or nullptr when it can.
    std::function<const char*()> wiring_fault;
    // True while the USB PLL is powered but has not locked yet: the controller
    // has no clock to connect with (system control answers).
    std::function<bool()> pll_settling;
    // Called when the firmware switches the D+ pull-up on or off (POWER.SOFTCONN,
    // or a module reset), however briefly it stays.
    std::function<void(bool)> on_pullup;
    // Level of USB0ID as the controller sees it: high = B-device (the board's
    // connector leaves it floating).
    std::function<bool()> id_high;

    // ---- Bus side, used by the virtual USB host -------------------------------
    enum class Handshake { Ack, Nak, Stall, Timeout };

    // VBUS from the host's port.
    void set_vbus(bool on);
    bool vbus() const { return vbus_; }
    // The device presents its D+ pull-up: powered, connected by software, in
    // device role, PHY usable.
    bool pullup() const { return connect_blocker().empty(); }
    // Why pullup() is false (empty when it is true).
    std::string connect_blocker() const;

    // Bus reset: SE0 from begin until end (at least 10 ms on a real port).
    void begin_reset();
    void end_reset();
    // Start of frame.
    void sof(uint16_t frame);

    // Transactions. `addr` is the function address on the token; a device
    // that is not at that address does not answer (Timeout).
    Handshake setup(uint8_t addr, const uint8_t (&packet)[8]);
    // IN token: on Ack, `data` holds the packet and `data1` its PID (DATA1).
    Handshake in(uint8_t addr, uint8_t ep, std::vector<uint8_t>& data, bool& data1);
    // OUT token with its data packet, sent as DATA1 when `data1`.
    Handshake out(uint8_t addr, uint8_t ep, const uint8_t* data, size_t n, bool data1);
    // The last IN or OUT token was NAKed on an endpoint other than 0 and changed
    // nothing the firmware sees: the bus was not suspended, and an IN
    // endpoint had its underrun flagged already.
    bool nak_unseen() const { return nak_unseen_; }

    // ---- State for tests --------------------------------------------------------
    uint8_t address() const { return s_.faddr; }
    bool irq_line() const { return irq_.level(); }
    bool suspended() const;

    static constexpr uint32_t kRamBytes = 2048;
    static constexpr uint16_t kTxEndpoints = 0x00FF;  // EP0 and IN endpoints 1-7
    static constexpr uint16_t kRxEndpoints = 0x00FE;  // OUT endpoints 1-7

    struct Fifo {
        uint8_t size = 0;    // SIZE code and DPB, as written to TXFIFOSZ/RXFIFOSZ
        uint16_t addr = 0;   // start in 8-byte units
        unsigned head = 0;   // slot of the oldest packet
        unsigned count = 0;  // packets held
        uint16_t len[2]{};   // length of the packet in each slot
        unsigned fill = 0;   // bytes loaded (TX) or read (RX) in the current slot
        bool operator==(const Fifo&) const = default;
    };
    struct Ep {
        uint16_t txmaxp = 0, rxmaxp = 0;
        uint8_t txcsrl = 0, txcsrh = 0, rxcsrl = 0, rxcsrh = 0;
        uint8_t txinterval = 0, txtype = 0, rxtype = 0, rxinterval = 0;
        Fifo tx, rx;
        bool tx_toggle = false, rx_toggle = false;
        bool operator==(const Ep&) const = default;
    };
    enum class Ep0Phase { Idle, Setup, Data, Status, StatusOut };
    struct State {
        std::array<uint8_t, kRamBytes> ram{};
        std::array<Ep, 8> ep{};
        uint8_t faddr = 0, power = 0, is = 0, ie = hw::usb::IE_RESET_VALUE, epidx = 0, test = 0;
        uint16_t txis = 0, rxis = 0, frame = 0;
        uint16_t txie = kTxEndpoints, rxie = kRxEndpoints;
        uint16_t txdpktbufdis = 0, rxdpktbufdis = 0;
        uint32_t gpcs = 0, drris = 0, drim = 0, vdc = 0, vdcim = 0, idvim = 0, epc = 0, epcim = 0, dmasel = 0;
        uint8_t contim = 0x5C, vplen = 0x3C, fseof = 0x77, lseof = 0x72;
        std::array<uint16_t, 8> rqpktcount{};

        // EP0: the controller's view of the control transfer in progress.
        Ep0Phase phase = Ep0Phase::Idle;
        bool ep0_rxrdy = false, ep0_txrdy = false, ep0_last = false, ep0_stall = false, ep0_stalled = false,
             ep0_setend = false, ep0_in_dir = false, ep0_toggle = false;
        unsigned ep0_rx_len = 0, ep0_rx_pos = 0, ep0_tx_len = 0;
        Scheduler::Id suspend_event = 0;  // SUSPEND after 3 ms of an idle bus
        bool operator==(const State&) const = default;
    };
    const State& state() const { return s_; }

private:

    void fault(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void update_irq();
    template <class T>
    T take_status(T& reg);
    void raise(uint8_t is_bits);
    void tx_int(unsigned ep) {
        s_.txis |= static_cast<uint16_t>(1u << ep);
        update_irq();
    }
    void rx_int(unsigned ep) {
        s_.rxis |= static_cast<uint16_t>(1u << ep);
        update_irq();
    }
    bool device_role() const;
    void arm_suspend();
    void bus_activity();
    void flush_endpoints();

    uint32_t read_reg(uint32_t off, unsigned width);
    void write_reg(uint32_t off, uint32_t v, unsigned width);
    int reg_width(uint32_t off) const;  // 0 when no register starts at off
    template <class F>
    int each_register(uint32_t off, unsigned size, const char* what, F&& each);
    uint32_t fifo_read(unsigned ep, unsigned size);
    void fifo_write(unsigned ep, uint32_t v, unsigned size);

    // Endpoint FIFOs in the endpoint RAM
    unsigned slots(unsigned ep, bool tx) const;
    unsigned slot_bytes(const Fifo& f) const;
    uint32_t slot_addr(const Fifo& f, unsigned slot) const;
    unsigned tail_slot(const Fifo& f, unsigned ep, bool tx) const;  // where the next packet goes
    void drop_head(Fifo& f, unsigned ep, bool tx);                  // the oldest packet leaves
    // Token handling shared by IN and OUT: a pending EP0 STALL, or a halted
    // endpoint, answers the token (true: the handshake is STALL).
    bool ep0_stall_sent();
    bool halt_sent(unsigned ep, bool tx);
    bool check_fifo(unsigned ep, bool tx);
    void write_csrl0(uint8_t v);
    void write_txcsrl(unsigned ep, uint8_t v);
    void write_rxcsrl(unsigned ep, uint8_t v);
    uint8_t read_txcsrl(unsigned ep) const;
    uint8_t read_rxcsrl(unsigned ep) const;
    void commit_tx(unsigned ep);
    void release_rx(unsigned ep);

    IrqLine irq_;
    State s_;
    // The bus side: VBUS and a reset the host drives on the wire.
    bool vbus_ = false;
    bool in_reset_ = false;
    bool nak_unseen_ = false;  // of the last token only: no state between tokens
};

}  // namespace sim
