// The UART model and the driver library's UART operations, by register
// sequences from the test thread, with a recording device on UART0's wires:
// divisors, the LCRH latch, frame timing and BUSY, FIFO depth, the transmit
// interrupt as a transition through its level, receive level, overrun and
// time-out, and what a device at another bit rate makes of the characters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "uart0_setup.h"
#include "driverlib/gpio.h"
#include "driverlib/pin_map.h"
#include "driverlib/sysctl.h"
#include "driverlib/uart.h"
#include "hw/memmap.h"
#include "hw/port.h"
#include "hw/regs_uart.h"
#include "sim/chip.h"
#include "sim/uart.h"
#include "sim/uart_line.h"

namespace {

using namespace hw::uart;

// Checks the UART0 model by setting registers, running simulated time and comparing the outcome
// with what the recorder on the wires heard or sent. `configure` sets only the port's rate; the
// recorder keeps its own, 115200 unless a test changes it, and the two must agree for text to
// pass. Expected moments are counted from a time taken before the first write, so that cycles
// spent on register accesses don't shift them. The last test leaves the port out and feeds encoded
// frames straight to a receiver.
constexpr uint32_t k8N1 = UART_CONFIG_WLEN_8 | UART_CONFIG_STOP_ONE | UART_CONFIG_PAR_NONE;
// 115200 bit/s from 80 MHz: divisor 43 + 26/64, so a bit is 694.5 cycles and a character 6945.
constexpr sim::Cycles kFrame115200 = 6945;

class UartModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::uart0_routed_at_80mhz();
        line.attach(&device);
    }
    void configure(uint32_t baud) { UARTConfigSetExpClk(UART0_BASE, 80'000'000, baud, k8N1); }
    // A read has the register's side effects: reading DR takes a character out of the receive
    // FIFO.
    uint32_t reg(uint32_t off) { return HWREG(UART0_BASE + off); }
    void set(uint32_t off, uint32_t v) { HWREG(UART0_BASE + off) = v; }
    // Writes DR without looking at TXFF, so characters beyond the room in the FIFO are lost, where
    // `UARTCharPut` would wait. The cast keeps a negative `char` from spreading into the upper
    // bits.
    void put(std::string_view s) {
        for (char c : s) set(DR, static_cast<uint8_t>(c));
    }
    void idle(sim::Cycles c) { m.advance_idle(c); }
    // Everything in the receive FIFO, as UARTDR reads it (data and error bits).
    std::vector<uint32_t> drain() {
        std::vector<uint32_t> v;
        while (!(reg(FR) & FR_RXFE)) v.push_back(reg(DR));
        return v;
    }
    // Drops the error bits above the data byte, so a test that cares about an overrun mark must
    // look at the DR value itself.
    std::string text_of(const std::vector<uint32_t>& v) {
        std::string s;
        for (uint32_t e : v) s.push_back(static_cast<char>(e & 0xFF));
        return s;
    }
    // Looks at the interrupt controller rather than the UART's own status. INT_UART0 is a vector
    // number, which counts the 16 system exceptions first, hence the conversion.
    bool line_pending() { return m.scs().irq_pending(irq_of_vector(INT_UART0)); }

    // Declaration order matters: the chip is built on the machine and the line on the chip, and
    // they are destroyed in reverse.
    sim::Machine m;
    sim::Chip chip{m};
    sim::Uart& uart = *chip.uart[0];
    sim::UartLine line{chip, 0};
    sim::UartRecorder device{115200};
};

TEST_F(UartModelTest, ResetStateAndTheDivisorsOfEachRate) {
    EXPECT_EQ(reg(FR), FR_RXFE | FR_TXFE);
    EXPECT_EQ(reg(CTL), CTL_TXE | CTL_RXE);
    EXPECT_EQ(reg(IFLS), 0x12u);
    EXPECT_EQ(reg(RIS), 0u) << "no transmit interrupt out of reset";

    // The divisor is clock / (16 * baud), its fraction in 64ths: 9600 gives 520.83, so 520 and
    // 0.83 * 64, rounded to 53. At 6000000, 16 samples a bit would need 96 MHz, so HSE selects 8
    // and 80 / 48 = 1.67 gives 1 and 43.
    struct Case {
        uint32_t baud, ibrd, fbrd;
        bool hse;
    } cases[] = {
        {115200, 43, 26, false}, {9600, 520, 53, false}, {230400, 21, 45, false}, {460800, 10, 54, false},
        {921600, 5, 27, false},  {1000000, 5, 0, false}, {6000000, 1, 43, true},  // x8 sampling
        {20000000, 1, 0, true},                                                   // too fast: the fastest divisor
        {0, 65535, 63, false},                                                    // no rate: the slowest
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.baud);
        configure(c.baud);
        EXPECT_EQ(reg(IBRD), c.ibrd);
        EXPECT_EQ(reg(FBRD), c.fbrd);
        EXPECT_EQ((reg(CTL) & CTL_HSE) != 0, c.hse);
        EXPECT_EQ(reg(LCRH), LCRH_WLEN_8 | LCRH_FEN);
        EXPECT_EQ(reg(CTL) & (CTL_UARTEN | CTL_TXE | CTL_RXE), CTL_UARTEN | CTL_TXE | CTL_RXE);
    }
    uint32_t baud = 0, config = 0;
    configure(115200);
    UARTConfigGetExpClk(UART0_BASE, 80'000'000, &baud, &config);
    // The rate comes back from the rounded divisor: 80 MHz / (16 * 43.40625) is 115190 and a
    // fraction, not the 115200 asked for.
    EXPECT_EQ(baud, 115190u);
    EXPECT_EQ(config, k8N1);
}

TEST_F(UartModelTest, CharacterTakesTenBitTimesAndBusyLastsUntilTheLastStopBit) {
    configure(115200);
    const sim::Cycles t0 = m.now();
    put("AB");
    EXPECT_EQ(reg(FR) & (FR_BUSY | FR_TXFE), FR_BUSY) << "A shifting, B waiting in the FIFO";
    // Stops 20 cycles before the second stop bit ends, at 13870 of 13890; the 40 after it land 20
    // past the end. Subtracting `m.now()` takes out the cycles already used since `t0`.
    idle(t0 + 2 * kFrame115200 - 20 - m.now());
    EXPECT_TRUE(reg(FR) & FR_BUSY);
    idle(40);
    EXPECT_EQ(reg(FR) & (FR_BUSY | FR_TXFE), FR_TXFE);
    ASSERT_EQ(device.text(), "AB");
    EXPECT_EQ(device.errors(), 0u);
    EXPECT_EQ(device.chars[1].at - device.chars[0].at, kFrame115200);
}

TEST_F(UartModelTest, TransmitFifoHoldsSixteenAndWaitsForTheEnable) {
    configure(115200);
    UARTDisable(UART0_BASE);
    // `UARTDisable` also turns the FIFOs off, so they must be enabled again before 16 characters
    // can wait.
    UARTFIFOEnable(UART0_BASE);
    put("0123456789abcdefX");  // 17: the last finds the FIFO full and is lost
    EXPECT_EQ(uart.tx_fifo_level(), 16u);
    EXPECT_EQ(reg(FR) & (FR_TXFF | FR_BUSY), FR_TXFF | FR_BUSY) << "BUSY does not depend on UARTEN";
    idle(sim::ms(5));
    EXPECT_EQ(device.text(), "");
    UARTEnable(UART0_BASE);
    idle(sim::ms(5));
    EXPECT_EQ(device.text(), "0123456789abcdef");

    // Without FEN the FIFO is a single holding register behind the shifter.
    device.clear();
    UARTFIFODisable(UART0_BASE);
    // x moves to the shifter, y takes the holding register, and z finds it occupied and is lost.
    put("xyz");
    idle(sim::ms(2));
    EXPECT_EQ(device.text(), "xy");
}

TEST_F(UartModelTest, TransmitInterruptIsATransitionThroughTheLevel) {
    configure(115200);
    // The transmit level is 2 of 16 characters and the receive level 14.
    UARTFIFOLevelSet(UART0_BASE, UART_FIFO_TX1_8, UART_FIFO_RX7_8);
    UARTIntEnable(UART0_BASE, UART_INT_TX);
    EXPECT_EQ(reg(MIS), 0u) << "an empty FIFO with the mask set raises nothing";
    EXPECT_FALSE(line_pending());

    // One byte shifts at once, five wait; the third completed character leaves 2 in the FIFO.
    const sim::Cycles t0 = m.now();
    put("123456");
    idle(t0 + 3 * kFrame115200 - 20 - m.now());
    EXPECT_EQ(reg(MIS), 0u);
    idle(40);
    EXPECT_EQ(reg(MIS), INT_TX);
    EXPECT_TRUE(line_pending());
    UARTIntClear(UART0_BASE, UART_INT_TX);
    EXPECT_FALSE(line_pending());
    idle(sim::ms(2));
    EXPECT_EQ(reg(RIS) & INT_TX, 0u) << "draining on below the level is no new transition";
    EXPECT_EQ(device.text(), "123456");

    // Refilling above the level withdraws a pending transmit interrupt.
    put("abcdef");
    idle(3 * kFrame115200 + 20);
    EXPECT_TRUE(reg(RIS) & INT_TX);
    // Two characters were left waiting; two more make 4, above the level of 2.
    put("gh");
    EXPECT_EQ(reg(RIS) & INT_TX, 0u);

    // End-of-transmission mode: only when the last stop bit has left.
    idle(sim::ms(2));
    UARTTxIntModeSet(UART0_BASE, UART_TXINT_MODE_EOT);
    // The last refill has meanwhile drained through the level and raised the interrupt again; left
    // set, it would spoil the check that nothing is raised before the last stop bit.
    UARTIntClear(UART0_BASE, UART_INT_TX);
    const sim::Cycles t1 = m.now();
    put("ZZ");
    idle(t1 + 2 * kFrame115200 - 20 - m.now());
    EXPECT_EQ(reg(RIS) & INT_TX, 0u);
    idle(40);
    EXPECT_EQ(reg(MIS), INT_TX);
}

TEST_F(UartModelTest, ReceiveLevelOverrunAndTheOverrunMarkOnTheNextCharacter) {
    configure(115200);
    UARTFIFOLevelSet(UART0_BASE, UART_FIFO_TX1_8, UART_FIFO_RX7_8);
    UARTIntEnable(UART0_BASE, UART_INT_RX | UART_INT_OE);
    device.send("ABCDEFGHIJKLM");  // 13, one short of 7/8
    idle(sim::ms(3));
    EXPECT_EQ(uart.rx_fifo_level(), 13u);
    EXPECT_EQ(reg(RIS) & INT_RX, 0u);
    device.send("N");
    idle(sim::ms(1));
    EXPECT_EQ(reg(MIS), INT_RX);
    EXPECT_TRUE(line_pending());
    EXPECT_EQ(reg(DR), uint32_t('A'));
    // Taking A leaves 13 of the 14 characters the level asks for.
    EXPECT_EQ(reg(RIS) & INT_RX, 0u) << "read back below the level";

    device.send("OPQR");  // 13 + 4: the fourth finds the FIFO full
    idle(sim::ms(1));
    EXPECT_EQ(reg(FR) & FR_RXFF, FR_RXFF);
    EXPECT_EQ(reg(MIS), INT_RX | INT_OE);
    EXPECT_EQ(reg(RSR), RSR_OE);
    // The 16 characters held are untouched; R, which found no room, is the only one missing.
    EXPECT_EQ(text_of(drain()), "BCDEFGHIJKLMNOPQ");
    device.send("S");
    idle(sim::ms(1));
    EXPECT_EQ(reg(DR), DR_OE | 'S') << "the overrun mark travels with the next character stored";
    set(ECR, 0);
    EXPECT_EQ(reg(RSR), 0u);
}

TEST_F(UartModelTest, ReceiveTimeOutAfter32BitTimesOnlyWithItsMaskBit) {
    for (bool masked : {true, false}) {
        SCOPED_TRACE(masked);
        configure(115200);
        // Both the mask and the status are put back first, so the second pass does not inherit
        // them from the first.
        UARTIntDisable(UART0_BASE, UART_INT_RT);
        if (masked) UARTIntEnable(UART0_BASE, UART_INT_RT);
        UARTIntClear(UART0_BASE, UART_INT_RT);
        device.send("xyz");
        idle(3 * kFrame115200);  // the third character is in the FIFO
        // Stops at 31 bit times after the last character and then goes on to 34, on either side of
        // the 32-bit limit.
        idle(31 * 694);
        EXPECT_EQ(reg(RIS) & INT_RT, 0u);
        idle(3 * 694);
        // Without the mask bit even the raw status stays clear, unlike the receive and transmit
        // interrupts, which are only hidden from MIS.
        EXPECT_EQ((reg(RIS) & INT_RT) != 0, masked);
        EXPECT_EQ(text_of(drain()), "xyz");
        EXPECT_EQ(reg(RIS) & INT_RT, 0u) << "an empty FIFO clears the time-out";
    }
}

TEST_F(UartModelTest, DivisorsTakeEffectWhenLcrhIsWritten) {
    configure(115200);
    set(IBRD, 520);  // 9600 bit/s, not loaded yet
    set(FBRD, 53);
    // The recorder still listens at 115200, so it can read A only if the new divisors are not yet
    // in use.
    put("A");
    idle(sim::ms(1));
    EXPECT_EQ(device.text(), "A");
    set(LCRH, reg(LCRH));
    // The recorder changes rate together with the port, and B then takes about 1.04 ms, within the
    // 2 ms allowed.
    device.set_baud(9600);
    device.clear();
    put("B");
    idle(sim::ms(2));
    EXPECT_EQ(device.text(), "B");
}

TEST_F(UartModelTest, DeviceAtAnotherRateSeesGarbageBothWays) {
    const std::string text = "Hello, world";
    // At 2.8 % off, the middle of the stop bit, 9.5 bit times in, is missed by about 0.27 of a
    // bit, still inside it. At half or double the rate the samples fall in the wrong bits.
    struct Case {
        uint32_t port, device;
        bool intact;
    } cases[] = {
        {115200, 115200, true}, {115200, 112000, true},  // 2.8 % off still samples every bit right
        {9600, 9600, true},     {115200, 9600, false},  {9600, 115200, false},
        {115200, 57600, false}, {19200, 38400, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.port) + " against " + std::to_string(c.device));
        std::vector<uint8_t> first_out;
        std::string first_in;
        // The second round repeats the first from a cleared recorder and a drained FIFO, so even
        // garbled characters must come out identical.
        for (int round = 0; round < 2; ++round) {
            configure(c.port);
            device.set_baud(c.device);
            device.clear();
            put(text);
            // Twelve characters at 9600, the slowest rate here, take 12.5 ms, so each direction is
            // finished before the other starts.
            idle(sim::ms(30));
            device.send(text);
            idle(sim::ms(30));
            const std::string in = text_of(drain());
            if (c.intact) {
                EXPECT_EQ(device.text(), text);
                EXPECT_EQ(device.errors(), 0u);
                EXPECT_EQ(in, text);
            } else {
                EXPECT_NE(device.text(), text);
                EXPECT_NE(in, text);
            }
            if (round == 0) {
                first_out = device.bytes();
                first_in = in;
            } else {
                EXPECT_EQ(device.bytes(), first_out) << "the same garbage every time";
                EXPECT_EQ(in, first_in);
            }
        }
    }
}

TEST_F(UartModelTest, LoopbackAndCharacterFormats) {
    configure(115200);
    set(CTL, reg(CTL) | CTL_LBE);
    // A shorter word keeps only the low bits: 0xFF in 7 bits arrives as 0x7F, 0x3F in 5 bits as
    // 0x1F. DR is compared whole, so an error bit would fail the case too.
    struct Case {
        uint32_t config;
        uint8_t sent, received;
    } cases[] = {
        {UART_CONFIG_WLEN_8 | UART_CONFIG_PAR_NONE, 0xA5, 0xA5},
        {UART_CONFIG_WLEN_7 | UART_CONFIG_PAR_EVEN, 0xFF, 0x7F},
        {UART_CONFIG_WLEN_5 | UART_CONFIG_PAR_ODD | UART_CONFIG_STOP_TWO, 0x3F, 0x1F},
        {UART_CONFIG_WLEN_6 | UART_CONFIG_PAR_ONE, 0x2A, 0x2A},
    };
    for (const Case& c : cases) {
        set(LCRH, c.config | LCRH_FEN);
        set(DR, c.sent);
        idle(sim::ms(1));
        EXPECT_EQ(reg(DR), c.received) << std::hex << c.config;
    }
    EXPECT_EQ(device.text(), "") << "loopback keeps the wire idle";
}

TEST(SerialWire, ReceiverFlagsParityFramingAndBreak) {
    sim::Scheduler& s = sim::Machine::instance().sched();
    struct Got {
        uint8_t data;
        unsigned errors;
    };
    // Declared ahead of the receiver because its callbacks refer to `got` and `rx_format` for as
    // long as it lives.
    std::vector<Got> got;
    sim::SerialFormat rx_format = sim::SerialFormat::at_baud(9600);
    rx_format.parity = sim::SerialFormat::Odd;
    sim::SerialReceiver rx(
        s, [&] { return rx_format; },
        [&](uint8_t d, unsigned e) {
            got.push_back({d, e});
        });
    auto send = [&](uint8_t data, sim::SerialFormat f) {
        rx.frame(sim::SerialFrame::encode(data, f, static_cast<double>(s.now())));
        sim::Machine::instance().advance_idle(sim::ms(5));
    };
    sim::SerialFormat odd = rx_format, even = rx_format;
    even.parity = sim::SerialFormat::Even;
    send(0x41, odd);
    // 0x41 has two one bits, so even parity sends a 0 where the odd receiver expects a 1; the data
    // byte is still delivered.
    send(0x41, even);
    sim::SerialFormat slow = sim::SerialFormat::at_baud(1200);
    // Start bit and eight zero bits at 1200 bit/s hold the line low for 7.5 ms, while an 11-bit
    // character at 9600 ends after about 1.15 ms, so its stop bit is found low.
    send(0x00, slow);  // low for much longer than a character
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[0].data, 0x41);
    EXPECT_EQ(got[0].errors, 0u);
    EXPECT_EQ(got[1].data, 0x41);
    EXPECT_EQ(got[1].errors, sim::kSerialParityError);
    EXPECT_EQ(got[2].data, 0x00);
    // Masked because a parity error may come along: all-zero data under odd parity calls for a 1,
    // and the line is low there.
    EXPECT_EQ(got[2].errors & (sim::kSerialFramingError | sim::kSerialBreak),
              sim::kSerialFramingError | sim::kSerialBreak);
    EXPECT_EQ(got.size(), 3u) << "one break character, then nothing until the line goes high and low again";
}

}  // namespace
