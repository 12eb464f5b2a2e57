#include "driverlib/gpio.h"

#include "hw/memmap.h"
#include "hw/port.h"
#include "hw/regs_gpio.h"

using namespace hw::gpio;

namespace {
// GPIO_PIN_TYPE_* bits: the pad registers each selects.
constexpr uint32_t kTypeOpenDrain = 0x01, kTypePullUp = 0x02, kTypePullDown = 0x04, kTypeDigital = 0x08;
static_assert(GPIO_PIN_TYPE_STD_WPU == (kTypeDigital | kTypePullUp) &&
              GPIO_PIN_TYPE_OD == (kTypeDigital | kTypeOpenDrain));

constexpr uint32_t kPortBase[6] = {GPIO_PORTA_BASE, GPIO_PORTB_BASE, GPIO_PORTC_BASE,
                                   GPIO_PORTD_BASE, GPIO_PORTE_BASE, GPIO_PORTF_BASE};

// Read-modify-write of one register: pins outside the mask keep their setting.
void set_bits(uint32_t addr, uint8_t pins, bool on) {
    if (on) HWREG(addr) |= pins;
    else HWREG(addr) &= ~static_cast<uint32_t>(pins);
}

}  // namespace

void GPIOPortUnlock(uint32_t port) {
    HWREG(port + LOCK) = LOCK_KEY;
    HWREG(port + CR) = 0xFF;
    HWREG(port + DEN) = 0xFF;
    HWREG(port + LOCK) = 0;
}

// DIR and AFSEL are both written on each call, so no earlier mode lingers; hardware mode clears
// DIR and sets AFSEL.
void GPIODirModeSet(uint32_t port, uint8_t pins, uint32_t mode) {
    set_bits(port + DIR, pins, mode == GPIO_DIR_MODE_OUT);
    set_bits(port + AFSEL, pins, mode == GPIO_DIR_MODE_HW);
}

void GPIOPadConfigSet(uint32_t port, uint8_t pins, uint32_t strength, uint32_t type) {
    // Writing a 1 into one drive register clears the pin in the other two.
    if (strength & GPIO_STRENGTH_8MA) HWREG(port + DR8R) |= pins;
    else if (strength & GPIO_STRENGTH_4MA) HWREG(port + DR4R) |= pins;
    else HWREG(port + DR2R) |= pins;
    // GPIO_STRENGTH_8MA_SC (0xC) contains the 8 mA bit, so it took the DR8R branch above; only the
    // exact value turns on slew control.
    set_bits(port + SLR, pins, strength == GPIO_STRENGTH_8MA_SC);
    set_bits(port + ODR, pins, type & kTypeOpenDrain);
    set_bits(port + PUR, pins, type & kTypePullUp);
    set_bits(port + PDR, pins, type & kTypePullDown);
    set_bits(port + DEN, pins, type & kTypeDigital);
    // The analog type is 0, so it has no bit to test: the lines above cleared DEN and the pulls,
    // and this comparison enables the analog side.
    set_bits(port + AMSEL, pins, type == GPIO_PIN_TYPE_ANALOG);
}

// The mask goes into the address, as address bits 9:2 select the data bits: pins 0x11 reads offset
// 0x44, and other pins read as 0. A high pin 4 returns 0x10, not 1.
int32_t GPIOPinRead(uint32_t port, uint8_t pins) {
    return static_cast<int32_t>(HWREG(port + (static_cast<uint32_t>(pins) << 2)));
}

void GPIOPinWrite(uint32_t port, uint8_t pins, uint8_t value) {
    HWREG(port + (static_cast<uint32_t>(pins) << 2)) = value;
}

void GPIOPinConfigure(uint32_t config) {
    const uint32_t port = config >> 16;
    const uint32_t shift = (config >> 8) & 0xFF;
    // PCTL holds four bits a pin, so 28 (pin 7) is the last usable shift. 0x00011402 gives port 1
    // (B), shift 20 (pin 5) and function 2.
    if (port >= 6 || shift > 28) return;
    const uint32_t base = kPortBase[port];
    HWREG(base + PCTL) = (HWREG(base + PCTL) & ~(0xFu << shift)) | ((config & 0xFu) << shift);
}

void GPIOPinTypeGPIOInput(uint32_t port, uint8_t pins) {
    GPIODirModeSet(port, pins, GPIO_DIR_MODE_IN);
    GPIOPadConfigSet(port, pins, GPIO_STRENGTH_2MA, GPIO_PIN_TYPE_STD);
}

void GPIOPinTypeGPIOOutput(uint32_t port, uint8_t pins) {
    // The pad is set up before the pin starts to drive.
    GPIOPadConfigSet(port, pins, GPIO_STRENGTH_2MA, GPIO_PIN_TYPE_STD);
    GPIODirModeSet(port, pins, GPIO_DIR_MODE_OUT);
}

namespace {
void peripheral_pins(uint32_t port, uint8_t pins) {
    GPIODirModeSet(port, pins, GPIO_DIR_MODE_HW);
    GPIOPadConfigSet(port, pins, GPIO_STRENGTH_2MA, GPIO_PIN_TYPE_STD);
}
}  // namespace

void GPIOPinTypeUART(uint32_t port, uint8_t pins) { peripheral_pins(port, pins); }
void GPIOPinTypeSSI(uint32_t port, uint8_t pins) { peripheral_pins(port, pins); }
void GPIOPinTypeCAN(uint32_t port, uint8_t pins) { peripheral_pins(port, pins); }

void GPIOPinTypeUSBAnalog(uint32_t port, uint8_t pins) {
    GPIODirModeSet(port, pins, GPIO_DIR_MODE_IN);
    GPIOPadConfigSet(port, pins, GPIO_STRENGTH_2MA, GPIO_PIN_TYPE_ANALOG);
}
