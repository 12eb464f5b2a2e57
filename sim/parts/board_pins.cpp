/*
 * Tells from the current GPIO registers whether a pin is connected the way the board uses it.
 */
#include "sim/board_pins.h"

#include "sim/chip.h"
#include "sim/gpio.h"

namespace sim {

bool pin_routed(Chip& chip, const BoardPin& pin) {
    const Gpio::State& g = chip.port(pin.port).state();
    const uint8_t bit = pin.bit();
    switch (pin.use) {
        case BoardPin::Alternate:
            // pctl holds four bits per pin: pin 4 uses bits 16 to 19.
            return (g.afsel & bit) && (g.den & bit) && ((g.pctl >> (4 * pin.pin)) & 0xFu) == pin.pctl;
        case BoardPin::Analog: return (g.amsel & bit) && !(g.den & bit);
        case BoardPin::Plain: return true;
    }
    return false;
}

}  // namespace sim
