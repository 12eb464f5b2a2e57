// Terminal command protocol: CRC, message parser with its keyword tables,
// command dispatcher and the CRC-protected acknowledgement and report lines.
#pragma once
#include <cstddef>
#include <iterator>

#include "Type.h"
#include "board_limits.h"

inline constexpr std::size_t TERMINAL_FIELD_SIZE = 128;

// Longest reply of one command (every line it prints), the flash listing
// excepted: that one waits for room on the USB link line by line. A command
// is taken from the USB link only while the transmit ring has this room.
inline constexpr unsigned TERMINAL_REPLY_MAX = 384;

// Parsed command record; Total_Message also serves as the text buffer of the
// CAN and UART reports and of the UART0/UART1 flash records.
struct Terminal_Message {
    BYTE Potocol[TERMINAL_FIELD_SIZE];
    BYTE Option[TERMINAL_FIELD_SIZE];
    Ebyte Option_Info;
    BYTE Data[TERMINAL_FIELD_SIZE];
    Ebyte Data_Info;
    BYTE Total_Message[TERMINAL_FIELD_SIZE];
    BYTE Total_Message_Length;
};

extern Terminal_Message USB_Rx_Terminal_Msg;
extern Terminal_Message CAN_Rx_Terminal_Msg;
extern Terminal_Message UART0_Rx_Terminal_Msg;
extern Terminal_Message UART1_Rx_Terminal_Msg;
extern Terminal_Message UART7_Rx_Terminal_Msg;

// Keyword tables
struct Terminal_Command {
    BYTE ID;
    BYTE Length;
    BYTE Command[TERMINAL_FIELD_SIZE];
};

enum : BYTE {
    Terminal_Command_NoCommand = 0,
    Terminal_Command_Who = 1,
    Terminal_Command_Debug = 2,
    Terminal_Command_Start = 3,
    Terminal_Command_Stop = 4,
    Terminal_Command_CANBus = 5,
    Terminal_Command_UART1 = 6,
    Terminal_Command_UART7 = 7,
    Terminal_Command_SFA = 8,
    Terminal_Command_EEPROM = 9,
    Terminal_Command_Total = 10,
};

enum : BYTE {
    Terminal_Option_NoOption = 0,
    Terminal_Option_CANID = 1,
    Terminal_Option_CANEXID = 2,
    Terminal_Option_CANIDRTR = 3,
    Terminal_Option_CANEXIDRTR = 4,
    Terminal_Option_FullErase = 5,
    Terminal_Option_ReadAddress_8 = 6,
    Terminal_Option_ReadAddress_16 = 7,
    Terminal_Option_WriteAddress_8 = 8,
    Terminal_Option_WriteAddress_16 = 9,
    Terminal_Option_EraseSector = 10,
    Terminal_Option_Sent = 11,
    Terminal_Option_GPIO = 12,
    Terminal_Option_Initial = 13,
    Terminal_Option_Status = 14,
    Terminal_Option_Total = 15,
};

// Parser states; 6-11 name a field that overflowed its buffer and a CRC failure.
enum : BYTE {
    Command_Item_Potocol = 0,
    Command_Item_Option = 1,
    Command_Item_Option_Info = 2,
    Command_Item_Data = 3,
    Command_Item_Data_Info = 4,
    Command_Item_end = 5,
    Command_Item_Potocol_Error = 6,
    Command_Item_Option_Error = 7,
    Command_Item_Option_Info_Error = 8,
    Command_Item_Data_Error = 9,
    Command_Item_Data_Info_Error = 10,
    Command_Item_CRC_Error = 11,
};

template <std::size_t N>
consteval Terminal_Command Terminal_Keyword(BYTE id, const char (&text)[N]) {
    static_assert(N >= 2 && N - 1 < TERMINAL_FIELD_SIZE);
    Terminal_Command entry{id, static_cast<BYTE>(N - 1), {}};
    for (std::size_t i = 0; i + 1 < N; ++i) entry.Command[i] = static_cast<BYTE>(text[i]);
    return entry;
}

// Searched in table order, which is not the ID order.
inline constexpr Terminal_Command Terminal_Command_Table[] = {
    Terminal_Keyword(Terminal_Command_Who, "Who?"),      Terminal_Keyword(Terminal_Command_Debug, "Debug"),
    Terminal_Keyword(Terminal_Command_Start, "Start"),   Terminal_Keyword(Terminal_Command_Stop, "Stop"),
    Terminal_Keyword(Terminal_Command_UART1, "UART1"),   Terminal_Keyword(Terminal_Command_UART7, "UART7"),
    Terminal_Keyword(Terminal_Command_SFA, "SFA"),       Terminal_Keyword(Terminal_Command_EEPROM, "EEPROM"),
    Terminal_Keyword(Terminal_Command_CANBus, "CANBus"),
};

inline constexpr Terminal_Command Terminal_Option_Table[] = {
    Terminal_Keyword(Terminal_Option_CANID, "CANID"),
    Terminal_Keyword(Terminal_Option_CANEXID, "CANEXID"),
    Terminal_Keyword(Terminal_Option_CANIDRTR, "CANIDRTR"),
    Terminal_Keyword(Terminal_Option_CANEXIDRTR, "CANEXIDRTR"),
    Terminal_Keyword(Terminal_Option_FullErase, "FullErase"),
    Terminal_Keyword(Terminal_Option_ReadAddress_8, "R8Add"),
    Terminal_Keyword(Terminal_Option_WriteAddress_8, "W8Add"),
    Terminal_Keyword(Terminal_Option_ReadAddress_16, "R16Add"),
    Terminal_Keyword(Terminal_Option_WriteAddress_16, "W16Add"),
    Terminal_Keyword(Terminal_Option_EraseSector, "EraseES"),
    Terminal_Keyword(Terminal_Option_Sent, "Sent"),
    Terminal_Keyword(Terminal_Option_GPIO, "GPIO"),
    Terminal_Keyword(Terminal_Option_Initial, "Initial"),
    Terminal_Keyword(Terminal_Option_Status, "Status"),
};

namespace terminal_detail {
// Every ID from 1 to total - 1 stands in the table exactly once.
template <std::size_t N>
consteval bool IdsComplete(const Terminal_Command (&table)[N], BYTE total) {
    if (N + 1 != total) return false;
    for (BYTE id = 1; id < total; ++id) {
        int found = 0;
        for (const Terminal_Command& e : table) found += (e.ID == id);
        if (found != 1) return false;
    }
    return true;
}
// No keyword is listed twice.
template <std::size_t N>
consteval bool KeywordsDistinct(const Terminal_Command (&table)[N]) {
    for (std::size_t a = 0; a < N; ++a)
        for (std::size_t b = a + 1; b < N; ++b) {
            bool same = table[a].Length == table[b].Length;
            for (std::size_t i = 0; same && i < table[a].Length; ++i) same = table[a].Command[i] == table[b].Command[i];
            if (same) return false;
        }
    return true;
}
}  // namespace terminal_detail

static_assert(std::size(Terminal_Command_Table) == 9 && std::size(Terminal_Option_Table) == 14);
static_assert(terminal_detail::IdsComplete(Terminal_Command_Table, Terminal_Command_Total));
static_assert(terminal_detail::IdsComplete(Terminal_Option_Table, Terminal_Option_Total));
static_assert(terminal_detail::KeywordsDistinct(Terminal_Command_Table));
static_assert(terminal_detail::KeywordsDistinct(Terminal_Option_Table));
static_assert(Terminal_Command_Table[8].ID == Terminal_Command_CANBus && Terminal_Command_Table[8].Length == 6);
static_assert(Terminal_Option_Table[6].ID == Terminal_Option_WriteAddress_8 &&
              Terminal_Option_Table[7].ID == Terminal_Option_ReadAddress_16);

// Parser fields (text of fields 1-5) and lookup results
extern BYTE PotocolBuffer[TERMINAL_FIELD_SIZE];
extern BYTE OptionBuffer[TERMINAL_FIELD_SIZE];
extern BYTE OptionInfoBuffer[TERMINAL_FIELD_SIZE];
extern BYTE DataBuffer[TERMINAL_FIELD_SIZE];
extern BYTE DataInfoBuffer[TERMINAL_FIELD_SIZE];
extern BYTE PotocolBufferLength;
extern BYTE OptionBufferLength;
extern BYTE OptionInfoBufferLength;
extern BYTE DataBufferLength;
extern BYTE DataInfoBufferLength;
extern BYTE Bingo_Cmd;
extern BYTE GetIDCmd;
extern BYTE SearchList;
extern BYTE Bingo_Option;
extern BYTE GetID_Option;
extern BYTE SearchList_Optiion;

// Settings and switches of the dispatcher
extern volatile BOOL Debug_msg;
extern volatile BOOL EEPROM_Test;
extern volatile BOOL CANRTR_EN;

extern const unsigned char AP_Info[19];

DBYTE CRC16_ModBus(const BYTE* Source, DBYTE Length);
// The CRC register carried on over `Length` more bytes (CRC16_ModBus starts it at 0xFFFF).
DBYTE CRC16_ModBus_Continue(DBYTE Crc, const BYTE* Source, DBYTE Length);
// The register after a fixed text, at compile time (the bitwise rule).
template <std::size_t N>
consteval DBYTE CRC16_ModBus_Of(const char (&text)[N]) {
    unsigned crc = 0xFFFF;
    for (std::size_t i = 0; i + 1 < N; ++i) {
        crc ^= static_cast<BYTE>(text[i]);
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return static_cast<DBYTE>(crc);
}
static_assert(CRC16_ModBus_Of("123456789") == 0x4B37);
void Terminal_Process(int Source_Port, BYTE* Source, int SourceLength);
// Whether the command in `Source` can run now without cutting its output: the
// USB transmit ring has room for the longest reply, and a text for UART1 or
// UART7 fits in that port's transmit ring.
bool Terminal_Ready(const BYTE* Source, int SourceLength);
void Command_Process(void);
// One CRC-protected line to the host: line feed, the text, its CRC as four
// hexadecimal digits, carriage return. Every acknowledgement and report uses it.
void TerminalLine(const BYTE* text, DBYTE count);
void USB_Rx_Terminal_ACK(void);
void CAN_Rx_Terminal_ACK(void);
