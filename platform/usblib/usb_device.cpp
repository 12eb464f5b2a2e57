// Device core: enumeration on endpoint 0 and the USB0 interrupt handler.
#include "usblib/usb_device.h"

#include "driverlib/interrupt.h"
#include "hw/memmap.h"
#include "usblib/usblib.h"

namespace usblib {
namespace {

namespace reg = hw::usb;

// Runs USB enumeration on endpoint 0 and hands the remaining traffic to the class described by a
// DeviceClass. After device_start has set up the controller and attached, the interrupt handler
// drives the work: bus events first, then endpoint 0, then the class endpoints and the frame tick.
// On endpoint 0 a SETUP packet is decoded into a reply, which leads through an optional data stage
// to the status stage and back to idle. The handler and the public functions share g_core, so it
// is filled before the interrupt is enabled and cleared only after it is disabled.
enum class Ep0State : uint8_t { Idle, DataIn, DataOut, Status };

// Bus events the handler acts on; SOF is added while a class wants the tick.
constexpr uint8_t kBusEvents = reg::INT_RESET | reg::INT_DISCON | reg::INT_SUSPEND | reg::INT_RESUME;

struct Core {
    const DeviceClass* device = nullptr;
    tUSBMode mode = eUSBModeDevice;
    // Copy of the bus interrupt enables; the handler uses it to ignore status bits that nobody
    // asked for.
    uint8_t bus_enabled = 0;
    // Volatile because the handler changes it while device_configured reads it from other code. It
    // holds 0 or 1.
    volatile uint8_t configuration = 0;

    Ep0State ep0 = Ep0State::Idle;
    SetupPacket setup{};
    const uint8_t* in_data = nullptr;
    uint16_t in_left = 0;
    bool in_zlp = false;  // the data stage is shorter than asked and ends on a full packet
    uint8_t out_data[EP0_OUT_MAX]{};
    uint16_t out_got = 0;
    bool address_pending = false;
    uint8_t address = 0;
    bool remote_wakeup = false;  // enabled by the host (only if the configuration offers it)
    uint8_t reply[2]{};          // GET_STATUS / GET_CONFIGURATION / GET_INTERFACE
};

Core g_core;

// Number and direction must both match, since IN 1 and OUT 1 are separate endpoints: address 0x81
// finds only the IN one. Endpoint 0 is not in the plan, so callers deal with it before they get
// here.
const controller::EndpointPlan* find_endpoint(uint16_t address) {
    const DeviceClass& d = *g_core.device;
    const uint8_t number = address & 0x0F;
    const bool in = (address & EP_DIR_IN) != 0;
    for (unsigned i = 0; i < d.num_endpoints; ++i) {
        if (d.endpoints[i].number == number && d.endpoints[i].in == in) return &d.endpoints[i];
    }
    return nullptr;
}

// Shared by bus reset, disconnect, SET_CONFIGURATION 0 and device_stop. The class is told only if
// it was configured, so repeated calls give one notification. The configuration is zeroed before
// the callback, so device_configured already returns false inside it.
void lose_configuration() {
    g_core.address_pending = false;
    g_core.ep0 = Ep0State::Idle;
    if (g_core.configuration != 0) {
        g_core.configuration = 0;
        g_core.device->ops->configured(g_core.device->instance, false);
    }
}

void bus_reset() {
    // The controller has returned FADDR to 0 and reset its endpoints.
    lose_configuration();
    // USB has remote wake-up disabled after a reset until the host enables it again.
    g_core.remote_wakeup = false;
    controller::set_address(0);
    // The FIFO layout and packet sizes are written again because the reset affected the endpoints;
    // the class starts using them after the next SET_CONFIGURATION.
    controller::configure_endpoints(g_core.device->endpoints, g_core.device->num_endpoints);
}

Ep0Reply reply_in(const uint8_t* data, uint16_t length, const uint8_t** out, uint16_t* out_length) {
    *out = data;
    *out_length = length;
    return Ep0Reply::DataIn;
}

Ep0Reply get_descriptor(const SetupPacket& s, const uint8_t** data, uint16_t* length) {
    const DeviceClass& d = *g_core.device;
    const uint8_t type = static_cast<uint8_t>(s.wValue >> 8);
    const uint8_t index = static_cast<uint8_t>(s.wValue & 0xFF);
    switch (type) {
        case DESC_DEVICE: return reply_in(d.device_descriptor, DEVICE_DESC_BYTES, data, length);
        case DESC_CONFIGURATION: {
            if (index != 0) return Ep0Reply::Stall;
            const uint16_t total = static_cast<uint16_t>(d.config_descriptor[CONFIG_W_TOTAL_LENGTH] |
                                                         (d.config_descriptor[CONFIG_W_TOTAL_LENGTH + 1] << 8));
            return reply_in(d.config_descriptor, total, data, length);
        }
        case DESC_STRING:
            if (index >= d.num_strings || d.strings[index] == nullptr) return Ep0Reply::Stall;
            return reply_in(d.strings[index], d.strings[index][DESC_B_LENGTH], data, length);
        default: return Ep0Reply::Stall;  // a full-speed device has no qualifier
    }
}

Ep0Reply set_configuration(uint16_t value) {
    const DeviceClass& d = *g_core.device;
    if (value == 0) {
        lose_configuration();
        return Ep0Reply::Ack;
    }
    if (value != 1) return Ep0Reply::Stall;
    // Endpoints are reset before the class is told, because the callback may already load a packet
    // and a later reset would flush it. This also runs when configuration 1 is selected again, so
    // the class can see configured(true) twice in a row.
    for (unsigned i = 0; i < d.num_endpoints; ++i) controller::reset_endpoint(d.endpoints[i]);
    g_core.configuration = 1;
    d.ops->configured(d.instance, true);
    return Ep0Reply::Ack;
}

Ep0Reply endpoint_feature(const SetupPacket& s, bool set) {
    if (s.wValue != FEATURE_ENDPOINT_HALT) return Ep0Reply::Stall;
    if ((s.wIndex & 0x0F) == 0) return set ? Ep0Reply::Stall : Ep0Reply::Ack;
    const controller::EndpointPlan* ep = find_endpoint(s.wIndex);
    if (ep == nullptr || g_core.configuration == 0) return Ep0Reply::Stall;
    controller::set_stall(ep->number, ep->in, set);
    return Ep0Reply::Ack;
}

Ep0Reply standard_request(const SetupPacket& s, const uint8_t** data, uint16_t* length) {
    const DeviceClass& d = *g_core.device;
    const uint8_t recipient = s.recipient();
    switch (s.bRequest) {
        case REQ_GET_STATUS:
            g_core.reply[0] = 0;
            g_core.reply[1] = 0;
            if (recipient == REQ_RECIP_DEVICE) {
                const uint8_t attributes = d.config_descriptor[CONFIG_BM_ATTRIBUTES];
                if (attributes & CONF_ATTR_SELF_POWERED) g_core.reply[0] = STATUS_SELF_POWERED;
                if (g_core.remote_wakeup) g_core.reply[0] |= STATUS_REMOTE_WAKEUP;
            } else if (recipient == REQ_RECIP_INTERFACE) {
                if (g_core.configuration == 0 || s.wIndex >= d.num_interfaces) return Ep0Reply::Stall;
            } else if (recipient == REQ_RECIP_ENDPOINT) {
                if ((s.wIndex & 0x0F) != 0) {
                    const controller::EndpointPlan* ep = find_endpoint(s.wIndex);
                    if (ep == nullptr || g_core.configuration == 0) return Ep0Reply::Stall;
                    const bool halted = controller::stalled(ep->number, ep->in);
                    g_core.reply[0] = halted ? STATUS_HALTED : 0;
                }
            } else {
                return Ep0Reply::Stall;
            }
            return reply_in(g_core.reply, 2, data, length);
        case REQ_CLEAR_FEATURE:
        case REQ_SET_FEATURE:
            if (recipient == REQ_RECIP_ENDPOINT) return endpoint_feature(s, s.bRequest == REQ_SET_FEATURE);
            // Test modes are high-speed only; remote wake-up only where the configuration offers it.
            if (recipient != REQ_RECIP_DEVICE || s.wValue != FEATURE_DEVICE_REMOTE_WAKEUP ||
                !(d.config_descriptor[CONFIG_BM_ATTRIBUTES] & CONF_ATTR_REMOTE_WAKEUP)) {
                return Ep0Reply::Stall;
            }
            g_core.remote_wakeup = s.bRequest == REQ_SET_FEATURE;
            return Ep0Reply::Ack;
        case REQ_SET_ADDRESS:
            if (recipient != REQ_RECIP_DEVICE || s.wValue > reg::FADDR_MASK) return Ep0Reply::Stall;
            // FADDR takes effect at once: it is written after the status stage.
            g_core.address = static_cast<uint8_t>(s.wValue);
            g_core.address_pending = true;
            return Ep0Reply::Ack;
        case REQ_GET_DESCRIPTOR: return get_descriptor(s, data, length);
        case REQ_GET_CONFIGURATION:
            g_core.reply[0] = g_core.configuration;
            return reply_in(g_core.reply, 1, data, length);
        case REQ_SET_CONFIGURATION: return set_configuration(s.wValue);
        case REQ_GET_INTERFACE:
            if (g_core.configuration == 0 || s.wIndex >= d.num_interfaces) return Ep0Reply::Stall;
            g_core.reply[0] = 0;
            return reply_in(g_core.reply, 1, data, length);
        case REQ_SET_INTERFACE:
            if (g_core.configuration == 0 || s.wIndex >= d.num_interfaces || s.wValue != 0) return Ep0Reply::Stall;
            d.ops->interface_reset(d.instance, static_cast<uint8_t>(s.wIndex));
            return Ep0Reply::Ack;
        default: return Ep0Reply::Stall;
    }
}

// Loads one packet of up to 64 bytes. A 100-byte reply goes out as 64 and then 36 bytes, the
// second with DATAEND. A 64-byte reply to a request for 255 goes out as 64 bytes without DATAEND,
// then as an empty packet with it.
void ep0_send_next() {
    const uint16_t n = g_core.in_left < reg::EP0_MAX_PACKET ? g_core.in_left : reg::EP0_MAX_PACKET;
    controller::ep0_write(g_core.in_data, n);
    g_core.in_data += n;
    g_core.in_left = static_cast<uint16_t>(g_core.in_left - n);
    // A short packet ends the stage; a full last packet needs a zero-length one
    // after it when the host asked for more.
    const bool last = n < reg::EP0_MAX_PACKET || (g_core.in_left == 0 && !g_core.in_zlp);
    // The flag is used up here; the next call then finds nothing left, sends the empty packet and
    // ends the stage.
    if (n == reg::EP0_MAX_PACKET && g_core.in_left == 0) g_core.in_zlp = false;
    controller::ep0_control(last ? (reg::CSRL0_TXRDY | reg::CSRL0_DATAEND) : reg::CSRL0_TXRDY);
    g_core.ep0 = last ? Ep0State::Status : Ep0State::DataIn;
}

void ep0_receive() {
    const unsigned n = controller::ep0_count();
    // Bytes are taken one at a time so that the FIFO is emptied even when out_data is full; the
    // surplus is counted but not stored.
    for (unsigned i = 0; i < n; ++i) {
        uint8_t b;
        controller::ep0_read(&b, 1);
        if (g_core.out_got < EP0_OUT_MAX) g_core.out_data[g_core.out_got] = b;
        ++g_core.out_got;
    }
    // More is expected only after a full packet with bytes still missing. For a wLength of 70, the
    // 64-byte packet is released and the stage goes on; the next 6 bytes end it. A short packet
    // ends it early, so the class can get fewer bytes than wLength.
    if (g_core.out_got < g_core.setup.wLength && n == reg::EP0_MAX_PACKET) {
        controller::ep0_control(reg::CSRL0_RXRDYC);
        return;
    }
    controller::ep0_control(reg::CSRL0_RXRDYC | reg::CSRL0_DATAEND);
    g_core.ep0 = Ep0State::Status;
    // ep0_setup has refused a wLength above EP0_OUT_MAX, so this limit also keeps the length
    // within out_data.
    const uint16_t got = g_core.out_got < g_core.setup.wLength ? g_core.out_got : g_core.setup.wLength;
    const DeviceClass& d = *g_core.device;
    d.ops->out_data(d.instance, g_core.setup, g_core.out_data, got);
}

void ep0_setup() {
    const unsigned count = controller::ep0_count();
    if (count != SETUP_BYTES) {
        // Not a SETUP: drop it (COUNT0 can read up to 127).
        uint8_t scratch[reg::EP0_MAX_PACKET];
        for (unsigned left = count; left != 0;) {
            const unsigned n = left < sizeof scratch ? left : sizeof scratch;
            controller::ep0_read(scratch, n);
            left -= n;
        }
        controller::ep0_control(reg::CSRL0_RXRDYC | reg::CSRL0_STALL);
        return;
    }
    uint8_t raw[SETUP_BYTES];
    controller::ep0_read(raw, SETUP_BYTES);
    const SetupPacket s = SetupPacket::decode(raw);
    g_core.setup = s;

    const uint8_t* data = nullptr;
    uint16_t length = 0;
    Ep0Reply r;
    if (s.type() == REQ_TYPE_STANDARD) {
        r = standard_request(s, &data, &length);
    } else {
        const DeviceClass& d = *g_core.device;
        r = d.ops->request(d.instance, s, &data, &length);
    }
    if (r == Ep0Reply::DataIn && (!s.device_to_host() || s.wLength == 0))
        r = s.wLength == 0 ? Ep0Reply::Ack : Ep0Reply::Stall;
    if (r == Ep0Reply::DataOut && s.wLength == 0) r = Ep0Reply::Ack;
    if (r == Ep0Reply::DataOut && (s.device_to_host() || s.wLength > EP0_OUT_MAX)) r = Ep0Reply::Stall;

    switch (r) {
        case Ep0Reply::Stall:
            g_core.address_pending = false;
            controller::ep0_control(reg::CSRL0_RXRDYC | reg::CSRL0_STALL);
            g_core.ep0 = Ep0State::Idle;
            break;
        case Ep0Reply::Ack:
            controller::ep0_control(reg::CSRL0_RXRDYC | reg::CSRL0_DATAEND);
            g_core.ep0 = Ep0State::Status;
            break;
        case Ep0Reply::DataIn:
            controller::ep0_control(reg::CSRL0_RXRDYC);
            g_core.in_data = data;
            g_core.in_left = length < s.wLength ? length : s.wLength;
            g_core.in_zlp = g_core.in_left < s.wLength && g_core.in_left % reg::EP0_MAX_PACKET == 0;
            ep0_send_next();
            break;
        case Ep0Reply::DataOut:
            controller::ep0_control(reg::CSRL0_RXRDYC);
            g_core.out_got = 0;
            g_core.ep0 = Ep0State::DataOut;
            break;
    }
}

// Out of line: the handler's usual entry (a bulk packet) keeps a small frame.
[[gnu::noinline]] void ep0_interrupt() {
    uint8_t csr = controller::ep0_status();
    if (csr & reg::CSRL0_STALLED) {
        controller::ep0_control(0);  // writing 0 clears STALLED
        g_core.ep0 = Ep0State::Idle;
    }
    if (csr & reg::CSRL0_SETEND) {
        // The host ended the transfer early; its FIFO content is gone.
        controller::ep0_control(reg::CSRL0_SETENDC);
        g_core.ep0 = Ep0State::Idle;
        g_core.address_pending = false;
    }
    switch (g_core.ep0) {
        case Ep0State::Status:
            // Status stage done: now the host talks to the new address.
            if (g_core.address_pending) {
                controller::set_address(g_core.address);
                g_core.address_pending = false;
            }
            g_core.ep0 = Ep0State::Idle;
            break;
        case Ep0State::DataIn:
            if (!(csr & reg::CSRL0_TXRDY)) ep0_send_next();
            break;
        case Ep0State::DataOut:
            if (csr & reg::CSRL0_RXRDY) ep0_receive();
            break;
        case Ep0State::Idle: break;
    }
    if (g_core.ep0 == Ep0State::Idle) {
        csr = controller::ep0_status();
        if (csr & reg::CSRL0_RXRDY) ep0_setup();
    }
}

}  // namespace

void device_start(const DeviceClass* device) {
    // The mode may have been chosen by USBStackModeSet before the start, so it is saved across the
    // reset of g_core.
    const tUSBMode mode = g_core.mode;
    g_core = Core{};
    g_core.mode = mode;
    g_core.device = device;

    uint16_t tx = reg::TXI_EP0;
    uint16_t rx = 0;
    for (unsigned i = 0; i < device->num_endpoints; ++i) {
        const controller::EndpointPlan& ep = device->endpoints[i];
        if (ep.in) {
            tx = static_cast<uint16_t>(tx | reg::ep_bit(ep.number));
        } else {
            rx = static_cast<uint16_t>(rx | reg::ep_bit(ep.number));
        }
    }
    controller::power_up();
    controller::select_mode(mode);
    controller::configure_endpoints(device->endpoints, device->num_endpoints);
    (void)controller::take_pending();
    // g_core is complete before interrupts are enabled, and attach comes last, so the handler is
    // ready when the host sends its first reset.
    g_core.bus_enabled = kBusEvents;
    controller::enable_interrupts(g_core.bus_enabled, tx, rx);
    IntEnable(INT_USB0);
    controller::attach();
}

void device_stop() {
    if (g_core.device == nullptr) return;
    // The handler is shut out first, so it cannot run while the state is taken down. The class is
    // notified while the device pointer is still set, and power goes off last because the steps
    // before it access registers.
    IntDisable(INT_USB0);
    controller::detach();
    controller::disable_interrupts();
    lose_configuration();
    g_core.device = nullptr;
    controller::power_down();
}

bool device_configured() { return g_core.configuration != 0; }

// Call it after device_start, which sets the enables back to the default without SOF. Repeating
// the current setting returns before touching the hardware.
void device_frame_tick(bool on) {
    const uint8_t enabled = on ? static_cast<uint8_t>(g_core.bus_enabled | reg::INT_SOF)
                               : static_cast<uint8_t>(g_core.bus_enabled & ~reg::INT_SOF);
    if (enabled == g_core.bus_enabled) return;
    g_core.bus_enabled = enabled;
    controller::set_bus_interrupt(reg::INT_SOF, on);
}

}  // namespace usblib

void USBStackModeSet(uint32_t ui32Index, tUSBMode eUSBMode, tUSBModeCallback) {
    // The mode is only stored and takes effect at the next device_start. Indexes other than 0 are
    // ignored, and the callback is not used.
    if (ui32Index == 0) usblib::g_core.mode = eUSBMode;
}

extern "C" void USB0DeviceIntHandler(void) {
    using namespace usblib;
    // The status is read before the device check, so the events are acknowledged even when no
    // device is registered.
    const controller::Pending p = controller::take_pending();
    if (g_core.device == nullptr) return;
    const DeviceClass& d = *g_core.device;
    const uint8_t bus = p.bus & g_core.bus_enabled;

    if (bus & reg::INT_DISCON) lose_configuration();
    // A reset is handled before endpoint 0, so a SETUP seen in the same pass meets an idle state
    // machine.
    if (bus & reg::INT_RESET) bus_reset();
    if (bus & reg::INT_RESUME) d.ops->bus_event(d.instance, USB_EVENT_RESUME);
    if (bus & reg::INT_SUSPEND) d.ops->bus_event(d.instance, USB_EVENT_SUSPEND);
    if (p.tx & reg::TXI_EP0) ep0_interrupt();
    const uint16_t tx = p.tx & static_cast<uint16_t>(~reg::TXI_EP0);
    const uint16_t rx = p.rx & static_cast<uint16_t>(~1u);
    // Checked after endpoint 0 has run: if the host has just removed the configuration, the class
    // no longer gets endpoint events from this pass. Bit 0 is masked out above because it belongs
    // to endpoint 0.
    if ((tx | rx) != 0 && g_core.configuration != 0) d.ops->endpoints(d.instance, tx, rx);
    if (bus & reg::INT_SOF) d.ops->frame(d.instance);
}
