// Terminal command protocol: CRC, parser, dispatcher, acknowledgement lines.
#include "Terminal.h"

#include <array>
#include <bit>
#include <cstring>

#include "CAN0.h"
#include "Main.h"
#include "SSI0.h"
#include "System.h"
#include "UART1.h"
#include "UART7.h"
#include "driverlib/eeprom.h"
#include "usb_dev_serial.h"

Terminal_Message USB_Rx_Terminal_Msg;
Terminal_Message CAN_Rx_Terminal_Msg;
Terminal_Message UART0_Rx_Terminal_Msg;
Terminal_Message UART1_Rx_Terminal_Msg;
Terminal_Message UART7_Rx_Terminal_Msg;

alignas(4) BYTE PotocolBuffer[TERMINAL_FIELD_SIZE];
alignas(4) BYTE OptionBuffer[TERMINAL_FIELD_SIZE];
alignas(4) BYTE OptionInfoBuffer[TERMINAL_FIELD_SIZE];
alignas(4) BYTE DataBuffer[TERMINAL_FIELD_SIZE];
alignas(4) BYTE DataInfoBuffer[TERMINAL_FIELD_SIZE];
BYTE PotocolBufferLength;
BYTE OptionBufferLength;
BYTE OptionInfoBufferLength;
BYTE DataBufferLength;
BYTE DataInfoBufferLength;
BYTE Bingo_Cmd;
BYTE GetIDCmd;
BYTE SearchList;
BYTE Bingo_Option;
BYTE GetID_Option;
BYTE SearchList_Optiion;

volatile BOOL Debug_msg;
volatile BOOL EEPROM_Test;
volatile BOOL CANRTR_EN;

const unsigned char AP_Info[19] = {'I', ' ', 'a', 'm', ' ', 'T', 'o', 'r', 'v', 'i',
                                   'k', ' ', 'Q', 'L', '.', 'R', '.', 'T', '.'};

// External flash commands
uint8_t SFA_Rxdata[256];
uint8_t SFA_Wdata[256];
uint32_t SFA_Raddress;
uint32_t SFA_Waddress;
uint32_t SFA_R_N;
uint32_t SFA_W_N;

// Internal EEPROM commands
uint32_t EEPROM_Address;
uint32_t EEPROM_ReadData;
uint32_t EEPROM_WriteData;
uint32_t EEPROM_WriteData_length;

namespace {

// CRC-16/MODBUS four bytes at a time: table k holds the register after byte i
// followed by k zero bytes, from a register of 0 (table 0: the bitwise rule's
// eight shifts applied to i). The register is linear in its input, so four
// bytes whose low two have the register folded in give the XOR of four entries.
constexpr auto kCrcTables = [] {
    std::array<std::array<DBYTE, 256>, 4> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned crc = i;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
        t[0][i] = static_cast<DBYTE>(crc);
    }
    for (unsigned k = 1; k < 4; ++k)
        for (unsigned i = 0; i < 256; ++i) t[k][i] = static_cast<DBYTE>((t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF]);
    return t;
}();
static_assert(kCrcTables[0][1] == 0xC0C1 && kCrcTables[0][0x80] == 0xA001 && kCrcTables[0][0xFF] == 0x4040);
static_assert(std::endian::native == std::endian::little, "four bytes read as one word, the first lowest");

}  // namespace

DBYTE CRC16_ModBus_Continue(DBYTE Crc, const BYTE* Source, DBYTE Length) {
    const auto& t = kCrcTables;
    uint32_t crc = Crc;
    for (; Length >= 4; Length = static_cast<DBYTE>(Length - 4), Source += 4) {
        uint32_t w;
        std::memcpy(&w, Source, sizeof w);
        w ^= crc;
        crc = t[3][w & 0xFF] ^ t[2][(w >> 8) & 0xFF] ^ t[1][(w >> 16) & 0xFF] ^ t[0][w >> 24];
    }
    for (; Length != 0; --Length) crc = (crc >> 8) ^ t[0][(crc ^ *Source++) & 0xFF];
    return static_cast<DBYTE>(crc);
}

DBYTE CRC16_ModBus(const BYTE* Source, DBYTE Length) { return CRC16_ModBus_Continue(0xFFFF, Source, Length); }

// ---------------------------------------------------------------------------
// Parser

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

constexpr int kFieldCount = 5;
static_assert(Command_Item_end == kFieldCount);
// With at most TERMINAL_TEXT_MAX characters the rebuilt text, its final separator
// and the appended "OK." stay inside Total_Message.
static_assert(TERMINAL_TEXT_MAX + 1 + 3 <= TERMINAL_FIELD_SIZE);

BYTE* const kFieldBuffer[kFieldCount] = {PotocolBuffer, OptionBuffer, OptionInfoBuffer, DataBuffer, DataInfoBuffer};
BYTE* const kFieldLength[kFieldCount] = {&PotocolBufferLength, &OptionBufferLength, &OptionInfoBufferLength,
                                         &DataBufferLength, &DataInfoBufferLength};
// Canonical separator after each field.
constexpr BYTE kFieldSeparator[kFieldCount] = {'.', '=', '.', '=', '.'};

constexpr bool IsSeparator(BYTE c) { return c == '.' || c == '='; }
constexpr bool IsPrintable(BYTE c) { return c >= 0x20 && c <= 0x7F; }

// Hexadecimal text read in pairs from its end, the last pair giving b[0]; at most
// 8 bytes. With `odd_leading_digit` a lone first character forms the last byte.
void HexField(const BYTE* text, BYTE length, Ebyte& value, bool odd_leading_digit) {
    value.e = 0;
    const BYTE pairs = length / 2;
    BYTE i = 0;
    for (; i < pairs && i < sizeof value.b; ++i) {
        const BYTE first = text[length - 2 - 2 * i];
        const BYTE second = text[length - 1 - 2 * i];
        value.b[i] = static_cast<BYTE>(ASCII2Hex(first) * 16 + ASCII2Hex(second));
    }
    if (odd_leading_digit && (length & 1) && pairs < sizeof value.b) value.b[pairs] = ASCII2Hex(text[0]);
}

// Exact, case-sensitive match of a field against a keyword table.
template <std::size_t N>
bool KeywordFind(const Terminal_Command (&table)[N], const BYTE* field, BYTE length, BYTE& index, BYTE& id) {
    for (std::size_t e = 0; e < N; ++e) {
        if (table[e].Length != length) continue;
        bool same = true;
        for (BYTE i = 0; same && i < length; ++i) same = table[e].Command[i] == field[i];
        if (same) {
            index = static_cast<BYTE>(e);
            id = table[e].ID;
            return true;
        }
    }
    return false;
}

// A few bytes cleared or copied a word at a time, rounded up to whole words
// (every buffer here is TERMINAL_FIELD_SIZE long, a multiple of 4): newlib's
// memset and memcpy spend more on their set-up than a short field costs. The
// empty asm keeps each a loop, which GCC would turn back into the library call.
static_assert(TERMINAL_FIELD_SIZE % 4 == 0);
void WordsClear(BYTE* p, unsigned n) {
    constexpr uint32_t kZero = 0;
    for (unsigned i = 0; i < n; i += 4) {
        std::memcpy(p + i, &kZero, 4);
        asm("" ::: "memory");
    }
}
void WordsCopy(BYTE* d, const BYTE* s, unsigned n) {
    for (unsigned i = 0; i < n; i += 4) {
        uint32_t w;
        std::memcpy(&w, s + i, 4);
        std::memcpy(d + i, &w, 4);
        asm("" ::: "memory");
    }
}

// Each field buffer is zero beyond its length (the parser is its only writer):
// clearing the bytes the last message filled clears it whole.
void FieldsClear() {
    for (int f = 0; f < kFieldCount; ++f) {
        if (*kFieldLength[f] == 0) continue;
        WordsClear(kFieldBuffer[f], *kFieldLength[f]);
        *kFieldLength[f] = 0;
    }
}

// Bytes of the record's text fields (Potocol, Option, Data) that may be non-zero:
// the length of the last non-empty field copied there.
BYTE RecordTextLength[kFieldCount];

// Rebuilds the message: each non-empty field followed by its canonical separator;
// the length leaves the last separator uncounted.
void RecordBuild(Terminal_Message& m) {
    m.Total_Message_Length = 0;
    m.Option_Info.e = 0;
    m.Data_Info.e = 0;
    BYTE* const text_field[kFieldCount] = {m.Potocol, m.Option, nullptr, m.Data, nullptr};
    BYTE length = 0;
    for (int f = 0; f < kFieldCount; ++f) {
        const BYTE n = *kFieldLength[f];
        if (n == 0) continue;
        if (f != Command_Item_Potocol) ++length;  // the separator pending at the end of the text
        const BYTE* src = kFieldBuffer[f];
        if (text_field[f] != nullptr) {
            // The whole buffer as it stands: its zeros cover a longer text copied before.
            WordsCopy(text_field[f], src, n > RecordTextLength[f] ? n : RecordTextLength[f]);
            RecordTextLength[f] = n;
        }
        if (f == Command_Item_Option_Info) HexField(src, n, m.Option_Info, true);
        if (f == Command_Item_Data_Info) HexField(src, n, m.Data_Info, false);
        // The zeros past the field's end land where the next field or the
        // separator goes, or past the text (at most TERMINAL_TEXT_MAX + 3 bytes).
        WordsCopy(m.Total_Message + length, src, n);
        length = static_cast<BYTE>(length + n);
        m.Total_Message[length] = kFieldSeparator[f];
    }
    m.Total_Message_Length = length;
}

}  // namespace

void Terminal_Process(int Source_Port, BYTE* Source, int SourceLength) {
    (void)Source_Port;  // the USB link is the only source; replies go to it
    FieldsClear();
    if (SourceLength == 0) return;
    // Checked at full width: a narrowed length could pass as a short one.
    bool incorrect = Source == nullptr || SourceLength < 0 || SourceLength > static_cast<int>(TERMINAL_TEXT_MAX);
    const BYTE length = incorrect ? 0 : static_cast<BYTE>(SourceLength);

    BYTE state = Command_Item_Potocol;
    for (BYTE i = 0; !incorrect && i < length; ++i) {
        const BYTE c = Source[i];
        if (!IsPrintable(c)) {
            incorrect = true;
        } else if (IsSeparator(c)) {
            if (state < Command_Item_end) ++state;
        } else if (state < Command_Item_end) {
            kFieldBuffer[state][(*kFieldLength[state])++] = c;
        }
    }
    if (incorrect || PotocolBufferLength == 0) {
        MyPrintf(Destination_USB, "\nMessage Incorrect !!!\r");
        return;
    }

    RecordBuild(USB_Rx_Terminal_Msg);

    Bingo_Cmd = 0;
    GetIDCmd = Terminal_Command_NoCommand;
    if (KeywordFind(Terminal_Command_Table, PotocolBuffer, PotocolBufferLength, SearchList, GetIDCmd)) Bingo_Cmd = 1;
    Bingo_Option = 0;
    GetID_Option = Terminal_Option_NoOption;
    SearchList_Optiion = 0;
    if (OptionBufferLength != 0 &&
        KeywordFind(Terminal_Option_Table, OptionBuffer, OptionBufferLength, SearchList_Optiion, GetID_Option))
        Bingo_Option = 1;

    if (Bingo_Cmd == 1) Command_Process();
    else MyPrintf(Destination_USB, "\nCommand not found !!!\r");
}

namespace {

// Field `index` of the text as the parser splits it (separators '.' and '=').
DBYTE FieldLength(const BYTE* text, int length, int index, const BYTE** start) {
    int field = 0;
    DBYTE n = 0;
    *start = text;
    for (int i = 0; i < length && field <= index; ++i) {
        if (IsSeparator(text[i])) {
            if (++field == index) *start = text + i + 1;
        } else if (field == index) {
            ++n;
        }
    }
    return n;
}

// The port's digit when the first field of the text is "UART1" or "UART7",
// else 0; the first letter tells most commands apart at once.
BYTE UartNamed(const BYTE* text, int length) {
    if (length < 5 || text[0] != 'U' || (length > 5 && !IsSeparator(text[5]))) return 0;
    if (text[1] != 'A' || text[2] != 'R' || text[3] != 'T') return 0;
    return text[4] == '1' || text[4] == '7' ? text[4] : 0;
}

bool FieldIs(const BYTE* text, int length, int index, const char* word) {
    const BYTE* f;
    const DBYTE n = FieldLength(text, length, index, &f);
    DBYTE i = 0;
    for (; i < n && word[i] != 0; ++i)
        if (f[i] != static_cast<BYTE>(word[i])) return false;
    return i == n && word[i] == 0;
}

}  // namespace

bool Terminal_Ready(const BYTE* Source, int SourceLength) {
    if (USB_Tx_Room() < TERMINAL_REPLY_MAX) return false;
    if (Source == nullptr || SourceLength <= 0 || SourceLength > static_cast<int>(TERMINAL_TEXT_MAX)) return true;
    const BYTE port = UartNamed(Source, SourceLength);
    if (port == 0) return true;
    const bool uart1 = port == '1';
    // Setting the rate or asking for it sends nothing; a slow port never holds them up.
    if (FieldIs(Source, SourceLength, Command_Item_Option, "Initial") ||
        FieldIs(Source, SourceLength, Command_Item_Option, "Status"))
        return true;
    if ((uart1 ? Uart1_Enable : Uart7_Enable) == 0) return true;
    const BYTE* text;
    const DBYTE n = FieldLength(Source, SourceLength, Command_Item_Option_Info, &text);
    // Room is kept for the once-a-second poll request as well.
    constexpr DBYTE kPollRequestBytes = 8;
    return (uart1 ? Uart1_Tx_Room() : Uart7_Tx_Room()) >= n + kPollRequestBytes;
}

// ---------------------------------------------------------------------------
// Acknowledgement and report lines

void TerminalLine(const BYTE* text, DBYTE count) {
    // Built whole, then queued in one block: line feed, text, CRC, carriage return.
    if (count > TERMINAL_FIELD_SIZE) count = TERMINAL_FIELD_SIZE;
    BYTE line[1 + TERMINAL_FIELD_SIZE + 4 + 1];
    BYTE* p = line;
    *p++ = '\n';
    for (DBYTE i = 0; i < count; ++i) *p++ = text[i];
    const DBYTE crc = CRC16_ModBus(text, count);
    for (int shift = 12; shift >= 0; shift -= 4) *p++ = static_cast<BYTE>(kHexDigits[(crc >> shift) & 0x0F]);
    *p++ = '\r';
    USB_Tx_Line(line, static_cast<DBYTE>(p - line));
}

void USB_Rx_Terminal_ACK(void) {
    if (Debug_msg == 0) return;
    Terminal_Message& m = USB_Rx_Terminal_Msg;
    if (m.Total_Message_Length + 3u >= TERMINAL_FIELD_SIZE) return;  // no room for "OK."
    constexpr BYTE kOk[] = {'O', 'K', '.'};
    for (BYTE c : kOk) m.Total_Message[++m.Total_Message_Length] = c;
    TerminalLine(m.Total_Message, static_cast<DBYTE>(m.Total_Message_Length + 1));
}

void CAN_Rx_Terminal_ACK(void) {
    const Terminal_Message& m = CAN_Rx_Terminal_Msg;
    DBYTE count = static_cast<DBYTE>(m.Total_Message_Length + 1);
    if (count > TERMINAL_FIELD_SIZE) count = TERMINAL_FIELD_SIZE;
    TerminalLine(m.Total_Message, count);
}

// ---------------------------------------------------------------------------
// Dispatcher

namespace {

QBYTE OptionValue() { return USB_Rx_Terminal_Msg.Option_Info.l[0]; }
QBYTE DataValue() { return USB_Rx_Terminal_Msg.Data_Info.l[0]; }
BYTE DataBytes() { return static_cast<BYTE>(DataInfoBufferLength / 2); }

// Acknowledged whatever the debug switch; leaves debug messages off.
void AckAlways() {
    Debug_msg = 1;
    USB_Rx_Terminal_ACK();
    Debug_msg = 0;
}

// The answer to "Who?", CRC and all, made at compile time.
constexpr char kWhoText[] = "I am Torvik QL.R.T.";
static_assert(sizeof kWhoText - 1 == sizeof AP_Info);
constexpr auto kWhoLine = [] {
    std::array<BYTE, 1 + sizeof kWhoText - 1 + 4 + 1> line{};
    constexpr DBYTE crc = CRC16_ModBus_Of(kWhoText);
    std::size_t n = 0;
    line[n++] = '\n';
    for (std::size_t i = 0; i + 1 < sizeof kWhoText; ++i) line[n++] = static_cast<BYTE>(kWhoText[i]);
    for (int shift = 12; shift >= 0; shift -= 4) line[n++] = static_cast<BYTE>(kHexDigits[(crc >> shift) & 0x0F]);
    line[n++] = '\r';
    return line;
}();

void WhoCommand() {
    if (OptionInfoBufferLength != 0) return;
    USB_Tx_Line(kWhoLine.data(), kWhoLine.size());
}

void DebugCommand() {
    Debug_msg = Debug_msg == 0 ? 1 : 0;
    MyPrintf(Destination_USB, "\nDebug Message is %x\r", Debug_msg);
}

void StopCommand() {
    EEPROM_Test = ~EEPROM_Test;
    MyPrintf(Destination_USB, "\n Test is %d \r", EEPROM_Test);
}

// UART1 and UART7 answer the same commands on their own port.
struct UartCommandPort {
    uint32_t settings_word;  // of its bit rate
    volatile QBYTE* bit_rate;
    volatile BOOL* enable;
    void (*print_string)(BYTE*);
    const char* bit_rate_line;
    const char* not_ready;
};
const UartCommandPort kUart1Command = {Settings_Word_UART1,
                                       &Uart1_Baud_rate,
                                       &Uart1_Enable,
                                       Uart1_PrintString,
                                       "\nUART1 baud rate is %l bit/s\r",
                                       "Please initial UART1 before used"};
const UartCommandPort kUart7Command = {Settings_Word_UART7,
                                       &Uart7_Baud_rate,
                                       &Uart7_Enable,
                                       Uart7_PrintString,
                                       "\nUART7 baud rate is %l bit/s\r",
                                       "Please initial UART7 before used"};

void UartCommand(const UartCommandPort& port) {
    switch (GetID_Option) {
        case Terminal_Option_Initial:
            // As for a stored rate: one the clock cannot make is refused with a
            // line, and the port keeps its rate and state.
            Settings_Word_Apply(port.settings_word, OptionValue());
            AckAlways();
            MyPrintf(Destination_USB, port.bit_rate_line, *port.bit_rate);
            break;
        case Terminal_Option_Status: MyPrintf(Destination_USB, port.bit_rate_line, *port.bit_rate); break;
        default:
            if (*port.enable == 0) {
                MyPrintf(Destination_USB, port.not_ready);
                return;
            }
            port.print_string(OptionInfoBuffer);
            AckAlways();
            break;
    }
}

// The longest replies: a bit-rate change (acknowledgement of the longest text,
// then the bit-rate line) and a flash write (three lines).
constexpr unsigned kAckLineMax = 1 + TERMINAL_FIELD_SIZE + 4 + 1;
constexpr unsigned kBitRateLineMax = sizeof "\nUART1 baud rate is 4294967295 bit/s\r" - 1;
static_assert(kAckLineMax + kBitRateLineMax <= TERMINAL_REPLY_MAX);
static_assert(sizeof "\n Write address 4294967295 \r\n Write N FF \r\n SPI Flash A Write done \r" <=
              TERMINAL_REPLY_MAX);
static_assert(TERMINAL_REPLY_MAX < USB_RING_SIZE);

constexpr DBYTE kFlashLineBytes = 26;  // "\n Flash_A Data[XX] is YY \r"
constexpr uint32_t kFlashReadMax = 255;
constexpr uint32_t kFlashWriteMax = sizeof(Ebyte);  // Data_Info holds 8 bytes

void SfaCommand() {
    switch (GetID_Option) {
        case Terminal_Option_WriteAddress_8: {
            SFA_Waddress = OptionValue();
            SFA_W_N = DataBytes();
            if (SFA_W_N > kFlashWriteMax) SFA_W_N = kFlashWriteMax;  // the last 8 pairs written
            MyPrintf(Destination_USB, "\n Write address %l \r", SFA_Waddress);
            MyPrintf(Destination_USB, "\n Write N %x \r", SFA_W_N);
            for (uint32_t k = 0; k < SFA_W_N; ++k) SFA_Wdata[k] = USB_Rx_Terminal_Msg.Data_Info.b[k];
            SPIFlash_Program_Page(SFA_Wdata, SFA_Waddress, static_cast<int>(SFA_W_N));
            MyPrintf(Destination_USB, "\n SPI Flash A Write done \r");
            break;
        }
        case Terminal_Option_ReadAddress_8:
            SFA_Raddress = OptionValue();
            SFA_R_N = DataValue();
            if (SFA_R_N > kFlashReadMax) SFA_R_N = kFlashReadMax;
            if (SFA_R_N == 0) return;
            SPIFlash_Read_Busy();
            SPIFlash_Read_NByte(SFA_Rxdata, SFA_Raddress, SFA_R_N);
            for (uint32_t k = SFA_R_N; k-- > 0;) {
                // A long listing outgrows the transmit ring: wait for the host to
                // catch up, the rest of the board going on meanwhile. A host that
                // has stopped reading ends the listing; no line goes out cut.
                if (!USB_Tx_Wait_Room(kFlashLineBytes, Main_Loop_Serve)) break;
                MyPrintf(Destination_USB, "\n Flash_A Data[%x] is %x \r", k, SFA_Rxdata[k]);
            }
            break;
        case Terminal_Option_EraseSector:
            SPIFlash_Erase_Sector(OptionValue());
            SPIFlash_Read_Busy();
            break;
        default: break;
    }
}

// A CAN frame carries at most 8 data bytes; a longer field 5 is refused whole.
constexpr DBYTE kCanOverLine = 49;  // "\n CANBus msg sent pack++ Data over 8 bytes Error\r"

void CanSend() {
    switch (GetID_Option) {
        case Terminal_Option_CANID:
            CAN0_Mode = CAN0_Mode_Standard;
            CANRTR_EN = 0;
            break;
        case Terminal_Option_CANEXID:
            CAN0_Mode = 0;
            CANRTR_EN = 0;
            break;
        case Terminal_Option_CANIDRTR:
            CAN0_Mode = CAN0_Mode_Standard;
            CANRTR_EN = 1;
            break;
        case Terminal_Option_CANEXIDRTR:
            CAN0_Mode = 0;
            CANRTR_EN = 1;
            break;
        default: break;  // the mode and frame type of the last send
    }
    const BYTE n = DataBytes();
    if (n >= 1 && n <= CAN0_DATA_MAX) {
        Struct_CAN_Message m{};
        m.CommandID.l = OptionValue();
        m.Length = n;
        for (BYTE k = 0; k < n; ++k) m.MessageData[k] = USB_Rx_Terminal_Msg.Data_Info.b[n - 1 - k];
        Push_CAN0_TxCommand(m);
    }
    for (BYTE extra = CAN0_DATA_MAX, flowing = 1; extra < n; ++extra) {
        if (flowing) flowing = USB_Tx_Wait_Room(kCanOverLine, Main_Loop_Serve);
        MyPrintf(Destination_USB, "\n CANBus msg sent pack++ Data over 8 bytes Error\r");
    }
    USB_Rx_Terminal_ACK();
}

void CanCommand() {
    if (Bingo_Option == 0) {
        MyPrintf(Destination_USB, "\nCANBus Option command not found !!!\r");
        return;
    }
    switch (GetID_Option) {
        case Terminal_Option_Initial:
            Settings_Word_Apply(Settings_Word_CAN0, OptionValue());
            AckAlways();
            break;
        case Terminal_Option_Status:
            MyPrintf(Destination_USB, "\nCANBus Speed is %l KHz\r", CAN0_Speed / 1000);
            MyPrintf(Destination_USB, CAN0_Mode == 0 ? "\nCANBus Extend ID\r" : "\nCANBus Stanard ID\r");
            if (CAN0_TxLost != 0 || CAN0_RxLost != 0 || CAN0_LineLost != 0)
                MyPrintf(Destination_USB, "\nCANBus Lost Tx=%l Rx=%l Line=%l\r", CAN0_TxLost, CAN0_RxLost,
                         CAN0_LineLost);
            break;
        default: CanSend(); break;
    }
}

// Word indices of the 2 KiB array (field 3's low 32 bits, as every command
// takes it); an index beyond it is refused before the byte address is formed
// (index x 4 would wrap to a word inside the array).
constexpr uint32_t kEepromWords = hw::eeprom::WORDS;

void EepromOutOfRange(uint32_t index) { MyPrintf(Destination_USB, "\nEERPOM_Add=%l is out of range\r", index); }

void EepromCommand() {
    if (Bingo_Option == 0) return;
    switch (GetID_Option) {
        case Terminal_Option_WriteAddress_16:
            if (OptionValue() >= kEepromWords) {
                EepromOutOfRange(OptionValue());
                return;
            }
            MyPrintf(Destination_USB, "\nEEPROM Write\r");
            EEPROM_Address = OptionValue();
            EEPROM_WriteData = DataValue();
            EEPROM_WriteData_length = DataBytes();
            EEPROMProgram(&EEPROM_WriteData, EEPROM_Address * 4, 4);
            MyPrintf(Destination_USB, "\nEERPOM_Add=%l, EEPROM_WriteData=%l, %d\r", EEPROM_Address, EEPROM_WriteData,
                     EEPROM_WriteData_length);
            Settings_Word_Apply(EEPROM_Address, EEPROM_WriteData);
            break;
        case Terminal_Option_ReadAddress_16:
            if (OptionValue() >= kEepromWords) {
                EepromOutOfRange(OptionValue());
                return;
            }
            EEPROM_Address = OptionValue() * 4;
            EEPROMRead(&EEPROM_ReadData, EEPROM_Address, 4);
            MyPrintf(Destination_USB, "\nEERPOM_Add=%l, EEPROM_ReadData=%l\r", EEPROM_Address, EEPROM_ReadData);
            break;
        case Terminal_Option_FullErase:
            // The whole array, settings words included: the next start-up uses
            // the defaults. The running ports keep their bit rates until then.
            if (EEPROMMassErase() == 0) MyPrintf(Destination_USB, "\nErase MCU EEPROM Data\r");
            else MyPrintf(Destination_USB, "\nErase MCU EEPROM Data failed\r");
            break;
        default: break;
    }
}

}  // namespace

void Command_Process(void) {
    switch (GetIDCmd) {
        case Terminal_Command_Who: WhoCommand(); break;
        case Terminal_Command_Debug: DebugCommand(); break;
        case Terminal_Command_Start: break;
        case Terminal_Command_Stop: StopCommand(); break;
        case Terminal_Command_UART1: UartCommand(kUart1Command); break;
        case Terminal_Command_UART7: UartCommand(kUart7Command); break;
        case Terminal_Command_SFA: SfaCommand(); break;
        case Terminal_Command_CANBus: CanCommand(); break;
        case Terminal_Command_EEPROM: EepromCommand(); break;
        default: break;
    }
}
