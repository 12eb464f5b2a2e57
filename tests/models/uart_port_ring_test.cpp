// The firmware's UART port driver over the UART model, from the test thread,
// with rings small enough that a FIFO's worth of characters overfills them.
#include <gtest/gtest.h>

#include <string>

#include "System.h"
#include "driverlib/gpio.h"
#include "driverlib/pin_map.h"
#include "driverlib/sysctl.h"
#include "hw/memmap.h"
#include "sim/chip.h"
#include "sim/uart_line.h"
#include "uart_port.h"

namespace {

constexpr DBYTE kRing = 8;
volatile BYTE g_tx[kRing], g_rx[kRing];
volatile DBYTE g_tx_in, g_tx_out, g_rx_in, g_rx_out;
DBYTE g_counter;
volatile BOOL g_enable;
volatile QBYTE g_baud = 115200;
UartRxOverrun g_overrun;
void no_handler() {}

constexpr UartPort kPort = {
    .base = UART0_BASE,
    .peripheral = SYSCTL_PERIPH_UART0,
    .gpio_base = GPIO_PORTA_BASE,
    .rx_pin_config = GPIO_PA0_U0RX,
    .tx_pin_config = GPIO_PA1_U0TX,
    .pins = GPIO_PIN_0 | GPIO_PIN_1,
    .handler = no_handler,
    .extra_setup = nullptr,
    .tx_buffer = g_tx,
    .tx_size = kRing,
    .tx_in = &g_tx_in,
    .tx_out = &g_tx_out,
    .rx_buffer = g_rx,
    .rx_size = kRing,
    .rx_in = &g_rx_in,
    .rx_out = &g_rx_out,
    .command_counter = &g_counter,
    .enable = &g_enable,
    .baud_rate = &g_baud,
    .rx_overrun = &g_overrun,
};

class UartPortRing : public ::testing::Test {
protected:
    void SetUp() override {
        SysCtlClockSet(SYSCTL_SYSDIV_2_5 | SYSCTL_USE_PLL | SYSCTL_OSC_MAIN | SYSCTL_XTAL_16MHZ);
        SystemControlClock = SysCtlClockGet();
        SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOA);  // the board start-up clocks the pin ports
        uart_port::initialize(kPort);
        line.attach(&device);
    }
    std::string take_all() {
        std::string s;
        BYTE b;
        while (uart_port::rx_take(kPort, &b)) s.push_back(static_cast<char>(b));
        return s;
    }

    sim::Machine m;
    sim::Chip chip{m};
    sim::UartLine line{chip, 0};
    sim::UartRecorder device{115200};
};

// A ring holds size - 1 bytes; what arrives while it is full is dropped, what
// it holds stays intact and in order, and the gap shows once it is consumed.
TEST_F(UartPortRing, BytesFindingTheRingFullAreDroppedAndTheHeldOnesKept) {
    device.send("ABCDEFGHIJKL");  // 12: fits the FIFO, overfills the ring
    m.advance_idle(sim::ms(2));
    uart_port::rx_drain(kPort);
    EXPECT_EQ(take_all(), "ABCDEFG");
    BYTE last = 0;
    EXPECT_TRUE(uart_port::rx_overrun(kPort, &last));
    EXPECT_EQ(last, 'L');
    EXPECT_EQ(g_overrun.lost, 5u);
    device.send("xyz");
    m.advance_idle(sim::ms(1));
    uart_port::rx_drain(kPort);
    EXPECT_EQ(take_all(), "xyz") << "the ring works on after it was full";
    EXPECT_FALSE(m.stopped()) << m.stop_reason();
}

}  // namespace
