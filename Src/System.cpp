// System core: start-up, peripheral set-up, text output and number conversion.
#include "System.h"

#include "CAN0.h"
#include "SSI0.h"
#include "SystemTickTimer.h"
#include "Terminal.h"
#include "UART0.h"
#include "UART1.h"
#include "UART7.h"
#include "driverlib/eeprom.h"
#include "driverlib/gpio.h"
#include "driverlib/rom.h"
#include "driverlib/systick.h"
#include "driverlib/interrupt.h"
#include "driverlib/sysctl.h"
#include "hw/memmap.h"
#include "hw/port.h"
#include "usb_dev_serial.h"
#include "usblib/usbdcdc.h"

QBYTE SystemControlClock;
volatile DBYTE Flash_Data_SN;

namespace {

constexpr QBYTE kDefaultBitRate = 115200;
constexpr QBYTE kErasedWord = 0xFFFFFFFFu;

QBYTE Settings_Word_Read(uint32_t ui32Word) {
    QBYTE value = kErasedWord;
    EEPROMRead(&value, ui32Word * 4, 4);
    return value;
}

// Settings words 1-3: bit rates of UART0, UART1 and UART7. Word 0, the CAN0 bit
// rate, is applied only when written: the CAN port does not start with the
// board, and its rate stays 0 until the host sets one.
struct BitRateSetting {
    uint32_t word;
    volatile QBYTE* bit_rate;
    void (*initialize)(void);
    const char* port;
};
const BitRateSetting kBitRateSettings[] = {
    {Settings_Word_UART0, &Uart0_Baud_rate, Uart0_Initialize, "UART0"},
    {Settings_Word_UART1, &Uart1_Baud_rate, Uart1_Initialize, "UART1"},
    {Settings_Word_UART7, &Uart7_Baud_rate, Uart7_Initialize, "UART7"},
};

const BitRateSetting* BitRateSettingOf(uint32_t ui32Word) {
    for (const BitRateSetting& s : kBitRateSettings)
        if (s.word == ui32Word) return &s;
    return nullptr;
}

// Takes a stored bit rate only when the port's divider can produce it from the
// system clock (16 x 65535 at the slowest, clock / 8 with high-speed mode at
// the fastest); otherwise the port keeps the rate it has and says so.
bool BitRateSettingTake(const BitRateSetting& s, QBYTE value) {
    if (UartBitRateUsable(value)) {
        *s.bit_rate = value;
        return true;
    }
    MyPrintf(Destination_USB, "\n%s bit rate %l not usable, keeps %l bit/s\r", s.port, value, *s.bit_rate);
    return false;
}

}  // namespace

void SystemInitialize(void) {
    SysCtlClockSet(SYSCTL_SYSDIV_2_5 | SYSCTL_USE_PLL | SYSCTL_OSC_MAIN | SYSCTL_XTAL_16MHZ);
    SystemControlClock = SysCtlClockGet();
    Peripheral_Initialize();
    SystemTickTimerInitialize();
    IntMasterEnable();
    Debug_msg = 0;
}

void Peripheral_Initialize(void) {
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOA);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOB);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOC);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOD);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOE);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOF);

    GPIOPortUnlock(GPIO_PORTD_BASE);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_EEPROM0);
    EEPROMInit();  // an unrecovered write leaves erased or old words: the defaults cover them
    CAN0_Enable = 0;
    GPIOPortUnlock(GPIO_PORTF_BASE);

    // PB0 (USB0ID) as an output until the USB set-up takes it over as an analog pin.
    GPIOPinTypeGPIOOutput(GPIO_PORTB_BASE, GPIO_PIN_0);
    GPIOPadConfigSet(GPIO_PORTB_BASE, GPIO_PIN_0, GPIO_STRENGTH_8MA, GPIO_PIN_TYPE_STD_WPU);

    USB_Serial_Initialize();

    Uart0_Enable = 0;
    Uart1_Enable = 0;
    Uart7_Enable = 0;
    Uart0_Baud_rate = kDefaultBitRate;
    Uart1_Baud_rate = kDefaultBitRate;
    Uart7_Baud_rate = kDefaultBitRate;
    for (const BitRateSetting& s : kBitRateSettings) {
        const QBYTE stored = Settings_Word_Read(s.word);
        if (stored != kErasedWord) BitRateSettingTake(s, stored);
    }

    Uart0_Initialize();
    Uart1_Initialize();
    SSI0_Initialize();
    Flash_Data_SN = 0;

    // PC7: boot-loader strap, pulled up on the board.
    GPIOPinTypeGPIOInput(GPIO_PORTC_BASE, GPIO_PIN_7);
    GPIOPadConfigSet(GPIO_PORTC_BASE, GPIO_PIN_7, GPIO_STRENGTH_2MA, GPIO_PIN_TYPE_STD_WPU);
    GPIOPinTypeGPIOOutput(GPIO_PORTB_BASE, GPIO_PIN_5);
    GPIOPinTypeGPIOOutput(GPIO_PORTD_BASE, GPIO_PIN_6);  // status output

    MyPrintf(Destination_USB, "\nPeripheral_Initialize finish\r");

    // PC7 held low at reset: hand the board to the ROM USB boot loader.
    if (GPIOPinRead(GPIO_PORTC_BASE, GPIO_PIN_7) == 0) {
        MyPrintf(Destination_USB, "\nJump to BootLoader\r");
        JumpToBootLoader();
    }
}

void JumpToBootLoader(void) {
    // Off the bus first, so the PC sees the CDC device go before the ROM's
    // own device appears.
    USBDCDCTerm(&g_sCDCDevice);
    IntMasterDisable();
    SysTickIntDisable();
    SysTickDisable();
    // No line the firmware enabled may interrupt the ROM.
    HWREG(NVIC_DIS0) = 0xFFFFFFFFu;
    HWREG(NVIC_DIS0 + 4) = 0xFFFFFFFFu;
    // The ROM boot loader expects a freshly reset controller with its PLL running.
    SysCtlPeripheralEnable(SYSCTL_PERIPH_USB0);
    SysCtlPeripheralReset(SYSCTL_PERIPH_USB0);
    SysCtlUSBPLLEnable();
    SysCtlDelay(SystemControlClock / 4);
    IntMasterEnable();
    ROM_UpdateUSB(0);
}

bool UartBitRateUsable(QBYTE ui32BitRate) {
    const uint64_t rate = ui32BitRate;
    return rate != 0 && rate * 8 <= SystemControlClock && rate * 16 * 65535 >= SystemControlClock;
}

void Settings_Word_Apply(uint32_t ui32Word, QBYTE ui32Value) {
    if (ui32Word == Settings_Word_CAN0) {
        // The port (re)starts at once. The rate is told here, once, not at each
        // restart after a bus error.
        CAN0_Speed = ui32Value;
        CAN0_Initialize();
        const QBYTE achieved = CAN0_Bit_Rate;
        if (achieved == 0) {
            CAN0_Speed = 0;  // off, as a port never started
            MyPrintf(Destination_USB, "\nCAN0 Bit Rate %l bit/s Not Possible\r", ui32Value);
        } else if (achieved != ui32Value) {
            MyPrintf(Destination_USB, "\nCAN0 Bit Rate Set To %l bit/s\r", achieved);
        }
        return;
    }
    const BitRateSetting* s = BitRateSettingOf(ui32Word);
    if (s == nullptr) return;
    if (BitRateSettingTake(*s, ui32Value)) s->initialize();
}

void GPIOPinToggle(uint32_t ui32Port, uint8_t ui8Pins) {
    const uint32_t levels = static_cast<uint32_t>(GPIOPinRead(ui32Port, ui8Pins));
    // Address bits 9:2 of the data register select the pins a write changes.
    HWREG(ui32Port + (static_cast<uint32_t>(ui8Pins) << 2)) = ~levels;
}

// ---------------------------------------------------------------------------
// Output by destination code

void PutChar(BYTE Destination, BYTE CharData) {
    if (Destination == Destination_USB) USB_PutChar(CharData);
    if (Destination == Destination_UART0) Uart0_PutChar(CharData);
    if (Destination == Destination_UART1) Uart1_PutChar(CharData);
    if (Destination == Destination_UART7) Uart7_PutChar(CharData);
}

void PrintString(BYTE Destination, BYTE* String) {
    if (Destination == Destination_USB) USB_PrintString(String);
    if (Destination == Destination_UART0) Uart0_PrintString(String);
    if (Destination == Destination_UART1) Uart1_PrintString(String);
    if (Destination == Destination_UART7) Uart7_PrintString(String);
}

// ---------------------------------------------------------------------------
// Formatted print

namespace {

enum class Directive : BYTE { None, Dec8, Dec16, Dec32, Dec64, Hex8, Hex16, Hex32, Hex64, String };

constexpr Directive DirectiveOf(BYTE letter) {
    switch (letter) {
        case 'd':
        case 'D': return Directive::Dec8;
        case 'i':
        case 'I': return Directive::Dec16;
        case 'l':
        case 'L': return Directive::Dec32;
        case 'e':
        case 'E': return Directive::Dec64;
        case 'x':
        case 'X': return Directive::Hex8;
        case 'w':
        case 'W': return Directive::Hex16;
        case 'q':
        case 'Q': return Directive::Hex32;
        case 'z':
        case 'Z': return Directive::Hex64;
        case 's':
        case 'S': return Directive::String;
        default: return Directive::None;
    }
}

constexpr bool IsDecimal(Directive d) {
    return d == Directive::Dec8 || d == Directive::Dec16 || d == Directive::Dec32 || d == Directive::Dec64;
}

constexpr bool IsDigit(BYTE c) { return c >= '0' && c <= '9'; }

}  // namespace

namespace {

// Where the characters of one print go. For the USB link they are gathered
// and queued as whole lines (USB_Tx_Line): no line of the board is cut, and no
// call per character; other destinations take them one by one.
class Sink {
public:
    explicit Sink(BYTE destination) : destination_(destination) {}
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
    ~Sink() { flush(); }
    void put(BYTE c) {
        if (destination_ != Destination_USB) {
            PutChar(destination_, c);
            return;
        }
        if (length_ == sizeof buffer_) flush();
        buffer_[length_++] = c;
    }
    void put(const BYTE* s) {
        if (s == nullptr) return;
        for (; *s != 0; ++s) put(*s);
    }
    void flush() {
        if (length_ != 0) USB_Tx_Line(buffer_, length_);
        length_ = 0;
    }

private:
    BYTE destination_;
    DBYTE length_ = 0;
    BYTE buffer_[160];  // longer than any line the firmware prints
};

constexpr char kHexDigits[] = "0123456789ABCDEF";

void DecimalTo(Sink& out, QWORD value, BYTE width) {
    BYTE digits[20];
    BYTE n = 0;
    if (value <= UINT32_MAX) {
        // The usual case in 32-bit arithmetic (the chip divides those in hardware).
        uint32_t v = static_cast<uint32_t>(value);
        do {
            digits[n++] = static_cast<BYTE>('0' + v % 10);
            v /= 10;
        } while (v != 0);
    } else {
        do {
            digits[n++] = static_cast<BYTE>('0' + value % 10);
            value /= 10;
        } while (value != 0);
    }
    // Spaces to the field width, 20 characters at most.
    const BYTE field = width < 20 ? width : 20;
    for (BYTE pad = n; pad < field; ++pad) out.put(' ');
    while (n != 0) out.put(digits[--n]);
}

void HexTo(Sink& out, QBYTE value, int digits) {
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
        out.put(static_cast<BYTE>(kHexDigits[(value >> shift) & 0xF]));
}

}  // namespace

void MyVPrintf(BYTE Destination, const unsigned char* String, va_list Arguments) {
    Sink out(Destination);
    const unsigned char* p = String;
    while (*p != 0) {
        const BYTE c = *p++;
        if (c != '%') {
            out.put(c);
            continue;
        }
        // One or two width digits, for the decimal directives only.
        BYTE PrintLength = 0;
        BYTE digits = 0;
        while (digits < 2 && IsDigit(*p)) {
            PrintLength = static_cast<BYTE>(PrintLength * 10 + (*p - '0'));
            ++digits;
            ++p;
        }
        const BYTE letter = *p;
        const Directive d = DirectiveOf(letter);
        if (d == Directive::None || (digits > 0 && !IsDecimal(d))) {
            // Not a directive: echo it as written and take no argument.
            out.put('%');
            if (digits == 2) out.put(Hex2ASCII(PrintLength / 10));
            if (digits >= 1) out.put(Hex2ASCII(PrintLength % 10));
            if (letter == 0) break;  // the format ends inside the directive
            out.put(letter);
            ++p;
            continue;
        }
        ++p;
        switch (d) {
            case Directive::Dec8: DecimalTo(out, va_arg(Arguments, uint32_t) & 0xFFu, PrintLength); break;
            case Directive::Dec16: DecimalTo(out, va_arg(Arguments, uint32_t) & 0xFFFFu, PrintLength); break;
            case Directive::Dec32: DecimalTo(out, va_arg(Arguments, uint32_t), PrintLength); break;
            case Directive::Dec64: DecimalTo(out, va_arg(Arguments, QWORD), PrintLength); break;
            case Directive::Hex8: HexTo(out, static_cast<BYTE>(va_arg(Arguments, uint32_t)), 2); break;
            case Directive::Hex16: HexTo(out, static_cast<DBYTE>(va_arg(Arguments, uint32_t)), 4); break;
            case Directive::Hex32: HexTo(out, va_arg(Arguments, uint32_t), 8); break;
            case Directive::Hex64: {
                const QWORD v = va_arg(Arguments, QWORD);
                HexTo(out, static_cast<QBYTE>(v >> 32), 8);
                HexTo(out, static_cast<QBYTE>(v), 8);
                break;
            }
            case Directive::String: {
                const void* s = va_arg(Arguments, const void*);
                if (s == nullptr) break;
                if (Destination == Destination_USB) out.put(static_cast<const BYTE*>(s));
                else PrintString(Destination, static_cast<BYTE*>(const_cast<void*>(s)));
                break;
            }
            case Directive::None: break;
        }
    }
}

void MyPrintf(BYTE Destination, const unsigned char* String, ...) {
    va_list args;
    va_start(args, String);
    MyVPrintf(Destination, String, args);
    va_end(args);
}

void MyPrintf(BYTE Destination, const char* String, ...) {
    va_list args;
    va_start(args, String);
    MyVPrintf(Destination, reinterpret_cast<const unsigned char*>(String), args);
    va_end(args);
}

// ---------------------------------------------------------------------------
// Number and hex conversion

void PrintDecimal(BYTE Destination, QWORD Decimal, BYTE Length) {
    Sink out(Destination);
    DecimalTo(out, Decimal, Length);
}

void PrintHex(BYTE Destination, BYTE Hex) {
    Sink out(Destination);
    HexTo(out, Hex, 2);
}

void PrintWordHex(BYTE Destination, DBYTE Hex) {
    Sink out(Destination);
    HexTo(out, Hex, 4);
}

void PrintLongHex(BYTE Destination, QBYTE Hex) {
    Sink out(Destination);
    HexTo(out, Hex, 8);
}

BYTE Hex2ASCII(BYTE Hex) { return static_cast<BYTE>(Hex <= 9 ? Hex + 0x30 : Hex + 0x37); }

BYTE ASCII2Hex(BYTE ASCII) { return static_cast<BYTE>(ASCII <= 0x39 ? (ASCII & 0x0F) : ASCII - 0x37); }
