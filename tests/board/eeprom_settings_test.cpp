// The settings words in the chip's EEPROM on the virtual board: the bit rates
// that start-up takes from them, and the EEPROM command that reads, writes and
// erases them, byte for byte.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "CAN0.h"
#include "UART0.h"
#include "UART1.h"
#include "UART7.h"
#include "board_fixture.h"
#include "crc.h"
#include "hw/regs_eeprom.h"
#include "sim/eeprom.h"
#include "sim/modbus_device.h"
#include "sim/uart.h"

namespace {

using test::framed;
// Reads back through the command as 4294967295, all 32 bits set.
constexpr uint32_t kErased = hw::eeprom::ERASED_WORD;

// A board whose EEPROM holds the given words before it is powered.
class EepromBoard : public BoardTest {
protected:
    // Keys are word indices, not byte addresses; an empty map leaves the EEPROM erased.
    explicit EepromBoard(std::map<unsigned, uint32_t> words = {}) : words_(std::move(words)) {}
    void SetUp() override {
        // Must come before BoardTest::SetUp(), because the firmware takes its bit rates from these
        // words during start-up and would miss any stored later.
        for (const auto& [index, value] : words_) board.chip.eeprom->set_word(index, value);
        BoardTest::SetUp();
    }
    // The rate the simulated UART is really set to, as opposed to the firmware's own variables
    // read through FW(). Checking both catches a variable that changed without the port following.
    double baud(unsigned port) const { return board.chip.uart[port]->format().baud(); }
    // Looks straight into the simulated EEPROM, so a write can be verified without relying on the
    // firmware's read command.
    uint32_t word(unsigned i) const { return board.chip.eeprom->word(i); }

private:
    std::map<unsigned, uint32_t> words_;
};

// ---------------------------------------------------------------------------
// Start-up

struct StartupCase {
    const char* name;
    std::map<unsigned, uint32_t> words;
    uint32_t uart0, uart1, uart7;  // bit rates after start-up
};

// GoogleTest picks this up to print the case name in failure messages instead of a raw byte dump.
void PrintTo(const StartupCase& c, std::ostream* os) { *os << c.name; }

class EepromStartup : public EepromBoard, public ::testing::WithParamInterface<StartupCase> {
protected:
    // GetParam() is static and its value is set before the fixture is built, so it can be used
    // here although the EepromBoard base is constructed first.
    EepromStartup() : EepromBoard(GetParam().words) {}
};

TEST_P(EepromStartup, BitRatesComeFromTheStoredWordsAndUart7StaysOff) {
    const StartupCase& c = GetParam();
    // One percent either way: 9600 accepts 9504 to 9696.
    EXPECT_NEAR(baud(0), c.uart0, c.uart0 / 100.0);
    EXPECT_NEAR(baud(1), c.uart1, c.uart1 / 100.0);
    EXPECT_EQ(FW(Uart0_Enable), 1u);
    EXPECT_EQ(FW(Uart1_Enable), 1u);
    EXPECT_EQ(FW(Uart7_Enable), 0u);
    EXPECT_EQ(FW(CAN0_Enable), 0u);
    EXPECT_EQ(exchange("CANBus.Status."), "\nCANBus Speed is 0 KHz\r\nCANBus Extend ID\r") << "the port is off";
    // UART7 reports the rate from word 3 even though the port is off; the next line shows that
    // sending is still refused.
    EXPECT_EQ(exchange("UART7.Status."), "\nUART7 baud rate is " + std::to_string(c.uart7) + " bit/s\r");
    EXPECT_EQ(exchange("UART7.Sent=x."), "Please initial UART7 before used");
}

// Each case changes as little as possible, so a rate landing on the wrong port shows up. Erased,
// zero and too high words all leave 115200 in place. The names become part of the test names and
// must stay unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Words, EepromStartup,
    ::testing::Values(StartupCase{"Erased", {}, 115200, 115200, 115200},
                      StartupCase{"Word1At9600", {{1, 9600}}, 9600, 115200, 115200},
                      StartupCase{"Word2At19200", {{2, 19200}}, 115200, 19200, 115200},
                      StartupCase{"Word3Set", {{3, 57600}}, 115200, 115200, 57600},
                      StartupCase{"Word0AndOthersNotApplied", {{0, 500000}, {4, 9600}}, 115200, 115200, 115200},
                      StartupCase{"ZeroRateKeepsTheDefault", {{1, 0}}, 115200, 115200, 115200},
                      StartupCase{"RateAboveTheClockKeepsTheDefault", {{2, 20'000'000}}, 115200, 115200, 115200}),
    [](const auto& info) { return std::string(info.param.name); });

// Word 1 holding 9600: a Modbus device at 9600 on UART0 answers the poll, one
// at 115200 cannot make out the request.
class EepromUart0Rate : public EepromBoard, public ::testing::WithParamInterface<uint32_t> {
protected:
    // The stored word is the same for both parameters; only the device's rate varies.
    EepromUart0Rate() : EepromBoard({{1, 9600}}) {}
};

TEST_P(EepromUart0Rate, ModbusDeviceAnswersOnlyAtTheStoredRate) {
    board.modbus[0]->set_baud(GetParam());
    run_ms(2100);
    if (GetParam() == 9600) {
        EXPECT_GE(board.modbus[0]->stats.answered, 2u);
    } else {
        EXPECT_EQ(board.modbus[0]->stats.answered, 0u);
        // No answers alone could also mean that nothing was sent, so some traffic, good or bad,
        // must have reached the device.
        EXPECT_GT(board.modbus[0]->stats.bad_frames + board.modbus[0]->stats.frames, 0u) << "it heard something";
    }
    EXPECT_GE(board.modbus[1]->stats.answered, 2u) << "UART1 stays at 115200";
}

INSTANTIATE_TEST_SUITE_P(DeviceRate, EepromUart0Rate, ::testing::Values(9600u, 115200u));

// ---------------------------------------------------------------------------
// The EEPROM command

using EepromCommand = EepromBoard;

TEST_F(EepromCommand, WriteAppliesTheWordAndReadShowsTheByteAddress) {
    // DATA is hexadecimal: 0001C200 is 115200, and the trailing 4 is the number of bytes, two
    // digits each. The write reply shows the word index, while the read reply below shows the byte
    // address, 1 x 4 = 4.
    EXPECT_EQ(exchange("EEPROM.W16Add=1.DATA=0001C200."),
              "\nEEPROM Write\r\nEERPOM_Add=1, EEPROM_WriteData=115200, 4\r");
    EXPECT_EQ(word(1), 115200u);
    EXPECT_EQ(exchange("EEPROM.R16Add=1."), "\nEERPOM_Add=4, EEPROM_ReadData=115200\r");

    EXPECT_EQ(exchange("EEPROM.W16Add=1.DATA=2580."), "\nEEPROM Write\r\nEERPOM_Add=1, EEPROM_WriteData=9600, 2\r");
    EXPECT_NEAR(baud(0), 9600, 96) << "UART0 restarted at once";
    EXPECT_NEAR(baud(1), 115200, 1152);
    EXPECT_EQ(exchange("EEPROM.R16Add=0."), "\nEERPOM_Add=0, EEPROM_ReadData=4294967295\r") << "erased word";
}

TEST_F(EepromCommand, OddDigitCountKeepsWhatTheParserMadeOfIt) {
    // Five digits make only two whole bytes: the leading 1 is lost, leaving C200 = 49664 and a
    // count of 2.
    EXPECT_EQ(exchange("EEPROM.W16Add=2.DATA=1C200."), "\nEEPROM Write\r\nEERPOM_Add=2, EEPROM_WriteData=49664, 2\r");
    EXPECT_EQ(word(2), 49664u);
    EXPECT_NEAR(baud(1), 49664, 497) << "UART1 restarted at 49664 bit/s";
    EXPECT_EQ(FW(Uart1_Baud_rate), 49664u);
}

TEST_F(EepromCommand, Word3StartsUart7AndOtherWordsApplyNothing) {
    EXPECT_EQ(exchange("EEPROM.W16Add=7.DATA=12345678."),
              "\nEEPROM Write\r\nEERPOM_Add=7, EEPROM_WriteData=305419896, 4\r");
    EXPECT_EQ(word(7), 0x12345678u);
    // Word 7 is not a bit rate, so storing it must neither start UART7 nor disturb the other two
    // ports.
    EXPECT_EQ(FW(Uart7_Enable), 0u);
    EXPECT_NEAR(baud(0), 115200, 1152);
    EXPECT_NEAR(baud(1), 115200, 1152);

    EXPECT_EQ(exchange("EEPROM.W16Add=3.DATA=4B00."), "\nEEPROM Write\r\nEERPOM_Add=3, EEPROM_WriteData=19200, 2\r");
    // Differs from start-up, where a stored word 3 sets the rate but leaves UART7 off: writing it
    // by command also enables the port.
    EXPECT_EQ(FW(Uart7_Enable), 1u);
    EXPECT_NEAR(baud(7), 19200, 192);
    EXPECT_EQ(exchange("UART7.Status."), "\nUART7 baud rate is 19200 bit/s\r");
}

TEST_F(EepromCommand, IndicesBeyondTheArrayAreRefusedAndTouchNothing) {
    // Indices are typed in hexadecimal and reported in decimal: 200 is 512, the first index past
    // the end.
    struct Case {
        const char* command;
        const char* reply;
    } cases[] = {
        {"EEPROM.W16Add=200.DATA=1.", "\nEERPOM_Add=512 is out of range\r"},
        // index x 4 would wrap to byte address 4, word 1
        {"EEPROM.W16Add=40000001.DATA=2580.", "\nEERPOM_Add=1073741825 is out of range\r"},
        {"EEPROM.R16Add=200.", "\nEERPOM_Add=512 is out of range\r"},
        {"EEPROM.R16Add=FFFFFFFF.", "\nEERPOM_Add=4294967295 is out of range\r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(exchange(c.command), c.reply);
    }
    // Scans the whole array, so a refused write that landed anywhere would be found; ASSERT stops
    // at the first bad word instead of reporting hundreds.
    for (unsigned i = 0; i < hw::eeprom::WORDS; ++i) ASSERT_EQ(word(i), kErased) << "word " << i;
    EXPECT_NEAR(baud(0), 115200, 1152);
    EXPECT_EQ(exchange("EEPROM.R16Add=1FF."), "\nEERPOM_Add=2044, EEPROM_ReadData=4294967295\r") << "the last word";
}

// The index is field 3's low 32 bits, as every command takes it: digits above
// them change nothing.
TEST_F(EepromCommand, IndexIsTheLow32BitsOfTheField) {
    EXPECT_EQ(exchange("EEPROM.W16Add=100000008.DATA=12345678."),
              "\nEEPROM Write\r\nEERPOM_Add=8, EEPROM_WriteData=305419896, 4\r");
    EXPECT_EQ(word(8), 0x12345678u);
    // The low half is 8, hence byte address 8 x 4 = 32.
    EXPECT_EQ(exchange("EEPROM.R16Add=FFFFFFFF00000008."), "\nEERPOM_Add=32, EEPROM_ReadData=305419896\r");
    EXPECT_EQ(exchange("EEPROM.W16Add=100000001.DATA=2580."),
              "\nEEPROM Write\r\nEERPOM_Add=1, EEPROM_WriteData=9600, 2\r");
    EXPECT_NEAR(baud(0), 9600, 96) << "word 1 applied";
    // The range check applies to the index after the cut to 32 bits: 200 hexadecimal is 512 and is
    // refused.
    EXPECT_EQ(exchange("EEPROM.W16Add=FFFFFFFF00000200.DATA=1."), "\nEERPOM_Add=512 is out of range\r");
}

TEST_F(EepromCommand, UnusableRateIsStoredButNotApplied) {
    // A single digit makes no whole byte, so the count is 0, yet the value 0 is still written.
    EXPECT_EQ(exchange("EEPROM.W16Add=1.DATA=0."),
              "\nEEPROM Write\r\nEERPOM_Add=1, EEPROM_WriteData=0, 0\r"
              "\nUART0 bit rate 0 not usable, keeps 115200 bit/s\r");
    // Zero rather than the erased value proves that the store took place despite the refusal.
    EXPECT_EQ(word(1), 0u);
    EXPECT_NEAR(baud(0), 115200, 1152);
    EXPECT_EQ(FW(Uart0_Baud_rate), 115200u);
}

TEST_F(EepromCommand, FullEraseErasesEveryWord) {
    exchange("EEPROM.W16Add=1.DATA=2580.");
    exchange("EEPROM.W16Add=1FF.DATA=55.");
    // Makes sure there is something to erase at the far end; otherwise the scan below could pass
    // on words that were never written.
    ASSERT_EQ(word(511), 0x55u);
    EXPECT_EQ(exchange("EEPROM.FullErase.", 100), "\nErase MCU EEPROM Data\r");
    for (unsigned i = 0; i < hw::eeprom::WORDS; ++i) ASSERT_EQ(word(i), kErased) << "word " << i;
    // The 9600 comes from the write to word 1 above; erasing that word does not reapply any rate.
    EXPECT_NEAR(baud(0), 9600, 96) << "the running port keeps its rate until the next start";
    EXPECT_EQ(exchange("EEPROM.R16Add=1."), "\nEERPOM_Add=4, EEPROM_ReadData=4294967295\r");
}

TEST_F(EepromCommand, EmptyOrUnknownOptionDoesNothing) {
    for (const char* c : {"EEPROM.", "EEPROM.Nope=1.DATA=2.", "EEPROM.W8Add=1.DATA=2.", "EEPROM..DATA=1."}) {
        SCOPED_TRACE(c);
        EXPECT_EQ(exchange(c), "");
    }
    // Covers index 1, which the unknown options name, and the words that hold bit rates.
    for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(word(i), kErased);
}

}  // namespace
