// The TM4C123GH6PM as the virtual board sees it: the core plus the on-chip
// peripheral models, mapped on the bus behind their clock gates.
#pragma once
#include <array>
#include <memory>

#include "sim/machine.h"

namespace sim {

class SysCtl;
class Gpio;
class Uart;
class Ssi;
class UsbController;
class CanController;
class Eeprom;

// A chip is its machine's for the machine's life: its models' regions and
// their events stay on that machine's bus and clock. Give each chip (each
// test) a machine of its own.
class Chip {
public:
    explicit Chip(Machine& m);
    ~Chip();

    Machine& machine;
    std::unique_ptr<SysCtl> sysctl;
    std::array<std::unique_ptr<Gpio>, 6> gpio;  // ports A..F
    std::array<std::unique_ptr<Uart>, 8> uart;  // UART0..7
    std::array<std::unique_ptr<Ssi>, 4> ssi;    // SSI0..3
    std::unique_ptr<UsbController> usb;
    std::array<std::unique_ptr<CanController>, 2> can;  // CAN0, CAN1
    std::unique_ptr<Eeprom> eeprom;

    // A system reset (the RST pin or a debugger's reset): system control and
    // every peripheral return to their reset state; the EEPROM keeps its words.
    void reset();

    Gpio& port(char letter) { return *gpio[static_cast<unsigned>(letter - 'A')]; }
};

}  // namespace sim
