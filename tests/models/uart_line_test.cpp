// The wires at a UART's pins and the Modbus RTU device: the device answers
// read requests at its line rate, stays silent on bad frames and answers
// bad ranges with exceptions; characters pass only through routed pins; a
// device that follows the port's rate always understands it.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "uart0_setup.h"
#include "crc.h"
#include "driverlib/gpio.h"
#include "driverlib/pin_map.h"
#include "driverlib/sysctl.h"
#include "driverlib/uart.h"
#include "hw/memmap.h"
#include "hw/port.h"
#include "hw/regs_uart.h"
#include "sim/chip.h"
#include "sim/modbus_device.h"
#include "sim/uart.h"
#include "sim/uart_line.h"

namespace {

using Bytes = std::vector<uint8_t>;

using test::with_crc;

// Device 0xAA, function 3 (read holding registers), first register 0, count 0x24 = 36, then the
// CRC 0x0A5C with its low byte first.
const Bytes kPoll = {0xAA, 0x03, 0x00, 0x00, 0x00, 0x24, 0x5C, 0x0A};

// UART0 runs at 115200 baud unless a test configures another rate. Devices are locals of the test
// bodies, so they are destroyed before the line they were attached to.
class UartLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::uart0_routed_at_80mhz();
        configure(115200);
    }
    void configure(uint32_t baud) {
        // With the start bit and one stop bit a character takes 10 bit times: about 87 us at
        // 115200 baud, 1.04 ms at 9600.
        UARTConfigSetExpClk(UART0_BASE, 80'000'000, baud, UART_CONFIG_WLEN_8 | UART_CONFIG_STOP_ONE);
    }
    void put(const Bytes& b) {
        // UARTCharPut waits for room in the FIFO but not for the wire, so put() can return while
        // characters are still going out. A following collect() has to cover that time too.
        for (uint8_t c : b) UARTCharPut(UART0_BASE, c);
    }
    // What reaches the port within `span`, read as it comes (the FIFO holds only 16).
    Bytes collect(sim::Cycles span) {
        // A 200 us slice brings two or three characters at 115200 baud, well below the FIFO's
        // depth. At 1000000 baud it could bring 20, so long answers at that rate would need
        // shorter slices. A negative result means the FIFO is empty.
        Bytes got;
        const sim::Cycles end = m.now() + span;
        while (m.now() < end) {
            m.advance_idle(sim::us(200));
            for (int32_t c; (c = UARTCharGetNonBlocking(UART0_BASE)) >= 0;) got.push_back(static_cast<uint8_t>(c));
        }
        return got;
    }

    sim::Machine m;
    sim::Chip chip{m};
    sim::UartLine line{chip, 0};
};

TEST(ModbusCrc, MatchesThePollRequestAndAnIndependentRoutine) {
    // The CRC covers the six bytes before it; the request carries the result as 0x5C, 0x0A.
    EXPECT_EQ(sim::crc16_modbus(kPoll.data(), 6), 0x0A5C);
    for (std::string_view s : {"", "123456789", "UART7Rx=Hello.", "\xAA\x03\x48"}) {
        EXPECT_EQ(sim::crc16_modbus(s), test::crc16_modbus(s)) << s;
    }
    // The known check value ties down the result itself, where the loop above compares one routine
    // with the other. It also exercises the overload that takes a pointer and a length.
    EXPECT_EQ(sim::crc16_modbus(reinterpret_cast<const uint8_t*>("123456789"), 9), 0x4B37);
}

TEST_F(UartLineTest, ModbusDeviceAnswersThePollWith36RegistersAfterTheSilentInterval) {
    sim::ModbusDevice device(m);
    line.attach(&device);
    put(kPoll);
    while (UARTBusy(UART0_BASE)) m.advance_idle(sim::us(10));
    const sim::Cycles request_end = m.now();
    Bytes got;
    sim::Cycles first = 0;
    // Short slices keep the error of `first` to about 20 us; the limit ends the wait if the device
    // never answers.
    while (got.empty() && m.now() < request_end + sim::ms(10)) {
        m.advance_idle(sim::us(20));
        for (int32_t c; (c = UARTCharGetNonBlocking(UART0_BASE)) >= 0;) got.push_back(static_cast<uint8_t>(c));
        first = m.now();
    }
    // The 77 characters last about 6.7 ms at 115200 baud.
    const Bytes rest = collect(sim::ms(10));
    got.insert(got.end(), rest.begin(), rest.end());

    // Address, function and byte count, 36 registers of two bytes, and the CRC: 3 + 72 + 2.
    ASSERT_EQ(got.size(), 77u);
    // Above 19200 baud Modbus RTU fixes the silent interval at 1.75 ms, although 3.5 characters
    // would last only 0.3 ms here.
    EXPECT_GE(first - request_end, sim::us(1750) + device.turnaround)
        << "3.5 characters of silence, then the turnaround";
    EXPECT_LT(first - request_end, sim::ms(3));
    EXPECT_EQ(got[0], 0xAA);
    EXPECT_EQ(got[1], 0x03);
    EXPECT_EQ(got[2], 72);
    // Register 0 carries the bare tenths, and register r adds r * 1000 to the same value, so one
    // reading serves to check all 36.
    const unsigned tenths = (got[3] << 8 | got[4]);
    for (unsigned r = 0; r < 36; ++r) {
        EXPECT_EQ(unsigned(got[3 + 2 * r] << 8 | got[4 + 2 * r]), r * 1000 + tenths) << "register " << r;
    }
    EXPECT_EQ(with_crc(Bytes(got.begin(), got.end() - 2)), got);
    EXPECT_EQ(device.stats.answered, 1u);
    EXPECT_EQ(device.last_request, kPoll);

    // A second later every register has moved on by ten tenths.
    m.advance_idle(sim::seconds(1));
    put(kPoll);
    const Bytes again = collect(sim::ms(15));
    ASSERT_EQ(again.size(), 77u);
    // The tenths wrap at 1000 to stay clear of the register's thousands: 995 would be followed by
    // 5.
    EXPECT_EQ(unsigned(again[3] << 8 | again[4]), (tenths + 10) % 1000);
}

TEST_F(UartLineTest, ModbusDeviceIgnoresBadFramesAndAnswersBadRangesWithExceptions) {
    sim::ModbusDevice device(m);
    line.attach(&device);
    Bytes bad_crc = kPoll;
    bad_crc[7] ^= 1;
    // An exception answer repeats the function with bit 7 set, then gives a code: 1 for the
    // function, 2 for the address range, 3 for the count. 0x20 plus 8 registers runs past register
    // 35, giving code 2. 126 registers would run past it as well but exceed the limit of 125 per
    // request, and the expected code 3 shows that the count is checked first.
    struct Case {
        const char* what;
        Bytes request, answer;
    } cases[] = {
        {"bad CRC", bad_crc, {}},
        {"another address", with_crc({0x01, 0x03, 0x00, 0x00, 0x00, 0x24}), {}},
        {"broadcast", with_crc({0x00, 0x03, 0x00, 0x00, 0x00, 0x01}), {}},
        {"too short", {0xAA, 0x03}, {}},
        {"last register", with_crc({0xAA, 0x03, 0x00, 0x23, 0x00, 0x01}),
         with_crc({0xAA, 0x03, 0x02, uint8_t(35000 >> 8), uint8_t(35000 & 0xFF)})},
        {"past the last register", with_crc({0xAA, 0x03, 0x00, 0x20, 0x00, 0x08}), with_crc({0xAA, 0x83, 0x02})},
        {"no registers", with_crc({0xAA, 0x03, 0x00, 0x00, 0x00, 0x00}), with_crc({0xAA, 0x83, 0x03})},
        {"126 registers", with_crc({0xAA, 0x03, 0x00, 0x00, 0x00, 0x7E}), with_crc({0xAA, 0x83, 0x03})},
        {"other function", with_crc({0xAA, 0x04, 0x00, 0x00, 0x00, 0x01}), with_crc({0xAA, 0x84, 0x01})},
    };
    // Values without the time in them make the answer predictable: register 35 reads 35000, or
    // 0x88B8.
    device.values = [](unsigned reg, sim::Cycles) { return static_cast<uint16_t>(reg * 1000); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put(c.request);
        // The wait also puts enough silence between requests for the device to see them as
        // separate frames.
        EXPECT_EQ(collect(sim::ms(10)), c.answer);
    }
    // The counters run over all nine rows: bad CRC and too short, another address and broadcast,
    // four exceptions, one regular answer.
    EXPECT_EQ(device.stats.bad_frames, 2u);
    EXPECT_EQ(device.stats.not_addressed, 2u);
    EXPECT_EQ(device.stats.exceptions, 4u);
    EXPECT_EQ(device.stats.answered, 1u);
}

TEST_F(UartLineTest, ModbusDeviceAtAnotherRateSeesGarbageAndStaysSilent) {
    sim::ModbusDevice device(m, 0xAA, 9600);
    line.attach(&device);
    put(kPoll);
    EXPECT_EQ(collect(sim::ms(30)), Bytes{});
    EXPECT_EQ(device.stats.answered, 0u);
    // How the misread characters group into frames is left open, so one bad frame is enough.
    EXPECT_GE(device.stats.bad_frames, 1u);
    EXPECT_NE(device.last_request, kPoll);

    device.set_baud(115200);
    put(kPoll);
    EXPECT_EQ(collect(sim::ms(15)).size(), 77u) << "at the same rate it answers";
}

TEST_F(UartLineTest, CharactersPassOnlyThroughRoutedPins) {
    sim::UartRecorder device;
    line.attach(&device);
    GPIODirModeSet(GPIO_PORTA_BASE, GPIO_PIN_1, GPIO_DIR_MODE_OUT);  // PA1 back to GPIO
    put({'a'});
    m.advance_idle(sim::ms(1));
    // The UART still shifts 'a' out, but it is lost at the pin and not held back: after the pin is
    // routed again the device receives 'b' alone.
    EXPECT_EQ(device.text(), "");
    GPIOPinTypeUART(GPIO_PORTA_BASE, GPIO_PIN_1);
    put({'b'});
    m.advance_idle(sim::ms(1));
    EXPECT_EQ(device.text(), "b");

    GPIOPinConfigure(gpio_pin_config(0, 0, 8));  // PA0 to another function
    device.send("c");
    EXPECT_EQ(collect(sim::ms(1)), Bytes{});
    GPIOPinConfigure(GPIO_PA0_U0RX);
    device.send("d");
    EXPECT_EQ(collect(sim::ms(1)), Bytes{'d'});
    // Characters stopped at an unrouted pin are not counted, which leaves 'b' going out and 'd'
    // coming in.
    EXPECT_EQ(line.chars_out, 1u);
    EXPECT_EQ(line.chars_in, 1u);
}

TEST_F(UartLineTest, DeviceFollowingThePortRateAlwaysUnderstandsIt) {
    // Rate 0 makes the recorder take the port's rate instead of one of its own.
    sim::UartRecorder bridge(0);
    line.attach(&bridge);
    for (uint32_t baud : {9600u, 115200u, 230400u, 1000000u}) {
        SCOPED_TRACE(baud);
        configure(baud);
        bridge.clear();
        put({'o', 'u', 't'});
        // Both directions run at once. At 9600 baud, the slowest case, three characters take about
        // 3.1 ms, so the line is quiet again before the next rate is set.
        bridge.send("in");
        EXPECT_EQ(collect(sim::ms(10)), (Bytes{'i', 'n'}));
        EXPECT_EQ(bridge.text(), "out");
    }
}

TEST_F(UartLineTest, AttachReplacesTheDeviceAndDetachLeavesTheLineOpen) {
    sim::UartRecorder first, second;
    line.attach(&first);
    line.attach(&second);
    EXPECT_EQ(first.line(), nullptr);
    put({'x'});
    m.advance_idle(sim::ms(1));
    EXPECT_EQ(first.text(), "");
    EXPECT_EQ(second.text(), "x");
    first.send("ignored");  // not plugged in: nothing is sent
    line.detach(&second);
    second.send("gone");
    put({'y'});
    EXPECT_EQ(collect(sim::ms(5)), Bytes{});
    EXPECT_EQ(second.text(), "x");
    {
        // Leaving the scope destroys the device while it is attached; without unplugging itself it
        // would leave the line with a dangling pointer.
        sim::UartRecorder brief;
        line.attach(&brief);
    }
    EXPECT_EQ(line.peer(), nullptr) << "a device unplugs itself when it goes";
}

}  // namespace
