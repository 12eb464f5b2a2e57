// USB device library: common types, event codes and the stack mode.
#pragma once
#include <cstdint>

// Events reported to the application's callbacks.
inline constexpr uint32_t USB_EVENT_CONNECTED = 0;       // host selected the configuration
inline constexpr uint32_t USB_EVENT_DISCONNECTED = 1;    // bus disconnect, or reset after configuration
inline constexpr uint32_t USB_EVENT_RX_AVAILABLE = 2;    // received data waits to be read; answer: bytes still held
inline constexpr uint32_t USB_EVENT_DATA_REMAINING = 3;  // query: is received data still unread?
inline constexpr uint32_t USB_EVENT_REQUEST_BUFFER = 4;  // query: a buffer for a received packet
inline constexpr uint32_t USB_EVENT_TX_COMPLETE = 5;     // a packet went to the host
inline constexpr uint32_t USB_EVENT_ERROR = 6;
inline constexpr uint32_t USB_EVENT_SUSPEND = 7;
inline constexpr uint32_t USB_EVENT_RESUME = 8;

typedef uint32_t (*tUSBCallback)(void* pvCBData, uint32_t ui32Event, uint32_t ui32MsgValue, void* pvMsgData);

// Packet access of a class driver, used by the buffer layer.
typedef uint32_t (*tUSBPacketTransfer)(void* pvHandle, uint8_t* pui8Data, uint32_t ui32Length, bool bLast);
typedef uint32_t (*tUSBPacketAvailable)(void* pvHandle);

enum tUSBMode {
    eUSBModeHost = 0,
    eUSBModeDevice,  // device; the ID and VBUS pins are used
    eUSBModeOTG,
    eUSBModeNone,
    eUSBModeForceHost,
    eUSBModeForceDevice  // device regardless of the ID pin
};
typedef void (*tUSBModeCallback)(uint32_t ui32Index, tUSBMode eMode);

// Selects how controller ui32Index (only 0 exists) runs; takes effect when a
// device class is started.
void USBStackModeSet(uint32_t ui32Index, tUSBMode eUSBMode, tUSBModeCallback pfnCallback);

// USB0 interrupt handler, placed in the vector table.
extern "C" void USB0DeviceIntHandler(void);
