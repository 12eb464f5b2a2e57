// Device core: endpoint 0 control transfers, the standard requests and the
// dispatch of controller events to the one active device class.
#pragma once
#include <cstdint>

#include "usblib/usb_controller.h"
#include "usblib/usb_std.h"

namespace usblib {

// How a class answers a request addressed to it.
enum class Ep0Reply : uint8_t {
    Stall,    // request error
    Ack,      // no data stage
    DataIn,   // *data / *length hold the IN data (kept valid until sent)
    DataOut,  // expects wLength bytes; delivered through out_data
};

// Largest OUT data stage the core collects for a class request.
inline constexpr uint16_t EP0_OUT_MAX = 16;

struct DeviceClassOps {
    Ep0Reply (*request)(void* inst, const SetupPacket& setup, const uint8_t** data, uint16_t* length);
    void (*out_data)(void* inst, const SetupPacket& setup, const uint8_t* data, uint16_t length);
    void (*configured)(void* inst, bool on);                  // configuration selected / lost
    void (*bus_event)(void* inst, uint32_t event);            // USB_EVENT_SUSPEND / USB_EVENT_RESUME
    void (*endpoints)(void* inst, uint16_t tx, uint16_t rx);  // TXIS / RXIS bits of endpoints 1..7
    void (*frame)(void* inst);                                // start of frame, while requested
    void (*interface_reset)(void* inst, uint8_t interface);   // SET_INTERFACE alternate 0
};

struct DeviceClass {
    const DeviceClassOps* ops;
    void* instance;
    const uint8_t* device_descriptor;  // 18 bytes
    const uint8_t* config_descriptor;  // wTotalLength bytes
    const uint8_t* const* strings;
    uint32_t num_strings;
    const controller::EndpointPlan* endpoints;
    uint8_t num_endpoints;
    uint8_t num_interfaces;
};

void device_start(const DeviceClass* device);
void device_stop();
bool device_configured();
// Keeps the start-of-frame interrupt on while a class needs a 1 ms tick.
void device_frame_tick(bool on);

}  // namespace usblib
