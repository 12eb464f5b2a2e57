// The board's USB wiring: the PC sees the device only when the controller is
// clocked, the USB PLL runs and the four USB pins are in analog mode.
#include <gtest/gtest.h>

#include <functional>

#include "driverlib/gpio.h"
#include "driverlib/sysctl.h"
#include "hw/memmap.h"
#include "hw/regs_usb.h"
#include "sim/board.h"
#include "sim/usb.h"
#include "sim/usb_host.h"

namespace {

TEST(UsbWiring, ThePcSeesTheDeviceOnceClockPllAndPinsAreSetUp) {
    sim::Board board;  // VBUS on; the steps come from the test thread
    sim::UsbController& usb = *board.chip.usb;
    // The USB PLL runs from the crystal, which the clock set-up starts.
    SysCtlClockSet(SYSCTL_SYSDIV_2_5 | SYSCTL_USE_PLL | SYSCTL_OSC_MAIN | SYSCTL_XTAL_16MHZ);
    usb.write(hw::usb::POWER, hw::usb::POWER_SOFTCONN, 1);
    const struct {
        const char* step;
        std::function<void()> act;
        const char* blocker;
    } steps[] = {
        {"soft connect only", [] {}, "the USB0 clock is off (RCGCUSB)"},
        {"USB0 clocked", [] { SysCtlPeripheralEnable(SYSCTL_PERIPH_USB0); },
         "the USB PLL is powered down (RCC2.USBPWRDN)"},
        {"USB PLL on", [] { SysCtlUSBPLLEnable(); }, "PD4/PD5 (USB0DM/USB0DP) are not in analog mode"},
        {"PD4/PD5 analog",
         [] {
             SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOD);
             GPIOPinTypeUSBAnalog(GPIO_PORTD_BASE, GPIO_PIN_4 | GPIO_PIN_5);
         },
         "PB1 (USB0VBUS) is not in analog mode"},
        {"PB1 analog",
         [] {
             SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOB);
             GPIOPinTypeUSBAnalog(GPIO_PORTB_BASE, GPIO_PIN_1);
         },
         "the controller is not in device role (GPCS, USB0ID)"},
        {"PB0 analog: ID floats high", [] { GPIOPinTypeUSBAnalog(GPIO_PORTB_BASE, GPIO_PIN_0); }, ""},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.step);
        s.act();
        board.run_for(sim::ms(150));
        EXPECT_EQ(usb.connect_blocker(), s.blocker);
        EXPECT_EQ(board.usb_host->state() == sim::UsbHost::State::Waiting, *s.blocker != '\0');
    }
    // Connected: the PC has debounced and reset the bus.
    EXPECT_EQ(usb.read(hw::usb::IS, 1) & hw::usb::INT_RESET, hw::usb::INT_RESET);
    EXPECT_FALSE(board.stopped()) << board.stop_reason();
}

}  // namespace
