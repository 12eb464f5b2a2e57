// CRC-16/MODBUS of the firmware against known values and an independent implementation.
#include <gtest/gtest.h>

#include <string>

#include "Terminal.h"
#include "crc.h"

namespace {

DBYTE firmware_crc(const std::string& s) {
    return CRC16_ModBus(reinterpret_cast<const BYTE*>(s.data()), static_cast<DBYTE>(s.size()));
}

struct KnownCrc {
    const char* text;
    uint16_t crc;
};

// Check value, empty input, and lines the board and the host exchange.
const KnownCrc kKnown[] = {
    {"123456789", 0x4B37},
    {"", 0xFFFF},
    {"Who?.", 0x5DEC},
    {"I am Torvik QL.R.T.", 0x44FE},
    {"Stop.OK.", 0xA2F7},
    {"CANBus.Initial=7A120.OK.", 0xCB99},
    {"UART1.Initial=1C200.OK.", 0x9B63},
    {"UART1.Sent=Hello.OK.", 0xF14F},
    {"CANBus.CANEXID=18FF0102.DATA=0102030405060708.", 0x5AB0},
    {"CANBus.CANEXID=18FF0102.DATA=0102030405060708.OK.", 0x7CBC},
    {"CANBus.EXID=18FF0102.DATA=0102030405060708.", 0xCA44},
    {"UART7Rx=Hello.", 0x05A2},
    {".", 0x5C3F},
};

TEST(Crc16ModBus, KnownValues) {
    for (const KnownCrc& k : kKnown) {
        EXPECT_EQ(firmware_crc(k.text), k.crc) << '"' << k.text << '"';
        EXPECT_EQ(test::crc16_modbus(k.text), k.crc) << "test CRC: \"" << k.text << '"';
    }
}

TEST(Crc16ModBus, PollRequestCarriesItsCrcLowByteFirst) {
    const std::string request("\xAA\x03\x00\x00\x00\x24", 6);
    EXPECT_EQ(firmware_crc(request), 0x0A5C);
}

TEST(Crc16ModBus, AgreesWithIndependentImplementationOnEveryByteValue) {
    // Deterministic pseudo-random strings of every length up to 300, all byte values.
    uint32_t x = 12345;
    for (size_t len = 0; len <= 300; ++len) {
        std::string s;
        for (size_t i = 0; i < len; ++i) {
            x = x * 1103515245u + 12345u;
            s.push_back(static_cast<char>(x >> 16));
        }
        ASSERT_EQ(firmware_crc(s), test::crc16_modbus(s)) << "length " << len;
    }
}

}  // namespace
