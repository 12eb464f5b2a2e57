// Message parser: fields, values, the rebuilt text, keyword lookups, and the
// replies of the commands that need no port; acknowledgement and report lines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Terminal.h"
#include "crc.h"
#include "usb_capture.h"

namespace {

class Parser : public ::testing::Test {
protected:
    // The switches the commands toggle start off, whatever a test before left them at.
    void SetUp() override {
        test::usb_link_up();
        Debug_msg = 0;
        EEPROM_Test = 0;
    }

    // Parses a message text from the USB link; returns what was printed.
    std::string parse(const std::string& text) {
        Terminal_Process(8, reinterpret_cast<BYTE*>(const_cast<char*>(text.data())), static_cast<int>(text.size()));
        return test::usb_take();
    }
    static std::string field(const BYTE* buf, BYTE len) { return std::string(buf, buf + len); }
    // The rebuilt text including its final, uncounted separator.
    static std::string total() {
        const Terminal_Message& m = USB_Rx_Terminal_Msg;
        return std::string(m.Total_Message, m.Total_Message + m.Total_Message_Length + 1);
    }
};

TEST_F(Parser, WorkedExample) {
    EXPECT_EQ(parse("CANBus.CANEXID=18FF0102.DATA=0102030405060708."), "");
    EXPECT_EQ(field(PotocolBuffer, PotocolBufferLength), "CANBus");
    EXPECT_EQ(field(OptionBuffer, OptionBufferLength), "CANEXID");
    EXPECT_EQ(field(OptionInfoBuffer, OptionInfoBufferLength), "18FF0102");
    EXPECT_EQ(field(DataBuffer, DataBufferLength), "DATA");
    EXPECT_EQ(field(DataInfoBuffer, DataInfoBufferLength), "0102030405060708");
    const Terminal_Message& m = USB_Rx_Terminal_Msg;
    EXPECT_EQ(m.Option_Info.e, 0x18FF0102u);
    EXPECT_EQ(m.Option_Info.b[0], 0x02);
    EXPECT_EQ(m.Option_Info.b[3], 0x18);
    EXPECT_EQ(m.Data_Info.e, 0x0102030405060708u);
    EXPECT_EQ(m.Data_Info.b[0], 0x08);
    EXPECT_EQ(m.Data_Info.b[7], 0x01);
    EXPECT_EQ(field(m.Potocol, 6), "CANBus");
    EXPECT_EQ(field(m.Option, 7), "CANEXID");
    EXPECT_EQ(field(m.Data, 4), "DATA");
    EXPECT_EQ(m.Total_Message_Length, 45);
    EXPECT_EQ(total(), "CANBus.CANEXID=18FF0102.DATA=0102030405060708.");
    EXPECT_EQ(Bingo_Cmd, 1);
    EXPECT_EQ(GetIDCmd, Terminal_Command_CANBus);
    EXPECT_EQ(SearchList, 8);
    EXPECT_EQ(Bingo_Option, 1);
    EXPECT_EQ(GetID_Option, Terminal_Option_CANEXID);
    EXPECT_EQ(SearchList_Optiion, 1);
}

struct TotalCase {
    const char* text;
    const char* total;  // with the final separator
};

// Separators are not copied: each non-empty field is followed by its canonical one.
TEST_F(Parser, RebuiltText) {
    const TotalCase cases[] = {
        {"Start", "Start."},
        {"Start.", "Start."},
        {"Nope.Status", "Nope.Status="},
        {"Nope..Hello", "Nope.Hello."},
        {"Nope.R8Add=1000.=10.", "Nope.R8Add=1000.10."},
        {"CANBus=CANEXID.18FF0102=DATA.0102030405060708=", "CANBus.CANEXID=18FF0102.DATA=0102030405060708."},
        {"Start.x.y.z.w.v.u", "Start.x=y.z=w."},  // text after the fifth separator is ignored
        {"Start....w", "Start.w."},
        {"Start...d.", "Start.d="},
        {"Start=====", "Start."},
    };
    for (const TotalCase& c : cases) {
        parse(c.text);
        EXPECT_EQ(total(), c.total) << c.text;
        EXPECT_EQ(USB_Rx_Terminal_Msg.Total_Message_Length, std::strlen(c.total) - 1) << c.text;
    }
}

struct ValueCase {
    const char* field3;
    const char* field5;
    QWORD option_info;
    QWORD data_info;
};

TEST_F(Parser, HexadecimalFields) {
    const ValueCase cases[] = {
        {"7A120", "7A120", 0x7A120, 0xA120},  // an odd leading digit counts only in field 3
        {"1", "1", 1, 0},
        {"1C200", "01C200", 0x1C200, 0x1C200},
        {"", "", 0, 0},
        {"FFFFFFFFFFFFFFFF", "000102030405060708", 0xFFFFFFFFFFFFFFFF, 0x0102030405060708},
        {"ABCDEF0123456789FF", "1", 0xCDEF0123456789FF, 0},  // characters before the last 16 are dropped
        {"123456789ABCDEF01", "12", 0x23456789ABCDEF01, 0x12},
        // Not upper-case digits: each pair is first x 16 + second (ASCII2Hex values) kept to 8 bits.
        {"1a", "c0", 0x3A, 0xC0},
        {"Hello", "", 0x111588, 0},
    };
    for (const ValueCase& c : cases) {
        parse(std::string("Start.x=") + c.field3 + ".y=" + c.field5 + ".");
        EXPECT_EQ(USB_Rx_Terminal_Msg.Option_Info.e, c.option_info) << c.field3;
        EXPECT_EQ(USB_Rx_Terminal_Msg.Data_Info.e, c.data_info) << c.field5;
    }
}

// Every keyword is found at its table entry with its ID; the option is looked
// up whether or not the command was found. The tables' order is not the ID
// order (CANBus last with ID 5, W8Add before R16Add).
TEST_F(Parser, KeywordTables) {
    struct Keyword {
        const char* text;
        unsigned entry;
        BYTE id;
    };
    const Keyword commands[] = {
        {"Who?", 0, 1},  {"Debug", 1, 2}, {"Start", 2, 3},  {"Stop", 3, 4},   {"UART1", 4, 6},
        {"UART7", 5, 7}, {"SFA", 6, 8},   {"EEPROM", 7, 9}, {"CANBus", 8, 5},
    };
    const Keyword options[] = {
        {"CANID", 0, 1},  {"CANEXID", 1, 2}, {"CANIDRTR", 2, 3},  {"CANEXIDRTR", 3, 4}, {"FullErase", 4, 5},
        {"R8Add", 5, 6},  {"W8Add", 6, 8},   {"R16Add", 7, 7},    {"W16Add", 8, 9},     {"EraseES", 9, 10},
        {"Sent", 10, 11}, {"GPIO", 11, 12},  {"Initial", 12, 13}, {"Status", 13, 14},
    };
    for (const Keyword& k : options) {
        parse(std::string("Nope.") + k.text);
        EXPECT_EQ(Bingo_Cmd, 0) << k.text;
        EXPECT_EQ(Bingo_Option, 1) << k.text;
        EXPECT_EQ(GetID_Option, k.id) << k.text;
        EXPECT_EQ(SearchList_Optiion, k.entry) << k.text;
    }
    for (const Keyword& k : commands) {
        parse(std::string(k.text) + ".Nope");
        EXPECT_EQ(Bingo_Cmd, 1) << k.text;
        EXPECT_EQ(GetIDCmd, k.id) << k.text;
        EXPECT_EQ(SearchList, k.entry) << k.text;
        EXPECT_EQ(Bingo_Option, 0) << k.text;
        EXPECT_EQ(GetID_Option, 0) << k.text;
    }
    // A keyword matches whole and exactly: a prefix, a longer word or another case is no keyword.
    for (const char* near : {"CANI", "CANIDX", "canid", "R16", "W16Addr", "Fullerase", "EEPRO"}) {
        parse(std::string(near) + "." + near);
        EXPECT_EQ(Bingo_Cmd, 0) << near;
        EXPECT_EQ(Bingo_Option, 0) << near;
    }
}

struct ReplyCase {
    const char* text;
    std::string reply;
};

const std::string kIdentity = test::framed("I am Torvik QL.R.T.");

TEST_F(Parser, Replies) {
    const ReplyCase cases[] = {
        {"Who?", kIdentity},
        {"Who?.", kIdentity},
        {"Who?.x.", kIdentity},  // field 3 empty
        {"Who?.x=1.", ""},       // field 3 not empty: no reply
        {"who?.", "\nCommand not found !!!\r"},
        {"Who.", "\nCommand not found !!!\r"},
        {"Who?x.", "\nCommand not found !!!\r"},
        {"Nope.Who?", "\nCommand not found !!!\r"},
        {".Who?.", "\nMessage Incorrect !!!\r"},
        {"=", "\nMessage Incorrect !!!\r"},
        {"...", "\nMessage Incorrect !!!\r"},
        {"", ""},
        {"Start.", ""},
        {"Start.Status=1.DATA=2.", ""},
        {"UART1.Sent=Hello.", "Please initial UART1 before used"},
        {"UART7..Hello", "Please initial UART7 before used"},
        {"SFA.", ""},
        {"SFA.Nope=1.", ""},
        {"SFA.R8Add=0.DATA=00.", ""},  // nothing to read
        {"EEPROM.", ""},
    };
    for (const ReplyCase& c : cases) EXPECT_EQ(parse(c.text), c.reply) << '"' << c.text << '"';
    EXPECT_EQ(kIdentity.size(), 25u);
    EXPECT_EQ(kIdentity, "\nI am Torvik QL.R.T.44FE\r");
}

TEST_F(Parser, DebugAndStopToggle) {
    EXPECT_EQ(parse("Debug."), "\nDebug Message is 01\r");
    EXPECT_EQ(Debug_msg, 1u);
    EXPECT_EQ(parse("Debug.x=5."), "\nDebug Message is 00\r");
    EXPECT_EQ(Debug_msg, 0u);
    EXPECT_EQ(parse("Stop."), "\n Test is 255 \r");
    EXPECT_EQ(EEPROM_Test, 0xFFFFFFFFu);
    EXPECT_EQ(parse("Stop."), "\n Test is 0 \r");
    EXPECT_EQ(EEPROM_Test, 0u);
}

// Texts the USB link never delivers are refused without touching the record.
TEST_F(Parser, RefusesBytesOutsideThePrintableRangeAndOverlongText) {
    const std::string bad[] = {std::string("Who?\t."), std::string("Who?\x80."), std::string("Wh\0o?.", 6),
                               std::string(TERMINAL_TEXT_MAX, 'S') + ".",
                               // 261 characters: the low byte of the length alone would read 5, "Who?."
                               "Who?." + std::string(256, 'x')};
    for (const std::string& t : bad) {
        parse("Start.Status");
        EXPECT_EQ(parse(t), "\nMessage Incorrect !!!\r") << t.size();
        EXPECT_EQ(total(), "Start.Status=") << "record rebuilt for a refused text";
    }
    // The longest text that can arrive is parsed in full.
    const std::string longest = "Start." + std::string(TERMINAL_TEXT_MAX - 6, 'x');
    EXPECT_EQ(parse(longest), "");
    EXPECT_EQ(DataBufferLength, 0);
    EXPECT_EQ(OptionBufferLength, TERMINAL_TEXT_MAX - 6);
    EXPECT_EQ(total(), longest + "=");
}

TEST_F(Parser, AcknowledgementLine) {
    parse("Start");
    Debug_msg = 0;
    USB_Rx_Terminal_ACK();
    EXPECT_EQ(test::usb_take(), "");
    EXPECT_EQ(USB_Rx_Terminal_Msg.Total_Message_Length, 5);

    Debug_msg = 1;
    parse("Stop");  // toggles the test writer; the record is what matters here
    test::usb_take();
    USB_Rx_Terminal_ACK();
    EXPECT_EQ(test::usb_take(), "\nStop.OK.A2F7\r");
    EXPECT_EQ(USB_Rx_Terminal_Msg.Total_Message_Length, 7);

    parse("Nope.Status");
    test::usb_take();
    USB_Rx_Terminal_ACK();
    EXPECT_EQ(test::usb_take(), test::framed("Nope.Status=OK."));
}

TEST_F(Parser, CanReportLine) {
    Terminal_Message& m = CAN_Rx_Terminal_Msg;
    const std::string text = "CANBus.EXID=18FF0102.DATA=0102030405060708.";
    std::memcpy(m.Total_Message, text.data(), text.size());
    m.Total_Message_Length = static_cast<BYTE>(text.size() - 1);
    CAN_Rx_Terminal_ACK();
    EXPECT_EQ(test::usb_take(), "\n" + text + "CA44\r");
    EXPECT_EQ(m.Total_Message_Length, text.size() - 1);  // unchanged

    m.Total_Message[0] = '.';
    m.Total_Message_Length = 0;
    CAN_Rx_Terminal_ACK();
    EXPECT_EQ(test::usb_take(), "\n.5C3F\r");

    // A length beyond the record prints the record and no more.
    m.Total_Message_Length = 255;
    CAN_Rx_Terminal_ACK();
    const std::string whole(reinterpret_cast<const char*>(m.Total_Message), sizeof m.Total_Message);
    EXPECT_EQ(test::usb_take(), test::framed(whole));
}

}  // namespace
