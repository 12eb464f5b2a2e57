// Unit tests without a board: the USB transmit ring read directly.
#pragma once
#include <string>

#include "usb_dev_serial.h"

namespace test {

// The host has the link configured and both rings are empty.
inline void usb_link_up() {
    UsbTxInPointer = 0;
    UsbTxOutPointer = 0;
    UsbRxInPointer = 0;
    UsbRxOutPointer = 0;
    g_bUSBConfigured = 1;
}

// Everything queued for the host since the last call.
inline std::string usb_take() {
    std::string s;
    while (UsbTxOutPointer != UsbTxInPointer) {
        s.push_back(static_cast<char>(UsbTxBuffer[UsbTxOutPointer]));
        UsbTxOutPointer = static_cast<DBYTE>((UsbTxOutPointer + 1) % USB_RING_SIZE);
    }
    return s;
}

}  // namespace test
