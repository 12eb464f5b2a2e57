// Driver shared by the UART ports (UART0, UART1, UART7): set-up, interrupt
// handler, transmit process, receive drain and queueing over a port's rings.
// Each port module describes itself with a UartPort and forwards its named
// operations here.
#pragma once
#include <cstdint>

#include "Type.h"

// Receive overrun: once a byte finds the receive ring full (or the port reports
// a byte lost in its FIFO), every byte is dropped until the consumer has taken
// all that came before the loss and noted it (uart_port::rx_overrun). The
// consumer thus sees one gap at a known place in the stream.
struct UartRxOverrun {
    volatile BOOL active;
    volatile BYTE last_dropped;  // the last byte dropped in the gap
    volatile QBYTE lost;         // bytes lost since start-up
};

struct UartPort {
    uint32_t base;              // UARTn_BASE
    uint32_t peripheral;        // SYSCTL_PERIPH_UARTn
    uint32_t gpio_base;         // port of the RX and TX pins
    uint32_t rx_pin_config;     // GPIO_Pxn_UnRX
    uint32_t tx_pin_config;     // GPIO_Pxn_UnTX
    uint8_t pins;               // RX | TX pin mask
    void (*handler)(void);      // the port's interrupt handler
    void (*extra_setup)(void);  // set-up of this port alone, before it is marked enabled, or nullptr

    volatile BYTE* tx_buffer;
    DBYTE tx_size;
    volatile DBYTE* tx_in;
    volatile DBYTE* tx_out;
    volatile BYTE* rx_buffer;
    DBYTE rx_size;
    volatile DBYTE* rx_in;
    volatile DBYTE* rx_out;
    DBYTE* command_counter;  // the consumer's fill counter, reset by the set-up
    volatile BOOL* enable;
    volatile QBYTE* baud_rate;
    UartRxOverrun* rx_overrun;
};

namespace uart_port {

// Resets the port (what its FIFOs hold is discarded, not sent), both rings
// and the consumer's counter, sets the port up at *baud_rate
// 8N1 with FIFO interrupts at 1/8 (transmit) and 7/8 (receive), installs the
// handler, enables the receive and transmit interrupts and marks the port enabled.
void initialize(const UartPort& port);
// Clears the masked causes; the receive cause empties the receive FIFO into
// the ring, the transmit cause refills the transmit FIFO from the ring.
void irq_handler(const UartPort& port);
// Starts a transmit burst from the ring once the port has gone idle.
void tx_process(const UartPort& port);
// Moves every byte waiting in the receive FIFO into the ring.
void rx_drain(const UartPort& port);
// Takes the next received byte from the ring; false when the ring is empty.
bool rx_take(const UartPort& port, BYTE* byte);
// Nothing to take: the FIFO and the ring are empty and no loss waits to be told.
bool rx_idle(const UartPort& port);
// With the ring empty after a loss: true once, with the last byte dropped;
// bytes received from then on are kept again.
bool rx_overrun(const UartPort& port, BYTE* last_dropped);
// Bytes the transmit ring takes now.
DBYTE tx_room(const UartPort& port);
// Queue bytes on the transmit ring; a byte that finds the ring full is dropped.
void put_char(const UartPort& port, BYTE byte);
void print_string(const UartPort& port, const BYTE* text);

}  // namespace uart_port
