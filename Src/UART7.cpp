// UART7 port: started by the host; every text line received on it is reported
// to the host as a checksummed line "UART7Rx=<line>.".
#include "UART7.h"

#include "System.h"
#include "Terminal.h"
#include "driverlib/gpio.h"
#include "driverlib/pin_map.h"
#include "driverlib/sysctl.h"
#include "hw/memmap.h"
#include "uart_port.h"
#include "usb_dev_serial.h"

volatile BYTE Uart7TxBuffer[UART7_TX_SIZE];
volatile DBYTE Uart7TxInPointer;
volatile DBYTE Uart7TxOutPointer;
volatile BYTE Uart7RxBuffer[UART7_RX_SIZE];
volatile DBYTE Uart7RxInPointer;
volatile DBYTE Uart7RxOutPointer;
BYTE Uart7CommandBuffer[UART7_COMMAND_SIZE];
DBYTE Uart7CommandBufferCounter;
volatile BOOL Uart7_Enable;
volatile QBYTE Uart7_Baud_rate;
UartRxOverrun Uart7RxOverrun;

const BYTE UART7_Rx_Title[8] = {'U', 'A', 'R', 'T', '7', 'R', 'x', '='};

namespace {

// PB2: push-pull output, 2 mA; its data bit is never set, so it stays low.
void Uart7_Pin_Setup(void) {
    GPIOPinTypeGPIOOutput(GPIO_PORTB_BASE, GPIO_PIN_2);
    GPIOPadConfigSet(GPIO_PORTB_BASE, GPIO_PIN_2, GPIO_STRENGTH_2MA, GPIO_PIN_TYPE_STD);
}

constexpr UartPort kPort = {
    .base = UART7_BASE,
    .peripheral = SYSCTL_PERIPH_UART7,
    .gpio_base = GPIO_PORTE_BASE,
    .rx_pin_config = GPIO_PE0_U7RX,
    .tx_pin_config = GPIO_PE1_U7TX,
    .pins = GPIO_PIN_0 | GPIO_PIN_1,
    .handler = UART7_IRQHandler,
    .extra_setup = Uart7_Pin_Setup,
    .tx_buffer = Uart7TxBuffer,
    .tx_size = UART7_TX_SIZE,
    .tx_in = &Uart7TxInPointer,
    .tx_out = &Uart7TxOutPointer,
    .rx_buffer = Uart7RxBuffer,
    .rx_size = UART7_RX_SIZE,
    .rx_in = &Uart7RxInPointer,
    .rx_out = &Uart7RxOutPointer,
    .command_counter = &Uart7CommandBufferCounter,
    .enable = &Uart7_Enable,
    .baud_rate = &Uart7_Baud_rate,
    .rx_overrun = &Uart7RxOverrun,
};

constexpr BYTE kCarriageReturn = 0x0D;
constexpr DBYTE kReportCapacity = sizeof(Terminal_Message::Total_Message);
// Longest line that fits in a report with its title and the final ".".
constexpr DBYTE kMaxLine = kReportCapacity - sizeof(UART7_Rx_Title) - 1;
static_assert(kMaxLine == 119 && UART7_COMMAND_SIZE == 128);
// Line feed, the report, four CRC digits, carriage return.
constexpr DBYTE kReportLineMax = 1 + kReportCapacity + 4 + 1;

void append(Terminal_Message& m, BYTE b) {
    if (m.Total_Message_Length < kReportCapacity) m.Total_Message[m.Total_Message_Length++] = b;
}

// Set when bytes were lost in the middle of a line: what follows the loss up
// to the line's end is dropped too, so no fragment is ever reported as a line.
BYTE Uart7LineBroken;

const BYTE kLostReport[] = {'U', 'A', 'R', 'T', '7', 'R', 'x', ' ', 'L', 'o', 's', 't', '.'};

constexpr bool EndsLine(BYTE b) { return b == kCarriageReturn || b < 0x20 || b > 0x7F; }

// One report line in place of whatever the loss destroyed.
void Uart7_Report_Lost(void) {
    Terminal_Message& m = UART7_Rx_Terminal_Msg;
    for (BYTE& b : m.Total_Message) b = 0;
    m.Total_Message_Length = 0;
    for (BYTE c : kLostReport) append(m, c);
    UART7_Rx_Terminal_ACK();
}

// A line too long for the report is dropped like an overlong one: the report is "." alone.
void Uart7_Report_Line(void) {
    Terminal_Message& m = UART7_Rx_Terminal_Msg;
    for (BYTE& b : m.Total_Message) b = 0;
    m.Total_Message_Length = 0;
    const DBYTE n = Uart7CommandBufferCounter;
    if (n != 0 && n <= kMaxLine) {
        for (BYTE c : UART7_Rx_Title) append(m, c);
        for (DBYTE i = 0; i < n; ++i) append(m, Uart7CommandBuffer[i]);
    }
    append(m, '.');
    UART7_Rx_Terminal_ACK();
}

}  // namespace

void Uart7_Initialize(void) {
    uart_port::initialize(kPort);
    Uart7LineBroken = 0;
}
extern "C" void UART7_IRQHandler(void) { uart_port::irq_handler(kPort); }
void Uart7_Tx_Process(void) { uart_port::tx_process(kPort); }
void Uart7_PutChar(BYTE CharData) { uart_port::put_char(kPort, CharData); }
DBYTE Uart7_Tx_Room(void) { return uart_port::tx_room(kPort); }
void Uart7_PrintString(BYTE* String) { uart_port::print_string(kPort, String); }

void Uart7_Rx_Process(void) {
    uart_port::rx_drain(kPort);
    BYTE b;
    // A report goes out whole or waits in the receive ring for a later pass.
    while (USB_Tx_Room() >= kReportLineMax) {
        if (!uart_port::rx_take(kPort, &b)) {
            BYTE last;
            if (!uart_port::rx_overrun(kPort, &last)) break;
            // The line under way lost bytes: one "Lost" report stands for it (and
            // for any line lost whole). What follows starts a line only if the
            // last byte lost ended one.
            Uart7_Report_Lost();
            Uart7CommandBufferCounter = 0;
            Uart7LineBroken = EndsLine(last) ? 0 : 1;
            continue;
        }
        if (Uart7LineBroken) {
            if (EndsLine(b)) Uart7LineBroken = 0;
            continue;
        }
        if (b == kCarriageReturn) {
            Uart7_Report_Line();
            Uart7CommandBufferCounter = 0;
        } else if (b < 0x20 || b > 0x7F) {
            Uart7CommandBufferCounter = 0;  // control byte or 0x80-0xFF: the line so far is dropped
        } else {
            Uart7CommandBuffer[Uart7CommandBufferCounter] = b;
            if (++Uart7CommandBufferCounter >= UART7_COMMAND_SIZE) Uart7CommandBufferCounter = 0;
        }
    }
}

void UART7_Rx_Terminal_ACK(void) {
    const Terminal_Message& m = UART7_Rx_Terminal_Msg;
    DBYTE n = m.Total_Message_Length;
    if (n > kReportCapacity) n = kReportCapacity;
    TerminalLine(m.Total_Message, n);
}
