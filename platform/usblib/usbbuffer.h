// Buffer layer: a byte ring over caller-supplied storage between the
// application and a class driver's packet interface.
#pragma once
#include <cstdint>

#include "usblib/usblib.h"

// Ring state. Indexes run over twice the buffer size, so a full ring and an
// empty one differ; the storage position is the index modulo the size.
struct tUSBBufferVars {
    volatile uint32_t ui32WriteIndex;
    volatile uint32_t ui32ReadIndex;
    volatile uint32_t ui32Generation;  // advanced by a flush: voids a fill read in between
    bool bHeld;                        // receive: a packet waits at the endpoint for room
};

struct tUSBBuffer {
    bool bTransmitBuffer;      // true: application -> host, false: host -> application
    tUSBCallback pfnCallback;  // the application's callback
    void* pvCBData;
    tUSBPacketTransfer pfnTransfer;    // class driver packet write (transmit) or read (receive)
    tUSBPacketAvailable pfnAvailable;  // class driver: bytes it can take / has received
    void* pvHandle;                    // class driver instance
    uint8_t* pui8Buffer;
    uint32_t ui32BufferSize;
    tUSBBufferVars sPrivateData;
};

// Init, Write, Read and Flush change the ring and the class driver's endpoint
// state: they run in the USB interrupt (the callbacks), or with it held off
// (usblib::controller::IrqHold), or before the device starts. The two
// queries run anywhere.

// Empties the ring; returns the buffer, or 0 if it has no storage.
const tUSBBuffer* USBBufferInit(tUSBBuffer* psBuffer);
// Copies up to ui32Length bytes in and starts sending; returns the bytes taken.
uint32_t USBBufferWrite(tUSBBuffer* psBuffer, const uint8_t* pui8Data, uint32_t ui32Length);
// Copies up to ui32Length received bytes out and frees them; returns the bytes copied.
uint32_t USBBufferRead(tUSBBuffer* psBuffer, uint8_t* pui8Data, uint32_t ui32Length);
uint32_t USBBufferDataAvailable(const tUSBBuffer* psBuffer);
// Nothing queued (a flush in between may make it say no once more).
inline bool USBBufferEmpty(const tUSBBuffer* psBuffer) {
    return psBuffer->sPrivateData.ui32WriteIndex == psBuffer->sPrivateData.ui32ReadIndex;
}
uint32_t USBBufferSpaceAvailable(const tUSBBuffer* psBuffer);
// Discards everything the ring holds.
void USBBufferFlush(tUSBBuffer* psBuffer);
// The class driver's callback for a buffer (pvCBData = the tUSBBuffer), called
// in the USB interrupt.
uint32_t USBBufferEventCallback(void* pvCBData, uint32_t ui32Event, uint32_t ui32MsgValue, void* pvMsgData);
