// Command frames from the host, end to end: bytes into the USB link, exact bytes out.
#include <string>

#include "board_fixture.h"

namespace {

using test::framed;

// The last four characters, 44FE, are the CRC over the text between the line feed and those
// digits, so changing the text means recomputing them.
const std::string kIdentity = "\nI am Torvik QL.R.T.44FE\r";
const std::string kCrcError = "\n!!!USB_Rx_CRC Error !!!\r";

class Terminal : public BoardTest {};

TEST_F(Terminal, WhoAnswersWithTheIdentityLine) {
    EXPECT_EQ(exchange("Who?."), kIdentity);
    // Ties the literal to the helper: if framed() computed a different CRC, the frames built with
    // it below would fail for the wrong reason.
    EXPECT_EQ(framed("I am Torvik QL.R.T."), kIdentity);
}

// The bytes go out through send_raw as they stand, with no CRC or framing added; an empty reply
// means the board must stay silent.
struct RawCase {
    const char* name;
    std::string bytes;
    std::string reply;
};

TEST_F(Terminal, FrameReception) {
    // 5 + 118 = 123 characters of text, plus 4 CRC digits = 127; one more x gives 128, which no
    // longer fits.
    const std::string text123 = "Who?." + std::string(118, 'x');  // longest text: 127 characters with the CRC
    const std::string text124 = "Who?." + std::string(119, 'x');
    // A CRC error in the tab and 0x80 cases shows that the earlier characters were lost: had the
    // byte merely been skipped, Who?. would still match 5DEC. The 0x80 literal is split because a
    // hex escape would otherwise swallow the digits 5DEC.
    const RawCase cases[] = {
        {"worked example", "\nWho?.5DEC\r", kIdentity},
        {"lower case in 2nd and 4th CRC digit", "\nWho?.5dec\r", kCrcError},
        {"lower case in 1st and 3rd CRC digit", "\nWho?.5DeC\r", kIdentity},
        {"wrong CRC", "\nWho?.5DED\r", kCrcError},
        {"junk before the line feed", "AB\nWho?.5DEC\r", kIdentity},
        {"no line feed", "Who?.5DEC\r", ""},
        {"carriage return alone", "\r\r", ""},
        {"second line feed reopens the frame", "\nxx\nWho?.5DEC\r", kIdentity},
        {"tab discards what came before it", "\nWh\to?.5DEC\r", kCrcError},
        {"byte above 0x7F discards what came before it",
         "\nWho?.\x80"
         "5DEC\r",
         kCrcError},
        {"0x7F is collected", framed("Who?\x7F."), "\nCommand not found !!!\r"},
        {"CRC only, empty text", "\nFFFF\r", ""},
        {"bytes after the carriage return are dropped", "\nWho?.5DEC\rWho?.5DEC\r", kIdentity},
        {"two frames in one go", "\nWho?.5DEC\r" + framed("Debug."), kIdentity + "\nDebug Message is 01\r"},
        {"127 characters", framed(text123), kIdentity},
        {"128 characters restart the collection", framed(text124), kCrcError},
        {"overlong line", framed(std::string(200, 'W')), kCrcError},
    };
    for (const RawCase& c : cases) {
        send_raw(c.bytes);
        run_ms(30);
        EXPECT_EQ(take_output(), c.reply) << c.name;
        // Leave no frame open for the next case.
        send_raw("\r");
        // Discards whatever the closing carriage return provoked, so it cannot be counted as the
        // next case's reply.
        run_ms(2);
        take_output();
    }
}

// A frame that closes with fewer than four characters has no CRC to check.
TEST_F(Terminal, ShortFrameIsRejected) {
    for (const char* bytes : {"\n\r", "\nA\r", "\nABC\r"}) {
        send_raw(bytes);
        run_ms(10);
        EXPECT_EQ(take_output(), kCrcError) << static_cast<int>(std::string(bytes).size() - 2) << " characters";
    }
    // The rejected frames must leave the receiver able to take a good one.
    EXPECT_EQ(exchange("Who?."), kIdentity);
}

TEST_F(Terminal, FrameSpreadOverManyPasses) {
    // The 3 ms runs let the firmware loop between pieces, so a partly collected frame has to
    // survive until its carriage return.
    for (const char* piece : {"\nW", "ho", "?.", "5D", "EC", "\r"}) {
        send_raw(piece);
        run_ms(3);
    }
    EXPECT_EQ(take_output(), kIdentity);
}

TEST_F(Terminal, Replies) {
    // Matching is case-sensitive and the final dot is optional. The UART7 refusal arrives without
    // the line feed and carriage return that surround the other non-empty replies.
    const std::pair<const char*, std::string> cases[] = {
        {"Who?", kIdentity},
        {"Who?.x.", kIdentity},
        {"Who?.x=1.", ""},
        {"who?.", "\nCommand not found !!!\r"},
        {"Nope.Status.", "\nCommand not found !!!\r"},
        {".Who?.", "\nMessage Incorrect !!!\r"},
        {"=", "\nMessage Incorrect !!!\r"},
        {"Start.", ""},
        {"UART7.Sent=Hi.", "Please initial UART7 before used"},
    };
    for (const auto& [text, reply] : cases) EXPECT_EQ(exchange(text), reply) << text;
}

TEST_F(Terminal, DebugToggles) {
    // The first toggle answers 01, so debug messages are off after power-up.
    EXPECT_EQ(exchange("Debug."), "\nDebug Message is 01\r");
    EXPECT_EQ(exchange("Debug."), "\nDebug Message is 00\r");
}

}  // namespace
