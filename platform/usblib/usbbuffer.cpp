// Buffer layer: ring over the caller's storage, fed and drained packet-wise
// through the class driver's transfer functions.
#include "usblib/usbbuffer.h"

#include <cstring>

namespace {

// The small helpers are on every packet's path: inline, not calls.
[[gnu::always_inline]] inline uint32_t size_of(const tUSBBuffer* b) { return b->ui32BufferSize; }

[[gnu::always_inline]] inline uint32_t used(const tUSBBuffer* b) {
    const uint32_t w = b->sPrivateData.ui32WriteIndex;
    const uint32_t r = b->sPrivateData.ui32ReadIndex;
    return w >= r ? w - r : w + 2 * size_of(b) - r;
}

// used() outside the handler without holding it off: each index is written
// by one side, and a flush (which resets both) in between shows as a new
// generation, and the indexes are read again.
uint32_t used_now(const tUSBBuffer* b) {
    for (;;) {
        const uint32_t generation = b->sPrivateData.ui32Generation;
        const uint32_t n = used(b);
        if (generation == b->sPrivateData.ui32Generation) return n;
    }
}

[[gnu::always_inline]] inline uint32_t position(const tUSBBuffer* b, uint32_t index) {
    return index < size_of(b) ? index : index - size_of(b);
}

[[gnu::always_inline]] inline uint32_t advance(const tUSBBuffer* b, uint32_t index, uint32_t n) {
    index += n;
    return index >= 2 * size_of(b) ? index - 2 * size_of(b) : index;
}

void copy_in(tUSBBuffer* b, uint32_t index, const uint8_t* src, uint32_t n) {
    const uint32_t at = position(b, index);
    const uint32_t first = n < size_of(b) - at ? n : size_of(b) - at;
    std::memcpy(b->pui8Buffer + at, src, first);
    if (first != n) std::memcpy(b->pui8Buffer, src + first, n - first);
}

void copy_out(const tUSBBuffer* b, uint32_t index, uint8_t* dst, uint32_t n) {
    const uint32_t at = position(b, index);
    const uint32_t first = n < size_of(b) - at ? n : size_of(b) - at;
    std::memcpy(dst, b->pui8Buffer + at, first);
    if (first != n) std::memcpy(dst + first, b->pui8Buffer, n - first);
}

[[gnu::always_inline]] inline bool usable(const tUSBBuffer* b) {
    return b != nullptr && b->pui8Buffer != nullptr && b->ui32BufferSize != 0;
}

// Moves one packet's worth of pending bytes to the class driver if it can take
// them now. In the USB interrupt, or with it held off.
void send_pending(tUSBBuffer* b) {
    // Without both driver functions the ring still works as plain storage, and nothing moves to or
    // from a driver.
    if (b->pfnAvailable == nullptr || b->pfnTransfer == nullptr) return;
    const uint32_t pending = used(b);
    if (pending == 0) return;
    const uint32_t room = b->pfnAvailable(b->pvHandle);
    if (room == 0) return;
    const uint32_t n = pending < room ? pending : room;
    const uint32_t at = position(b, b->sPrivateData.ui32ReadIndex);
    const uint32_t first = n < size_of(b) - at ? n : size_of(b) - at;
    // The last-piece flag is set here only if the data does not wrap. Otherwise the driver keeps
    // collecting, and both pieces travel in one packet.
    uint32_t sent = b->pfnTransfer(b->pvHandle, b->pui8Buffer + at, first, first == n);
    // The second piece follows only a fully accepted first one, since skipping bytes would break
    // their order.
    if (sent == first && first < n) sent += b->pfnTransfer(b->pvHandle, b->pui8Buffer, n - first, true);
    // Advances by what the driver accepted, so refused bytes stay queued for the next attempt.
    b->sPrivateData.ui32ReadIndex = advance(b, b->sPrivateData.ui32ReadIndex, sent);
}

// Takes every received packet that fits whole. In the USB interrupt, or with
// it held off.
void take_received(tUSBBuffer* b) {
    if (b->pfnAvailable == nullptr || b->pfnTransfer == nullptr) return;
    b->sPrivateData.bHeld = false;
    for (;;) {
        const uint32_t n = b->pfnAvailable(b->pvHandle);
        if (n == 0) return;
        if (n > size_of(b) - used(b)) {
            b->sPrivateData.bHeld = true;
            return;
        }
        const uint32_t at = position(b, b->sPrivateData.ui32WriteIndex);
        const uint32_t first = n < size_of(b) - at ? n : size_of(b) - at;
        uint32_t got = b->pfnTransfer(b->pvHandle, b->pui8Buffer + at, first, first == n);
        if (got == first && first < n) got += b->pfnTransfer(b->pvHandle, b->pui8Buffer, n - first, true);
        b->sPrivateData.ui32WriteIndex = advance(b, b->sPrivateData.ui32WriteIndex, got);
        if (got < n) return;
    }
}

uint32_t notify(const tUSBBuffer* b, uint32_t event, uint32_t value, void* data) {
    return b->pfnCallback != nullptr ? b->pfnCallback(b->pvCBData, event, value, data) : 0;
}

}  // namespace

const tUSBBuffer* USBBufferInit(tUSBBuffer* psBuffer) {
    if (!usable(psBuffer)) return nullptr;
    psBuffer->sPrivateData.ui32WriteIndex = 0;
    psBuffer->sPrivateData.ui32ReadIndex = 0;
    psBuffer->sPrivateData.ui32Generation = psBuffer->sPrivateData.ui32Generation + 1;
    psBuffer->sPrivateData.bHeld = true;
    return psBuffer;
}

uint32_t USBBufferWrite(tUSBBuffer* psBuffer, const uint8_t* pui8Data, uint32_t ui32Length) {
    if (!usable(psBuffer) || pui8Data == nullptr) return 0;
    uint32_t direct = 0;
    if (psBuffer->bTransmitBuffer && used(psBuffer) == 0 && psBuffer->pfnAvailable != nullptr &&
        psBuffer->pfnTransfer != nullptr && ui32Length != 0) {
        // Nothing queued: what the endpoint takes now goes to it straight from
        // the caller, the rest is queued.
        const uint32_t room = psBuffer->pfnAvailable(psBuffer->pvHandle);
        if (room != 0) {
            const uint32_t n = ui32Length < room ? ui32Length : room;
            direct = psBuffer->pfnTransfer(psBuffer->pvHandle, const_cast<uint8_t*>(pui8Data), n, true);
            if (direct != n || direct == ui32Length) return direct;
            pui8Data += direct;
            ui32Length -= direct;
        }
    }
    const uint32_t space = size_of(psBuffer) - used(psBuffer);
    const uint32_t n = ui32Length < space ? ui32Length : space;
    copy_in(psBuffer, psBuffer->sPrivateData.ui32WriteIndex, pui8Data, n);
    psBuffer->sPrivateData.ui32WriteIndex = advance(psBuffer, psBuffer->sPrivateData.ui32WriteIndex, n);
    if (psBuffer->bTransmitBuffer && direct == 0) send_pending(psBuffer);
    return direct + n;
}

uint32_t USBBufferRead(tUSBBuffer* psBuffer, uint8_t* pui8Data, uint32_t ui32Length) {
    if (!usable(psBuffer) || pui8Data == nullptr) return 0;
    const uint32_t pending = used(psBuffer);
    const uint32_t n = ui32Length < pending ? ui32Length : pending;
    copy_out(psBuffer, psBuffer->sPrivateData.ui32ReadIndex, pui8Data, n);
    psBuffer->sPrivateData.ui32ReadIndex = advance(psBuffer, psBuffer->sPrivateData.ui32ReadIndex, n);
    // Freed space may admit a packet the endpoint is holding back (a packet
    // that comes later raises its own event).
    if (!psBuffer->bTransmitBuffer && psBuffer->sPrivateData.bHeld) take_received(psBuffer);
    return n;
}

uint32_t USBBufferDataAvailable(const tUSBBuffer* psBuffer) {
    if (!usable(psBuffer)) return 0;
    return used_now(psBuffer);
}

uint32_t USBBufferSpaceAvailable(const tUSBBuffer* psBuffer) {
    if (!usable(psBuffer)) return 0;
    return size_of(psBuffer) - used_now(psBuffer);
}

void USBBufferFlush(tUSBBuffer* psBuffer) {
    if (!usable(psBuffer)) return;
    psBuffer->sPrivateData.ui32WriteIndex = 0;
    psBuffer->sPrivateData.ui32ReadIndex = 0;
    psBuffer->sPrivateData.ui32Generation = psBuffer->sPrivateData.ui32Generation + 1;
    psBuffer->sPrivateData.bHeld = true;
}

uint32_t USBBufferEventCallback(void* pvCBData, uint32_t ui32Event, uint32_t ui32MsgValue, void* pvMsgData) {
    tUSBBuffer* b = static_cast<tUSBBuffer*>(pvCBData);
    if (!usable(b)) return 0;
    switch (ui32Event) {
        case USB_EVENT_RX_AVAILABLE: {
            take_received(b);
            const uint32_t pending = used(b);
            if (pending != 0) notify(b, USB_EVENT_RX_AVAILABLE, pending, nullptr);
            return used(b);  // what the application left
        }
        case USB_EVENT_DATA_REMAINING:
            if (USBBufferDataAvailable(b) != 0) return 1;
            return notify(b, USB_EVENT_DATA_REMAINING, 0, nullptr) != 0 ? 1 : 0;
        case USB_EVENT_TX_COMPLETE: send_pending(b); return notify(b, USB_EVENT_TX_COMPLETE, ui32MsgValue, pvMsgData);
        default: return notify(b, ui32Event, ui32MsgValue, pvMsgData);
    }
}
