// The board's command words, as a user types them, with what each does: the
// terminal completes them and answers "help" from this table without asking
// the board (which has no help command).
#pragma once
#include <string_view>

namespace qlrt {

struct BoardCommand {
    std::string_view word;  // what is completed: up to the first value to type
    std::string_view args;  // what follows, for the help text
    std::string_view what;
};

inline constexpr BoardCommand kBoardCommands[] = {
    {"Who?.", "", "the board's identity line"},
    {"Debug.", "", "debug messages on/off (acknowledgements of CAN sends)"},
    {"Start.", "", "no action, no reply"},
    {"Stop.", "", "test records in the flash on/off"},
    {"UART1.Initial=", "RATE.", "start UART1 at RATE bit/s (hexadecimal: 1C200 is 115200)"},
    {"UART1.Status.", "", "UART1's bit rate"},
    {"UART1.Sent=", "TEXT.", "send TEXT on UART1"},
    {"UART7.Initial=", "RATE.", "start UART7 at RATE bit/s"},
    {"UART7.Status.", "", "UART7's bit rate"},
    {"UART7.Sent=", "TEXT.", "send TEXT on UART7"},
    {"CANBus.Initial=", "RATE.", "start the CAN port at RATE bit/s (F4240 is 1 Mbit/s)"},
    {"CANBus.Status.", "", "the CAN bit rate and identifier format"},
    {"CANBus.CANID=", "ID.DATA=BYTES.", "send a standard data frame (BYTES: up to 8 hex pairs)"},
    {"CANBus.CANEXID=", "ID.DATA=BYTES.", "send an extended data frame"},
    {"CANBus.CANIDRTR=", "ID.DATA=BYTES.", "send a standard remote frame (its length: the bytes given)"},
    {"CANBus.CANEXIDRTR=", "ID.DATA=BYTES.", "send an extended remote frame"},
    {"CANBus.Sent=", "ID.DATA=BYTES.", "send a frame of the last send's format and type"},
    {"SFA.W8Add=", "ADDR.DATA=BYTES.", "program bytes into the SPI flash at ADDR"},
    {"SFA.R8Add=", "ADDR.DATA=N.", "read N bytes (at most FF) of the SPI flash"},
    {"SFA.EraseES=", "ADDR.", "erase the flash sector at ADDR"},
    {"EEPROM.W16Add=", "INDEX.DATA=WORD.", "write an EEPROM word (0: CAN, 1-3: UART0/1/7 bit rates)"},
    {"EEPROM.R16Add=", "INDEX.", "read an EEPROM word"},
    {"EEPROM.FullErase.", "", "erase the whole EEPROM"},
};

}  // namespace qlrt
