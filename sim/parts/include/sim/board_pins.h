// The board's pin table: every chip pin the board wires to a part, and how the
// firmware must set it up for the part to see it. The board wiring and the
// UART lines ask the GPIO models through it before a signal passes.
#pragma once
#include <cstdint>
#include <string_view>

namespace sim {

class Chip;

struct BoardPin {
    enum Use : uint8_t {
        Alternate,  // digital pad (DEN) with the alternate function (AFSEL) of code `pctl`
        Analog,     // analog mode (AMSEL), digital pad off: the USB PHY's pins
        Plain,      // a plain GPIO that the firmware drives or reads
    };
    const char* name;  // the data sheet's signal name, or what the board puts there
    char port;         // 'A'..'F'
    uint8_t pin;       // 0-7
    Use use;
    uint8_t pctl = 0;  // GPIOPCTL code of an alternate function
    constexpr uint8_t bit() const { return static_cast<uint8_t>(1u << pin); }
};

inline constexpr BoardPin kBoardPins[] = {
    {"U0Rx", 'A', 0, BoardPin::Alternate, 1},
    {"U0Tx", 'A', 1, BoardPin::Alternate, 1},
    {"SSI0Clk", 'A', 2, BoardPin::Alternate, 2},
    {"flash chip select", 'A', 3, BoardPin::Plain},
    {"SSI0Rx", 'A', 4, BoardPin::Alternate, 2},
    {"SSI0Tx", 'A', 5, BoardPin::Alternate, 2},
    {"USB0ID", 'B', 0, BoardPin::Analog},
    {"USB0VBUS", 'B', 1, BoardPin::Analog},
    {"U1Rx", 'C', 4, BoardPin::Alternate, 2},
    {"U1Tx", 'C', 5, BoardPin::Alternate, 2},
    {"boot-loader strap", 'C', 7, BoardPin::Plain},  // external pull-up
    {"USB0DM", 'D', 4, BoardPin::Analog},
    {"USB0DP", 'D', 5, BoardPin::Analog},
    {"status", 'D', 6, BoardPin::Plain},
    {"U7Rx", 'E', 0, BoardPin::Alternate, 1},
    {"U7Tx", 'E', 1, BoardPin::Alternate, 1},
    {"CAN0Rx", 'F', 0, BoardPin::Alternate, 3},
    {"CAN0Tx", 'F', 3, BoardPin::Alternate, 3},
};

// The table's entry by name; a name not in it does not compile.
consteval const BoardPin& board_pin(std::string_view name) {
    for (const BoardPin& p : kBoardPins)
        if (name == p.name) return p;
    throw "no such pin on the board";
}

// The two pins of each UART the board wires (null: none, taken as wired straight).
struct UartPins {
    const BoardPin* rx = nullptr;
    const BoardPin* tx = nullptr;
};
inline constexpr UartPins kUartPins[8] = {
    {&board_pin("U0Rx"), &board_pin("U0Tx")}, {&board_pin("U1Rx"), &board_pin("U1Tx")}, {}, {}, {}, {}, {},
    {&board_pin("U7Rx"), &board_pin("U7Tx")},
};

// Whether the chip's GPIO sets the pin up for its use: an alternate function
// with the pad on and the pin's PCTL code, analog mode with the pad off; a
// plain GPIO always is.
bool pin_routed(Chip& chip, const BoardPin& pin);

}  // namespace sim
