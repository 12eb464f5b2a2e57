// Number converters, formatted print and output destinations, read back from the
// USB transmit ring.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "System.h"
#include "UART0.h"
#include "UART1.h"
#include "UART7.h"
#include "usb_capture.h"

namespace {

// The rings and the link flag are globals that outlive a test, so every test that prints through
// them uses this fixture to begin from a known state.
class Output : public ::testing::Test {
protected:
    // Some tests expect a transmit index of 0 without setting it themselves, so they depend on
    // this running first.
    void SetUp() override { test::usb_link_up(); }
};

// length is the least width of the field, not a limit on the digits.
struct DecimalCase {
    QWORD value;
    BYTE length;
    const char* out;
};

// Digits stand at the right of the field with spaces before them, and a value wider than its field
// is printed whole: 123456 in width 3 keeps six digits. A width of 25 counts as 20, which gives 19
// spaces and the 7. The largest 64-bit value has exactly 20 digits.
TEST_F(Output, PrintDecimal) {
    const DecimalCase cases[] = {
        {0, 0, "0"},
        {0, 3, "  0"},
        {42, 5, "   42"},
        {42, 1, "42"},
        {123456, 3, "123456"},
        {7, 25, "                   7"},  // the field stops at 20 characters
        {7, 20, "                   7"},
        {1000, 0, "1000"},
        {1000000007, 0, "1000000007"},
        {UINT64_MAX, 0, "18446744073709551615"},
        {10000000000000000000ull, 0, "10000000000000000000"},
        {UINT64_MAX, 30, "18446744073709551615"},
    };
    for (const DecimalCase& c : cases) {
        PrintDecimal(8, c.value, c.length);
        // Taking the text also empties the ring, so each case is compared with its own output
        // alone.
        EXPECT_EQ(test::usb_take(), c.out) << c.value << " width " << int(c.length);
    }
}

// The width follows from the function, not the value: two, four and eight upper-case digits,
// filled up with zeros.
TEST_F(Output, PrintHexFamily) {
    PrintHex(8, 0x0A);
    EXPECT_EQ(test::usb_take(), "0A");
    PrintHex(8, 0xF5);
    EXPECT_EQ(test::usb_take(), "F5");
    PrintWordHex(8, 0x00F0);
    EXPECT_EQ(test::usb_take(), "00F0");
    PrintLongHex(8, 0x8000);
    EXPECT_EQ(test::usb_take(), "00008000");
    PrintLongHex(8, 0x1C200);
    EXPECT_EQ(test::usb_take(), "0001C200");
    PrintLongHex(8, 0xDEADBEEF);
    EXPECT_EQ(test::usb_take(), "DEADBEEF");
}

// The argument is not limited to one hex digit: letters simply count on from 'A' at 10, so 16
// gives 'G'.
TEST(Converters, Hex2ASCII) {
    const std::pair<BYTE, char> cases[] = {{0, '0'}, {9, '9'}, {10, 'A'}, {15, 'F'}, {16, 'G'}};
    for (auto [v, c] : cases) EXPECT_EQ(Hex2ASCII(v), static_cast<BYTE>(c)) << int(v);
}

// The expected values fit two rules: characters below ':' give their low four bits, so '/' (0x2F)
// gives 15, and from ':' on 0x37 is subtracted, so 'c' (0x63) gives 0x2C.
TEST(Converters, ASCII2Hex) {
    // No validation: lower case and other characters give values outside 0-15.
    const std::pair<char, BYTE> cases[] = {{'0', 0},    {'7', 7},    {'9', 9},  {'A', 10}, {'C', 12}, {'F', 15},
                                           {'c', 0x2C}, {'a', 0x2A}, {'G', 16}, {' ', 0},  {'/', 15}, {':', 3}};
    for (auto [c, v] : cases) EXPECT_EQ(ASCII2Hex(static_cast<BYTE>(c)), v) << c;
}

// The call is stored as a function because each row passes its own number and types of variable
// arguments, which a plain table field could not hold.
struct PrintfCase {
    const char* name;
    std::function<void()> print;
    std::string out;
};

// Narrow directives cut their argument: %d keeps the low byte, so 300 prints 44, and %i the low 16
// bits, so 70000 prints 4464. %e and %z read 64 bits and must be given a QWORD. A width of one or
// two digits works on decimal directives only. Elsewhere the directive is printed as text and
// takes no argument, so in "%2x %l" the 7 goes to %l.
TEST_F(Output, MyPrintfDirectives) {
    const PrintfCase cases[] = {
        {"plain text with LF and CR", [] { MyPrintf(8, "\nA b\r"); }, "\nA b\r"},
        {"%l", [] { MyPrintf(8, "\nCANBus Speed is %l KHz\r", 500u); }, "\nCANBus Speed is 500 KHz\r"},
        {"%w", [] { MyPrintf(8, "%w\r", 0x4B37u); }, "4B37\r"},
        {"%w zeros", [] { MyPrintf(8, "%w\r", 0x00F0u); }, "00F0\r"},
        {"%q", [] { MyPrintf(8, "\n\nCAN0_IntStatus = %q\r", 0x8000u); }, "\n\nCAN0_IntStatus = 00008000\r"},
        {"%x twice", [] { MyPrintf(8, "\n Flash_A Data[%x] is %x \r", 0x105u, 0xABu); },
         "\n Flash_A Data[05] is AB \r"},
        {"%d low byte", [] { MyPrintf(8, "\n Test is %d \r", 300u); }, "\n Test is 44 \r"},
        {"%d 256", [] { MyPrintf(8, "%d", 256u); }, "0"},
        {"%x low byte", [] { MyPrintf(8, "%x", 0x1234u); }, "34"},
        {"%w low word", [] { MyPrintf(8, "%w", 0x12345u); }, "2345"},
        {"%i", [] { MyPrintf(8, "%i", 70000u); }, "4464"},
        {"%l max", [] { MyPrintf(8, "%l", 0xFFFFFFFFu); }, "4294967295"},
        {"%e", [] { MyPrintf(8, "%e", UINT64_MAX); }, "18446744073709551615"},
        {"%z", [] { MyPrintf(8, "%z", QWORD{0x0123456789ABCDEF}); }, "0123456789ABCDEF"},
        {"upper case letters", [] { MyPrintf(8, "%D %I %L %X %W %Q", 1u, 2u, 3u, 4u, 5u, 6u); },
         "1 2 3 04 0005 00000006"},
        {"%E %Z", [] { MyPrintf(8, "%E %Z", QWORD{10}, QWORD{11}); }, "10 000000000000000B"},
        {"%5l", [] { MyPrintf(8, "[%5l]", 42u); }, "[   42]"},
        {"%05l", [] { MyPrintf(8, "[%05l]", 42u); }, "[   42]"},
        {"%2l wider", [] { MyPrintf(8, "[%2l]", 123456u); }, "[123456]"},
        {"%0l", [] { MyPrintf(8, "%0l", 42u); }, "42"},
        {"%99l", [] { MyPrintf(8, "%99l", 42u); }, std::string(18, ' ') + "42"},
        {"%3d %4i %6e", [] { MyPrintf(8, "%3d|%4i|%6e", 7u, 65u, QWORD{123}); }, "  7|  65|   123"},
        {"%2x then %l", [] { MyPrintf(8, "%2x %l", 7u); }, "%2x 7"},
        {"%5x %5s %5q", [] { MyPrintf(8, "%5x%5s%5q%l", 9u); }, "%5x%5s%5q9"},
        {"%1a", [] { MyPrintf(8, "%1a%l", 3u); }, "%1a3"},
        {"%12q", [] { MyPrintf(8, "%12q%l", 3u); }, "%12q3"},
        {"%123l", [] { MyPrintf(8, "%123l%l", 9u); }, "%123l9"},
        {"100%%", [] { MyPrintf(8, "100%%"); }, "100%%"},
        {"%k", [] { MyPrintf(8, "%k"); }, "%k"},
        {"% then space", [] { MyPrintf(8, "a % b"); }, "a % b"},
        {"%s", [] { MyPrintf(8, "%s!", "abc"); }, "abc!"},
        {"%s empty", [] { MyPrintf(8, "[%s]", ""); }, "[]"},
        {"%s null", [] { MyPrintf(8, "[%s]", static_cast<const char*>(nullptr)); }, "[]"},
        {"arguments keep their order", [] { MyPrintf(8, "%k%x%%%l", 0xABu, 17u); }, "%kAB%%17"},
        {"unsigned char format", [] { MyPrintf(8, reinterpret_cast<const unsigned char*>("u%l"), 5u); }, "u5"},
        // A format that ends inside a directive prints what it scanned and stops.
        {"ends with %", [] { MyPrintf(8, "ab%"); }, "ab%"},
        {"ends with %5", [] { MyPrintf(8, "ab%5"); }, "ab%5"},
        {"ends with %12", [] { MyPrintf(8, "ab%12"); }, "ab%12"},
    };
    for (const PrintfCase& c : cases) {
        // Printing happens here and not while the table is built, so the outputs of the rows do
        // not run together.
        c.print();
        EXPECT_EQ(test::usb_take(), c.out) << c.name;
    }
}

TEST_F(Output, UsbOutputDroppedWhileLinkIsDown) {
    g_bUSBConfigured = 0;
    PutChar(8, 'x');
    MyPrintf(8, "lost %l", 5u);
    // The index has not moved, so the bytes were dropped and not queued for later.
    EXPECT_EQ(UsbTxInPointer, 0);
    g_bUSBConfigured = 1;
    PutChar(8, 'y');
    // Only the byte sent after the link came back appears; nothing from before is caught up.
    EXPECT_EQ(test::usb_take(), "y");
}

TEST_F(Output, PutCharPassesControlBytes) {
    PutChar(8, '\n');
    PutChar(8, '\r');
    PutChar(8, 0);
    // The length is given because the string would otherwise end at the zero byte, which has to
    // arrive like any other.
    EXPECT_EQ(test::usb_take(), std::string("\n\r\0", 3));
    PrintString(8, reinterpret_cast<BYTE*>(const_cast<char*>("")));
    EXPECT_EQ(test::usb_take(), "");
}

// The codes in use are 1, 2, 4 and 8, yet they do not combine: 3 does not reach both port 1 and
// port 2, and 0xFF does not reach them all.
TEST_F(Output, UnknownDestinationsProduceNothing) {
    for (int d : {0, 3, 5, 6, 7, 9, 16, 0xFF}) {
        PutChar(static_cast<BYTE>(d), 'x');
        PrintString(static_cast<BYTE>(d), reinterpret_cast<BYTE*>(const_cast<char*>("abc")));
        MyPrintf(static_cast<BYTE>(d), "abc%l", 1u);
    }
    EXPECT_EQ(test::usb_take(), "");
    EXPECT_EQ(Uart0TxInPointer, 0);
    EXPECT_EQ(Uart1TxInPointer, 0);
    EXPECT_EQ(Uart7TxInPointer, 0);
}

// Each UART code reaches its own port's transmit ring and no other.
TEST_F(Output, UartDestinationsQueueOnTheirPort) {
    // Holds pointers to the live ring and index, so the checks see the values after printing.
    struct Port {
        BYTE code;
        volatile BYTE* buffer;
        volatile DBYTE* in;
    };
    const Port ports[] = {{1, Uart0TxBuffer, &Uart0TxInPointer},
                          {2, Uart1TxBuffer, &Uart1TxInPointer},
                          {4, Uart7TxBuffer, &Uart7TxInPointer}};
    for (const Port& p : ports) {
        // Bytes queued for an earlier port stay in its ring, so the others are compared with their
        // index before this round and not with 0. The order has to match that of ports.
        const DBYTE before[3] = {Uart0TxInPointer, Uart1TxInPointer, Uart7TxInPointer};
        PutChar(p.code, 'Z');
        PrintString(p.code, reinterpret_cast<BYTE*>(const_cast<char*>("ab")));
        MyPrintf(p.code, "%x", 0x3Cu);
        // Five bytes: one from PutChar, two from PrintString and the two hex digits from MyPrintf.
        // Both this count and the read from the buffer's start need the index to have begun at 0.
        ASSERT_EQ(*p.in, 5) << "code " << int(p.code);
        EXPECT_EQ(std::string(p.buffer, p.buffer + 5), "Zab3C") << "code " << int(p.code);
        const DBYTE after[3] = {Uart0TxInPointer, Uart1TxInPointer, Uart7TxInPointer};
        for (int i = 0; i < 3; ++i)
            if (&ports[i] != &p) {
                EXPECT_EQ(after[i], before[i]) << "code " << int(p.code) << " reached port " << i;
            }
    }
    EXPECT_EQ(test::usb_take(), "");
}

// A full transmit ring keeps its 2047 pending bytes; further bytes are dropped.
TEST_F(Output, FullUsbRingKeepsPendingBytes) {
    // Fills all slots but one, as a ring whose two indices are equal counts as empty. The
    // repeating alphabet contains no '!', so an overwritten byte would show up below.
    for (int i = 0; i < USB_RING_SIZE - 1; ++i) PutChar(8, static_cast<BYTE>('a' + i % 26));
    PutChar(8, '!');
    PutChar(8, '!');
    const std::string got = test::usb_take();
    ASSERT_EQ(got.size(), USB_RING_SIZE - 1u);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<char>('a' + i % 26)) << i;
    // Once emptied, the ring takes bytes again, and neither dropped '!' turns up late.
    PutChar(8, 'z');
    EXPECT_EQ(test::usb_take(), "z");
}

}  // namespace
