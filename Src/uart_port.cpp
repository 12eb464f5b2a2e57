#include "uart_port.h"

#include "System.h"
#include "byte_ring.h"
#include "driverlib/gpio.h"
#include "driverlib/sysctl.h"
#include "driverlib/uart.h"
#include "hw/port.h"
#include "hw/regs_uart.h"

namespace uart_port {

namespace {

using byte_ring::next;

// Receive FIFO into the ring. The framing, parity and break bits are dropped;
// a byte that finds the ring full, or follows one the FIFO lost (OE), opens a
// gap (UartRxOverrun), so the bytes not yet consumed stay intact.
void empty_rx_fifo(const UartPort& p) {
    UartRxOverrun& o = *p.rx_overrun;
    while (UARTCharsAvail(p.base)) {
        const uint32_t d = HWREG(p.base + hw::uart::DR);
        const BYTE b = static_cast<BYTE>(d & hw::uart::DR_DATA_MASK);
        const DBYTE in = *p.rx_in;
        const DBYTE after = next(in, p.rx_size);
        if (o.active || after == *p.rx_out || (d & hw::uart::DR_OE)) {
            o.active = 1;
            o.last_dropped = b;
            o.lost = o.lost + ((d & hw::uart::DR_OE) ? 2 : 1);
            continue;
        }
        p.rx_buffer[in] = b;
        *p.rx_in = after;
    }
}

// Ring into the transmit FIFO, as far as the FIFO takes bytes.
void fill_tx_fifo(const UartPort& p) {
    while (*p.tx_in != *p.tx_out && UARTSpaceAvail(p.base)) {
        const DBYTE out = *p.tx_out;
        const BYTE b = p.tx_buffer[out];
        *p.tx_out = next(out, p.tx_size);
        HWREG(p.base + hw::uart::DR) = b;
    }
}

// Masks interrupt causes of the port for a scope. The handler acts only on
// masked causes, so it leaves their work to the scope; a cause raised
// meanwhile interrupts once the mask is restored.
class SourceHold {
public:
    SourceHold(uint32_t base, uint32_t causes) : base_(base), causes_(causes) { UARTIntDisable(base, causes); }
    // Its register access may leave by an exception where the port's
    // back-end unwinds the firmware: the destructor lets it pass.
    ~SourceHold() noexcept(false) { UARTIntEnable(base_, causes_); }
    SourceHold(const SourceHold&) = delete;
    SourceHold& operator=(const SourceHold&) = delete;
private:
    uint32_t base_, causes_;
};

}  // namespace

void initialize(const UartPort& p) {
    SysCtlPeripheralPowerOn(p.peripheral);
    SysCtlPeripheralEnable(p.peripheral);
    // The software reset empties both FIFOs and stops the character on the
    // wire: a running port is not left to drain them at its old bit rate
    // (16 bytes at the slowest rate take 2 s). It also leaves the interrupt
    // sources masked, so the handler moves nothing into the rings below.
    SysCtlPeripheralReset(p.peripheral);
    // A handler already pending finds every cause masked and moves nothing.
    *p.tx_in = 0;
    *p.tx_out = 0;
    *p.rx_in = 0;
    *p.rx_out = 0;
    *p.command_counter = 0;
    p.rx_overrun->active = 0;
    GPIOPinConfigure(p.rx_pin_config);
    GPIOPinConfigure(p.tx_pin_config);
    GPIOPinTypeUART(p.gpio_base, p.pins);
    UARTConfigSetExpClk(p.base, SystemControlClock, *p.baud_rate,
                        UART_CONFIG_WLEN_8 | UART_CONFIG_STOP_ONE | UART_CONFIG_PAR_NONE);
    UARTFIFOLevelSet(p.base, UART_FIFO_TX1_8, UART_FIFO_RX7_8);
    UARTTxIntModeSet(p.base, UART_TXINT_MODE_FIFO);
    UARTFIFOEnable(p.base);
    UARTIntRegister(p.base, p.handler);
    UARTIntEnable(p.base, UART_INT_RX | UART_INT_TX);
    if (p.extra_setup) p.extra_setup();
    *p.enable = 1;
}

void irq_handler(const UartPort& p) {
    const uint32_t causes = UARTIntStatus(p.base, true);
    UARTIntClear(p.base, causes);
    if (causes & UART_INT_RX) empty_rx_fifo(p);
    if (causes & UART_INT_TX) fill_tx_fifo(p);
}

void tx_process(const UartPort& p) {
    if (*p.tx_in == *p.tx_out) return;
    // The handler also moves bytes out of this ring: its transmit cause is
    // held off for the burst (the handler reads the masked causes), the other
    // interrupts and this port's receive run on.
    const SourceHold hold(p.base, UART_INT_TX);
    // Only an idle port starts a burst; while one runs the handler feeds the FIFO.
    if (UARTBusy(p.base)) return;
    fill_tx_fifo(p);
}

void rx_drain(const UartPort& p) {
    if (!UARTCharsAvail(p.base)) return;  // the usual pass: nothing to move, nothing to hold off
    const SourceHold hold(p.base, UART_INT_RX);
    empty_rx_fifo(p);
}

bool rx_idle(const UartPort& p) { return *p.rx_in == *p.rx_out && !p.rx_overrun->active && !UARTCharsAvail(p.base); }

bool rx_take(const UartPort& p, BYTE* byte) {
    const DBYTE out = *p.rx_out;
    if (out == *p.rx_in) return false;
    *byte = p.rx_buffer[out];
    *p.rx_out = next(out, p.rx_size);
    return true;
}

DBYTE tx_room(const UartPort& p) { return byte_ring::room(*p.tx_in, *p.tx_out, p.tx_size); }

bool rx_overrun(const UartPort& p, BYTE* last_dropped) {
    UartRxOverrun& o = *p.rx_overrun;
    // While the loss lasts the handler keeps no byte: an empty ring stays so.
    if (!o.active || *p.rx_in != *p.rx_out) return false;
    // The end and the name of the loss's last byte in one step, with the
    // receive cause held off: a byte the handler kept and then lost between
    // them would open a loss of its own, and its name would pass for this
    // loss's, ahead of the bytes kept in between.
    const SourceHold hold(p.base, UART_INT_RX);
    o.active = 0;
    *last_dropped = o.last_dropped;
    return true;
}

void put_char(const UartPort& p, BYTE byte) {
    const DBYTE in = *p.tx_in;
    const DBYTE after = next(in, p.tx_size);
    if (after == *p.tx_out) return;  // full: size - 1 bytes pending
    p.tx_buffer[in] = byte;
    *p.tx_in = after;
}

void print_string(const UartPort& p, const BYTE* text) {
    if (!text) return;
    while (*text) put_char(p, *text++);
}

}  // namespace uart_port
