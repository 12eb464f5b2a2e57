// CDC ACM class: descriptors, class requests and the bulk data endpoints.
#include "usblib/usbdcdc.h"

#include <cstring>

#include "usblib/usb_std.h"

namespace {

using namespace usblib;
namespace ctl = usblib::controller;

constexpr uint8_t kControlInterface = 0;
// The interface numbers must match the order in the configuration descriptor and stay below
// kNumInterfaces.
constexpr uint8_t kDataInterface = 1;
constexpr uint8_t kNumInterfaces = 2;
constexpr uint8_t kNotifyIntervalMs = 10;

// String indexes the descriptors refer to (used only if the table has them).
constexpr uint8_t kStrManufacturer = 1, kStrProduct = 2, kStrSerial = 3, kStrControlInterface = 4,
                  kStrConfiguration = 5;

// The data endpoint number appears twice, once for each direction. This table has to agree with
// the endpoint descriptors in kConfigTemplate, because the core is given both.
constexpr ctl::EndpointPlan kEndpoints[] = {
    {CDC_DATA_EP, true, CDC_DATA_PACKET},
    {CDC_DATA_EP, false, CDC_DATA_PACKET},
    {CDC_NOTIFY_EP, true, CDC_NOTIFY_PACKET},
};
constexpr unsigned kNumEndpoints = sizeof kEndpoints / sizeof kEndpoints[0];
// Stops the build if the planned endpoints need more FIFO memory than the controller has.
static_assert(ctl::fifo_ram_needed(kEndpoints, kNumEndpoints) <= hw::usb::FIFO_RAM_BYTES);

constexpr uint8_t lo(uint16_t v) { return static_cast<uint8_t>(v & 0xFF); }
constexpr uint8_t hi(uint16_t v) { return static_cast<uint8_t>(v >> 8); }

constexpr uint8_t kDeviceTemplate[DEVICE_DESC_BYTES] = {
    DEVICE_DESC_BYTES,
    DESC_DEVICE,
    lo(0x0200),
    hi(0x0200),  // USB 2.0
    CDC_CLASS_COMM,
    0,
    0,  // class at interface level: CDC
    hw::usb::EP0_MAX_PACKET,
    0,
    0,
    0,
    0,  // VID, PID
    lo(0x0100),
    hi(0x0100),  // device release 1.00
    kStrManufacturer,
    kStrProduct,
    kStrSerial,
    1,  // configurations
};

constexpr uint8_t kConfigTemplate[CDC_CONFIG_DESC_BYTES] = {
    CONFIG_DESC_BYTES,
    DESC_CONFIGURATION,
    lo(CDC_CONFIG_DESC_BYTES),
    hi(CDC_CONFIG_DESC_BYTES),
    2,
    1,
    kStrConfiguration,
    CONF_ATTR_RESERVED,
    0,
    // Communication class interface
    INTERFACE_DESC_BYTES,
    DESC_INTERFACE,
    kControlInterface,
    0,
    1,
    CDC_CLASS_COMM,
    CDC_SUBCLASS_ACM,
    CDC_PROTOCOL_V250,
    kStrControlInterface,
    5,
    DESC_CS_INTERFACE,
    CDC_FD_HEADER,
    lo(0x0110),
    hi(0x0110),  // CDC 1.10
    5,
    DESC_CS_INTERFACE,
    CDC_FD_CALL_MANAGEMENT,
    0x00,
    kDataInterface,  // no call management
    4,
    DESC_CS_INTERFACE,
    CDC_FD_ACM,
    CDC_ACM_CAP_LINE_CODING | CDC_ACM_CAP_SEND_BREAK,
    5,
    DESC_CS_INTERFACE,
    CDC_FD_UNION,
    kControlInterface,
    kDataInterface,
    ENDPOINT_DESC_BYTES,
    DESC_ENDPOINT,
    EP_DIR_IN | CDC_NOTIFY_EP,
    EP_TYPE_INTERRUPT,
    lo(CDC_NOTIFY_PACKET),
    hi(CDC_NOTIFY_PACKET),
    kNotifyIntervalMs,
    // Data class interface
    INTERFACE_DESC_BYTES,
    DESC_INTERFACE,
    kDataInterface,
    0,
    2,
    CDC_CLASS_DATA,
    0,
    0,
    0,
    ENDPOINT_DESC_BYTES,
    DESC_ENDPOINT,
    EP_DIR_IN | CDC_DATA_EP,
    EP_TYPE_BULK,
    lo(CDC_DATA_PACKET),
    hi(CDC_DATA_PACKET),
    0,
    ENDPOINT_DESC_BYTES,
    DESC_ENDPOINT,
    CDC_DATA_EP,
    EP_TYPE_BULK,
    lo(CDC_DATA_PACKET),
    hi(CDC_DATA_PACKET),
    0,
};

// The descriptors chain up exactly to wTotalLength.
constexpr bool chains_exactly(const uint8_t* d, unsigned total) {
    unsigned at = 0;
    while (at < total) {
        if (d[at] < 2) return false;
        at += d[at];
    }
    return at == total;
}
static_assert(chains_exactly(kConfigTemplate, CDC_CONFIG_DESC_BYTES));
static_assert(kConfigTemplate[CONFIG_W_TOTAL_LENGTH] == CDC_CONFIG_DESC_BYTES &&
              kConfigTemplate[CONFIG_W_TOTAL_LENGTH + 1] == 0);

// Bits of ui8Deferred, one for each kind of setting waiting for older received data to be
// consumed.
constexpr uint8_t kDeferLineCoding = 1u << 0;
constexpr uint8_t kDeferLineState = 1u << 1;

tUSBDCDCDevice* device_of(void* inst) { return static_cast<tUSBDCDCDevice*>(inst); }

// Returns 0 when the application has no control callback, so requests are still handled and events
// simply go nowhere.
uint32_t control_event(tUSBDCDCDevice* dev, uint32_t event, uint32_t value, void* data) {
    if (dev->pfnControlCallback == nullptr) return 0;
    return dev->pfnControlCallback(dev->pvControlCBData, event, value, data);
}

// Received data not yet taken by the application: at the endpoint, in the
// receive callback's buffers.
bool rx_data_remaining(tUSBDCDCDevice* dev) {
    tCDCSerInstance& s = dev->sPrivateData;
    if (s.ui16RxLeft != 0 || (s.bConfigured && ctl::out_ready(CDC_DATA_EP))) return true;
    if (dev->pfnRxCallback == nullptr) return false;
    return dev->pfnRxCallback(dev->pvRxCBData, USB_EVENT_DATA_REMAINING, 0, nullptr) != 0;
}

// Inline: on every endpoint interrupt, where the tick seldom changes.
[[gnu::always_inline]] inline void schedule_tick(tUSBDCDCDevice* dev) {
    tCDCSerInstance& s = dev->sPrivateData;
    const bool on = s.bConfigured &&
                    (s.bRxWaiting || s.ui8Deferred != 0 || s.ui16BreakLeft != 0 || (s.bTxZeroLengthDue && !s.bTxBusy));
    if (on == s.bTickOn) return;
    s.bTickOn = on;
    device_frame_tick(on);
}

// Line settings are passed on only once the data received under the old ones
// has been taken.
void deliver_deferred(tUSBDCDCDevice* dev) {
    tCDCSerInstance& s = dev->sPrivateData;
    if (s.ui8Deferred == 0 || rx_data_remaining(dev)) return;
    const uint8_t due = s.ui8Deferred;
    s.ui8Deferred = 0;
    if (due & kDeferLineCoding) {
        tLineCoding coding = s.sPendingLineCoding;
        control_event(dev, USBD_CDC_EVENT_SET_LINE_CODING, 0, &coding);
    }
    if (due & kDeferLineState)
        control_event(dev, USBD_CDC_EVENT_SET_CONTROL_LINE_STATE, s.ui16PendingLineState, nullptr);
}

// Data the receive callback could not take yet is reported again each frame;
// what it has taken is its own to read.
void rx_report(tUSBDCDCDevice* dev) {
    tCDCSerInstance& s = dev->sPrivateData;
    const uint32_t n = USBDCDCRxPacketAvailable(dev);
    uint32_t held = 0;
    if (dev->pfnRxCallback != nullptr) held = dev->pfnRxCallback(dev->pvRxCBData, USB_EVENT_RX_AVAILABLE, n, nullptr);
    s.bRxWaiting = held != 0 || s.ui16RxLeft != 0 || (s.bConfigured && ctl::out_ready(CDC_DATA_EP));
}

void set_break(tUSBDCDCDevice* dev, bool on) {
    dev->sPrivateData.bBreak = on;
    control_event(dev, on ? USBD_CDC_EVENT_SEND_BREAK : USBD_CDC_EVENT_CLEAR_BREAK, 0, nullptr);
}

// Leaves bConfigured alone, because cdc_configured still needs the old value to decide whether a
// disconnect is to be reported.
void reset_traffic(tCDCSerInstance& s) {
    s.ui8Deferred = 0;
    s.ui16BreakLeft = 0;
    s.bBreak = false;
    s.bTxBusy = false;
    s.ui8TxFill = 0;
    s.ui8TxLastSent = 0;
    s.bTxZeroLengthDue = false;
    s.ui16RxLeft = 0;
    s.bRxWaiting = false;
}

Ep0Reply cdc_request(void* inst, const SetupPacket& setup, const uint8_t** data, uint16_t* length) {
    tUSBDCDCDevice* dev = device_of(inst);
    tCDCSerInstance& s = dev->sPrivateData;
    if (setup.type() != REQ_TYPE_CLASS || setup.recipient() != REQ_RECIP_INTERFACE ||
        setup.wIndex != kControlInterface || !s.bConfigured) {
        return Ep0Reply::Stall;
    }
    switch (setup.bRequest) {
        case CDC_REQ_SET_LINE_CODING:
            return setup.wLength == CDC_LINE_CODING_BYTES ? Ep0Reply::DataOut : Ep0Reply::Stall;
        case CDC_REQ_GET_LINE_CODING: {
            tLineCoding coding{};
            control_event(dev, USBD_CDC_EVENT_GET_LINE_CODING, 0, &coding);
            uint8_t* b = s.pui8LineCoding;
            for (unsigned i = 0; i < 4; ++i) b[CDC_LC_RATE + i] = static_cast<uint8_t>(coding.ui32Rate >> (8 * i));
            b[CDC_LC_STOP] = coding.ui8Stop;
            b[CDC_LC_PARITY] = coding.ui8Parity;
            b[CDC_LC_DATA_BITS] = coding.ui8Databits;
            *data = b;
            *length = CDC_LINE_CODING_BYTES;
            return Ep0Reply::DataIn;
        }
        case CDC_REQ_SET_CONTROL_LINE_STATE:
            s.ui16PendingLineState = setup.wValue;
            s.ui8Deferred |= kDeferLineState;
            deliver_deferred(dev);
            schedule_tick(dev);
            return Ep0Reply::Ack;
        case CDC_REQ_SEND_BREAK:
            if (setup.wValue == 0) {
                s.ui16BreakLeft = 0;
                set_break(dev, false);
            } else {
                s.ui16BreakLeft = setup.wValue == CDC_BREAK_UNTIL_CLEARED ? 0 : setup.wValue;
                set_break(dev, true);
            }
            schedule_tick(dev);
            return Ep0Reply::Ack;
        default: return Ep0Reply::Stall;
    }
}

void cdc_out_data(void* inst, const SetupPacket& setup, const uint8_t* b, uint16_t length) {
    tUSBDCDCDevice* dev = device_of(inst);
    tCDCSerInstance& s = dev->sPrivateData;
    if (setup.bRequest != CDC_REQ_SET_LINE_CODING || length != CDC_LINE_CODING_BYTES) return;
    uint32_t rate = 0;
    // The cast widens each byte before the shift, so the top byte cannot run into the sign bit of
    // an int. The bytes 00 C2 01 00 give 0x0001C200, or 115200.
    for (unsigned i = 0; i < 4; ++i) rate |= static_cast<uint32_t>(b[CDC_LC_RATE + i]) << (8 * i);
    s.sPendingLineCoding.ui32Rate = rate;
    s.sPendingLineCoding.ui8Stop = b[CDC_LC_STOP];
    s.sPendingLineCoding.ui8Parity = b[CDC_LC_PARITY];
    s.sPendingLineCoding.ui8Databits = b[CDC_LC_DATA_BITS];
    s.ui8Deferred |= kDeferLineCoding;
    deliver_deferred(dev);
    schedule_tick(dev);
}

void cdc_configured(void* inst, bool on) {
    tUSBDCDCDevice* dev = device_of(inst);
    tCDCSerInstance& s = dev->sPrivateData;
    // Runs for both directions, so no byte counts or busy flags from the previous configuration
    // survive into the next one.
    reset_traffic(s);
    if (on) {
        s.bConfigured = true;
        schedule_tick(dev);
        control_event(dev, USB_EVENT_CONNECTED, 0, nullptr);
    } else if (s.bConfigured) {
        s.bConfigured = false;
        schedule_tick(dev);
        control_event(dev, USB_EVENT_DISCONNECTED, 0, nullptr);
    }
}

void cdc_bus_event(void* inst, uint32_t event) { control_event(device_of(inst), event, 0, nullptr); }

void cdc_endpoints(void* inst, uint16_t tx, uint16_t rx) {
    tUSBDCDCDevice* dev = device_of(inst);
    tCDCSerInstance& s = dev->sPrivateData;
    if (tx & hw::usb::ep_bit(CDC_DATA_EP)) {
        // Only a packet the host has taken completes: the endpoint's interrupt
        // also comes from a flush (a configuration reset), and may be seen
        // after a new packet was loaded.
        if (ctl::in_taken(CDC_DATA_EP) && s.bTxBusy) {
            s.bTxBusy = false;
            if (dev->pfnTxCallback != nullptr) {
                dev->pfnTxCallback(dev->pvTxCBData, USB_EVENT_TX_COMPLETE, s.ui8TxLastSent, nullptr);
            }
            // A full packet that nothing followed: the empty one that ends
            // the data waits for the next frame, so that bytes the
            // application hands over meanwhile continue the transfer instead.
        }
    }
    if (tx & hw::usb::ep_bit(CDC_NOTIFY_EP)) (void)ctl::take_stall_sent(CDC_NOTIFY_EP, true);
    if (rx & hw::usb::ep_bit(CDC_DATA_EP)) {
        (void)ctl::take_stall_sent(CDC_DATA_EP, false);
        rx_report(dev);
    }
    if (s.ui8Deferred != 0) deliver_deferred(dev);
    schedule_tick(dev);
}

// The host reads until a short packet: data that ended on a full one, with
// nothing after it for a frame, ends with an empty one.
void send_zero_length_due(tCDCSerInstance& s) {
    if (!s.bTxZeroLengthDue || s.bTxBusy || s.ui8TxFill != 0) return;
    s.bTxZeroLengthDue = false;
    s.ui8TxLastSent = 0;
    s.bTxBusy = true;
    ctl::in_send(CDC_DATA_EP);
}

void cdc_frame(void* inst) {
    tUSBDCDCDevice* dev = device_of(inst);
    tCDCSerInstance& s = dev->sPrivateData;
    send_zero_length_due(s);
    if (s.ui16BreakLeft != 0 && --s.ui16BreakLeft == 0) set_break(dev, false);
    if (s.bRxWaiting) rx_report(dev);
    deliver_deferred(dev);
    schedule_tick(dev);
}

void cdc_interface_reset(void* inst, uint8_t interface) {
    tUSBDCDCDevice* dev = device_of(inst);
    for (const ctl::EndpointPlan& ep : kEndpoints) {
        const bool data_ep = ep.number == CDC_DATA_EP;
        // Selects the endpoints of the given interface: the data interface resets both directions
        // of the data endpoint, any other value the notification endpoint.
        if ((interface == kDataInterface) == data_ep) ctl::reset_endpoint(ep);
    }
    if (interface == kDataInterface) {
        tCDCSerInstance& s = dev->sPrivateData;
        // The reset empties the endpoint, so the software counts must restart with it. A leftover
        // bTxBusy would block USBDCDCPacketWrite, waiting for a completion that no longer comes.
        s.bTxBusy = false;
        s.ui8TxFill = 0;
        s.bTxZeroLengthDue = false;
        s.ui16RxLeft = 0;
    }
}

constexpr DeviceClassOps kCdcOps = {
    .request = cdc_request,
    .out_data = cdc_out_data,
    .configured = cdc_configured,
    .bus_event = cdc_bus_event,
    .endpoints = cdc_endpoints,
    .frame = cdc_frame,
    .interface_reset = cdc_interface_reset,
};

}  // namespace

// Supports a single device, so an index other than 0 yields null. The returned pointer is the
// handle for the other calls. The instance holds the descriptors and the class record, so
// psCDCDevice must stay in place while the device runs.
void* USBDCDCInit(uint32_t ui32Index, tUSBDCDCDevice* psCDCDevice) {
    if (ui32Index != 0 || psCDCDevice == nullptr) return nullptr;
    tUSBDCDCDevice* dev = psCDCDevice;
    tCDCSerInstance& s = dev->sPrivateData;
    s = tCDCSerInstance{};

    // A missing table counts as zero strings, whatever number the caller gave.
    const uint32_t strings = dev->ppui8StringDescriptors != nullptr ? dev->ui32NumStringDescriptors : 0;
    // An index outside the table becomes 0, which means no string. With four entries, indexes 1 to
    // 3 stay, while those for the control interface and the configuration turn into 0.
    auto string_index = [strings](uint8_t index) { return index < strings ? index : uint8_t{0}; };

    std::memcpy(s.pui8DeviceDescriptor, kDeviceTemplate, sizeof kDeviceTemplate);
    uint8_t* device = s.pui8DeviceDescriptor;
    device[DEVICE_ID_VENDOR] = lo(dev->ui16VID);
    device[DEVICE_ID_VENDOR + 1] = hi(dev->ui16VID);
    device[DEVICE_ID_PRODUCT] = lo(dev->ui16PID);
    device[DEVICE_ID_PRODUCT + 1] = hi(dev->ui16PID);
    constexpr unsigned kStringFields[] = {DEVICE_I_MANUFACTURER, DEVICE_I_PRODUCT, DEVICE_I_SERIAL};
    for (unsigned i : kStringFields) device[i] = string_index(device[i]);

    std::memcpy(s.pui8ConfigDescriptor, kConfigTemplate, sizeof kConfigTemplate);
    uint8_t* config = s.pui8ConfigDescriptor;
    config[CONFIG_I_CONFIGURATION] = string_index(kStrConfiguration);
    // The caller can set only the self-powered and remote wakeup bits. The reserved bit is added
    // here whatever was passed.
    config[CONFIG_BM_ATTRIBUTES] = static_cast<uint8_t>(
        CONF_ATTR_RESERVED | (dev->ui8PwrAttributes & (CONF_ATTR_SELF_POWERED | CONF_ATTR_REMOTE_WAKEUP)));
    // Rounds down and stops at 250 units: 99 mA becomes 49, and anything above 500 mA is reported
    // as 500 mA.
    const uint16_t units = static_cast<uint16_t>(dev->ui16MaxPowermA / 2);  // 2 mA units
    config[CONFIG_B_MAX_POWER] = static_cast<uint8_t>(units > 250 ? 250 : units);
    // The control interface's descriptor follows the configuration descriptor.
    config[CONFIG_DESC_BYTES + INTERFACE_I_INTERFACE] = string_index(kStrControlInterface);

    s.sDevice = DeviceClass{.ops = &kCdcOps,
                            .instance = dev,
                            .device_descriptor = s.pui8DeviceDescriptor,
                            .config_descriptor = s.pui8ConfigDescriptor,
                            .strings = dev->ppui8StringDescriptors,
                            .num_strings = strings,
                            .endpoints = kEndpoints,
                            .num_endpoints = static_cast<uint8_t>(kNumEndpoints),
                            .num_interfaces = kNumInterfaces};
    // Comes last, because the host may ask for descriptors as soon as the device is started.
    device_start(&s.sDevice);
    return dev;
}

void USBDCDCTerm(void* pvCDCDevice) {
    if (pvCDCDevice == nullptr) return;
    device_stop();
}

uint32_t USBDCDCPacketRead(void* pvCDCDevice, uint8_t* pui8Data, uint32_t ui32Length, bool) {
    tUSBDCDCDevice* dev = device_of(pvCDCDevice);
    tCDCSerInstance& s = dev->sPrivateData;
    const uint32_t avail = USBDCDCRxPacketAvailable(dev);
    const uint32_t n = ui32Length < avail ? ui32Length : avail;
    if (n == 0) return 0;
    ctl::out_read(CDC_DATA_EP, pui8Data, n);
    s.ui16RxLeft = static_cast<uint16_t>(s.ui16RxLeft - n);
    if (s.ui16RxLeft == 0) ctl::out_release(CDC_DATA_EP);
    return n;
}

uint32_t USBDCDCPacketWrite(void* pvCDCDevice, uint8_t* pui8Data, uint32_t ui32Length, bool bLast) {
    tUSBDCDCDevice* dev = device_of(pvCDCDevice);
    tCDCSerInstance& s = dev->sPrivateData;
    if (!s.bConfigured || s.bTxBusy) return 0;
    const uint32_t room = CDC_DATA_PACKET - s.ui8TxFill;
    const uint32_t n = ui32Length < room ? ui32Length : room;
    ctl::in_write(CDC_DATA_EP, pui8Data, n);
    s.ui8TxFill = static_cast<uint8_t>(s.ui8TxFill + n);
    if (bLast || s.ui8TxFill == CDC_DATA_PACKET) {
        s.bTxZeroLengthDue = s.ui8TxFill == CDC_DATA_PACKET;
        s.ui8TxLastSent = s.ui8TxFill;
        s.ui8TxFill = 0;
        s.bTxBusy = true;
        ctl::in_send(CDC_DATA_EP);
    }
    return n;
}

uint32_t USBDCDCRxPacketAvailable(void* pvCDCDevice) {
    tCDCSerInstance& s = device_of(pvCDCDevice)->sPrivateData;
    if (!s.bConfigured) return 0;
    if (s.ui16RxLeft != 0) return s.ui16RxLeft;
    if (!ctl::out_ready(CDC_DATA_EP)) return 0;
    const unsigned n = ctl::out_count(CDC_DATA_EP);
    if (n == 0) {
        ctl::out_release(CDC_DATA_EP);  // an empty packet carries nothing
        return 0;
    }
    s.ui16RxLeft = static_cast<uint16_t>(n);
    return n;
}

uint32_t USBDCDCTxPacketAvailable(void* pvCDCDevice) {
    const tCDCSerInstance& s = device_of(pvCDCDevice)->sPrivateData;
    if (!s.bConfigured || s.bTxBusy) return 0;
    return CDC_DATA_PACKET - s.ui8TxFill;
}
