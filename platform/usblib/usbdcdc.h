// CDC ACM device class: a virtual serial port with one bulk IN, one bulk OUT
// and one interrupt (notification) endpoint.
#pragma once
#include <cstdint>

#include "usblib/usb_device.h"
#include "usblib/usblib.h"

// Control events (pfnControlCallback)
inline constexpr uint32_t USBD_CDC_EVENT_SEND_BREAK = 0x8000;
inline constexpr uint32_t USBD_CDC_EVENT_CLEAR_BREAK = 0x8001;
inline constexpr uint32_t USBD_CDC_EVENT_SET_CONTROL_LINE_STATE = 0x8002;  // ui32MsgValue: DTR bit 0, RTS bit 1
inline constexpr uint32_t USBD_CDC_EVENT_SET_LINE_CODING = 0x8003;         // pvMsgData: tLineCoding
inline constexpr uint32_t USBD_CDC_EVENT_GET_LINE_CODING = 0x8004;         // pvMsgData: tLineCoding to fill

// Line coding, as carried by SET_LINE_CODING / GET_LINE_CODING.
struct tLineCoding {
    uint32_t ui32Rate;    // bits per second
    uint8_t ui8Stop;      // 0: 1 stop bit, 1: 1.5, 2: 2
    uint8_t ui8Parity;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
    uint8_t ui8Databits;  // 5, 6, 7, 8 or 16
};

// Endpoints of the class.
inline constexpr uint8_t CDC_DATA_EP = 1;    // bulk IN 0x81 and bulk OUT 0x01
inline constexpr uint8_t CDC_NOTIFY_EP = 2;  // interrupt IN 0x82
inline constexpr uint16_t CDC_DATA_PACKET = 64;
inline constexpr uint16_t CDC_NOTIFY_PACKET = 16;
inline constexpr uint8_t CDC_CONFIG_DESC_BYTES = 67;

// Library state of one CDC device; the application leaves it zero.
struct tCDCSerInstance {
    uint8_t pui8DeviceDescriptor[usblib::DEVICE_DESC_BYTES];
    uint8_t pui8ConfigDescriptor[CDC_CONFIG_DESC_BYTES];
    usblib::DeviceClass sDevice;
    uint8_t pui8LineCoding[usblib::CDC_LINE_CODING_BYTES];  // GET_LINE_CODING reply
    tLineCoding sPendingLineCoding;
    uint16_t ui16PendingLineState;
    uint8_t ui8Deferred;     // control events held back while received data is unread
    uint16_t ui16BreakLeft;  // ms of a timed break still to run
    bool bBreak;
    volatile bool bConfigured;
    volatile bool bTxBusy;  // a bulk IN packet is loaded and not yet taken
    uint8_t ui8TxFill;      // bytes written into the IN FIFO for the next packet
    uint8_t ui8TxLastSent;
    bool bTxZeroLengthDue;  // a full packet ended the data: a short one must follow
    uint16_t ui16RxLeft;    // unread bytes of the OUT packet at the FIFO head
    bool bRxWaiting;        // received data the callback has not taken: report it again each frame
    bool bTickOn;           // the 1 ms frame tick last asked of the device core
};

struct tUSBDCDCDevice {
    uint16_t ui16VID;
    uint16_t ui16PID;
    uint16_t ui16MaxPowermA;
    uint8_t ui8PwrAttributes;  // 0x40 self-powered, 0x20 remote wake-up; bit 7 is added
    tUSBCallback pfnControlCallback;
    void* pvControlCBData;
    tUSBCallback pfnRxCallback;
    void* pvRxCBData;
    tUSBCallback pfnTxCallback;
    void* pvTxCBData;
    const uint8_t* const* ppui8StringDescriptors;
    uint32_t ui32NumStringDescriptors;
    tCDCSerInstance sPrivateData;
};

// Starts the device on controller ui32Index (only 0): it connects to the bus
// and enumerates. Returns the device handle, or 0 on a bad argument.
void* USBDCDCInit(uint32_t ui32Index, tUSBDCDCDevice* psCDCDevice);
// Stops the device: off the bus, the controller's interrupts, PLL and clock off.
void USBDCDCTerm(void* pvCDCDevice);

// Packet access for the buffer layer (tUSBPacketTransfer / tUSBPacketAvailable):
// in the USB interrupt, or with it held off (usblib::controller::IrqHold).
uint32_t USBDCDCPacketRead(void* pvCDCDevice, uint8_t* pui8Data, uint32_t ui32Length, bool bLast);
uint32_t USBDCDCPacketWrite(void* pvCDCDevice, uint8_t* pui8Data, uint32_t ui32Length, bool bLast);
uint32_t USBDCDCRxPacketAvailable(void* pvCDCDevice);
uint32_t USBDCDCTxPacketAvailable(void* pvCDCDevice);
