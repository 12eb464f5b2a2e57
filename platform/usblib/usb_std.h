// USB 2.0 chapter 9 and CDC 1.1 constants shared by the device core and the classes.
#pragma once
#include <cstdint>

namespace usblib {

// SETUP packet, decoded from its 8 little-endian bytes.
struct SetupPacket {
    // The fields keep the order of the bytes on the wire, and decode() fills them by position, so
    // reordering them would silently mix up values.
    uint8_t bmRequestType;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;

    // Assembles each word from single bytes, so neither the alignment of b nor the CPU's byte
    // order matters. The caller must supply SETUP_BYTES readable bytes. For 80 06 00 01 00 00 12
    // 00 the result is wValue 0x0100 and wLength 0x0012, or 18.
    static SetupPacket decode(const uint8_t* b) {
        return {b[0], b[1], static_cast<uint16_t>(b[2] | (b[3] << 8)), static_cast<uint16_t>(b[4] | (b[5] << 8)),
                static_cast<uint16_t>(b[6] | (b[7] << 8))};
    }
    bool device_to_host() const { return (bmRequestType & 0x80u) != 0; }
    // The bits stay in place, unshifted, so the result compares directly with the REQ_TYPE
    // constants: 0x21 gives 0x20, REQ_TYPE_CLASS.
    uint8_t type() const { return bmRequestType & 0x60u; }
    // The low five bits compare with the REQ_RECIP constants: 0x21 gives 0x01, an interface.
    uint8_t recipient() const { return bmRequestType & 0x1Fu; }
};
inline constexpr unsigned SETUP_BYTES = 8;

// bmRequestType
inline constexpr uint8_t REQ_TYPE_STANDARD = 0x00, REQ_TYPE_CLASS = 0x20, REQ_TYPE_VENDOR = 0x40;
inline constexpr uint8_t REQ_RECIP_DEVICE = 0x00, REQ_RECIP_INTERFACE = 0x01, REQ_RECIP_ENDPOINT = 0x02;

// Standard requests
inline constexpr uint8_t REQ_GET_STATUS = 0x00;
inline constexpr uint8_t REQ_CLEAR_FEATURE = 0x01;
inline constexpr uint8_t REQ_SET_FEATURE = 0x03;
inline constexpr uint8_t REQ_SET_ADDRESS = 0x05;
inline constexpr uint8_t REQ_GET_DESCRIPTOR = 0x06;
inline constexpr uint8_t REQ_SET_DESCRIPTOR = 0x07;
inline constexpr uint8_t REQ_GET_CONFIGURATION = 0x08;
inline constexpr uint8_t REQ_SET_CONFIGURATION = 0x09;
inline constexpr uint8_t REQ_GET_INTERFACE = 0x0A;
inline constexpr uint8_t REQ_SET_INTERFACE = 0x0B;
inline constexpr uint8_t REQ_SYNCH_FRAME = 0x0C;

// Feature selectors
inline constexpr uint16_t FEATURE_ENDPOINT_HALT = 0;
inline constexpr uint16_t FEATURE_DEVICE_REMOTE_WAKEUP = 1;

// GET_STATUS bits: device, endpoint
inline constexpr uint8_t STATUS_SELF_POWERED = 0x01, STATUS_REMOTE_WAKEUP = 0x02;
// Shares its value with STATUS_SELF_POWERED. The recipient of the GET_STATUS request decides which
// meaning applies.
inline constexpr uint8_t STATUS_HALTED = 0x01;

// Descriptor types
inline constexpr uint8_t DESC_DEVICE = 1;
inline constexpr uint8_t DESC_CONFIGURATION = 2;
inline constexpr uint8_t DESC_STRING = 3;
inline constexpr uint8_t DESC_INTERFACE = 4;
inline constexpr uint8_t DESC_ENDPOINT = 5;
inline constexpr uint8_t DESC_DEVICE_QUALIFIER = 6;
inline constexpr uint8_t DESC_CS_INTERFACE = 0x24;

inline constexpr uint8_t DEVICE_DESC_BYTES = 18;
inline constexpr uint8_t CONFIG_DESC_BYTES = 9;
inline constexpr uint8_t INTERFACE_DESC_BYTES = 9;
inline constexpr uint8_t ENDPOINT_DESC_BYTES = 7;

// Field offsets: every descriptor starts with bLength
inline constexpr unsigned DESC_B_LENGTH = 0;
// Each offset names the low byte, and the high byte follows at offset + 1.
inline constexpr unsigned DEVICE_ID_VENDOR = 8, DEVICE_ID_PRODUCT = 10;  // little-endian words
inline constexpr unsigned DEVICE_I_MANUFACTURER = 14, DEVICE_I_PRODUCT = 15, DEVICE_I_SERIAL = 16;
inline constexpr unsigned CONFIG_W_TOTAL_LENGTH = 2, CONFIG_I_CONFIGURATION = 6, CONFIG_BM_ATTRIBUTES = 7,
                          CONFIG_B_MAX_POWER = 8;
// Counts from the start of the interface descriptor, so the position of that descriptor must be
// added. Directly behind a configuration descriptor the field sits at 9 + 8 = 17.
inline constexpr unsigned INTERFACE_I_INTERFACE = 8;

// Configuration attributes
inline constexpr uint8_t CONF_ATTR_RESERVED = 0x80;  // always set
inline constexpr uint8_t CONF_ATTR_SELF_POWERED = 0x40;
inline constexpr uint8_t CONF_ATTR_REMOTE_WAKEUP = 0x20;

// Endpoint attributes and addresses
inline constexpr uint8_t EP_TYPE_CONTROL = 0, EP_TYPE_ISOCHRONOUS = 1, EP_TYPE_BULK = 2, EP_TYPE_INTERRUPT = 3;
// Combined with the endpoint number by OR: endpoint 1 is 0x81 for IN and plain 0x01 for OUT.
inline constexpr uint8_t EP_DIR_IN = 0x80;

// Communications Device Class
inline constexpr uint8_t CDC_CLASS_COMM = 0x02;
inline constexpr uint8_t CDC_SUBCLASS_ACM = 0x02;
inline constexpr uint8_t CDC_PROTOCOL_V250 = 0x01;
inline constexpr uint8_t CDC_CLASS_DATA = 0x0A;
inline constexpr uint8_t CDC_FD_HEADER = 0x00;
inline constexpr uint8_t CDC_FD_CALL_MANAGEMENT = 0x01;
inline constexpr uint8_t CDC_FD_ACM = 0x02;
inline constexpr uint8_t CDC_FD_UNION = 0x06;
// The capabilities are single bits joined by OR, so both together give 0x06.
inline constexpr uint8_t CDC_ACM_CAP_LINE_CODING = 0x02;  // SET/GET_LINE_CODING, SET_CONTROL_LINE_STATE
inline constexpr uint8_t CDC_ACM_CAP_SEND_BREAK = 0x04;
inline constexpr uint8_t CDC_REQ_SEND_ENCAPSULATED_COMMAND = 0x00;
inline constexpr uint8_t CDC_REQ_GET_ENCAPSULATED_RESPONSE = 0x01;
inline constexpr uint8_t CDC_REQ_SET_LINE_CODING = 0x20;
inline constexpr uint8_t CDC_REQ_GET_LINE_CODING = 0x21;
inline constexpr uint8_t CDC_REQ_SET_CONTROL_LINE_STATE = 0x22;
inline constexpr uint8_t CDC_REQ_SEND_BREAK = 0x23;
// Four rate bytes plus one byte each for stop bits, parity and data bits. The last offset below,
// 6, is therefore the final byte.
inline constexpr uint8_t CDC_LINE_CODING_BYTES = 7;
// Line coding fields: dwDTERate (little-endian), bCharFormat, bParityType, bDataBits
inline constexpr unsigned CDC_LC_RATE = 0, CDC_LC_STOP = 4, CDC_LC_PARITY = 5, CDC_LC_DATA_BITS = 6;
// A reserved wValue and not a duration, so it must be singled out before the value is used as a
// millisecond count.
inline constexpr uint16_t CDC_BREAK_UNTIL_CLEARED = 0xFFFF;

}  // namespace usblib
