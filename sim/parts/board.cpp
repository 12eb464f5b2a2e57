#include "sim/board.h"

#include "hw/regs_eeprom.h"
#include "sim/eeprom.h"
#include "sim/firmware_state.h"
#include "sim/gpio.h"
#include "sim/image_file.h"
#include "sim/modbus_device.h"
#include "sim/spi_flash.h"
#include "sim/uart_line.h"
#include "sim/usb_host.h"

// The firmware's entry point (its main, renamed in the host build). Weak so that
// model tests can link the board without a firmware.
int firmware_main() __attribute__((weak));

namespace sim {

Board::Board(BoardOptions o)
    : options(std::move(o)), own_machine_(std::make_unique<Machine>()), machine(*own_machine_), chip(machine) {
    wire_pins();
    wire_eeprom();
    wire_flash();
    wire_usb();
    wire_uarts();
}

// The firmware thread goes before the parts it drives.
Board::~Board() { machine.shutdown(); }

void Board::wire_pins() {
    // PC7: boot-loader strap with an external pull-up, unless held low.
    chip.port('C').drive(7, !options.strap_low);
    chip.port('D').on_change = [this](unsigned pin, bool level, Cycles at) {
        if (pin == 6) pd6_edges.push_back({at, level});
    };
}

void Board::wire_eeprom() {
    if (options.eeprom_image.empty()) return;
    eeprom_image = std::make_unique<ImageFile>(options.eeprom_image, hw::eeprom::BYTES, 0xFF);
    chip.eeprom->attach_store(eeprom_image->data());
}

void Board::power_on() {
    if (!firmware_main) {
        machine.mark_stopped("no firmware linked into this program");
        return;
    }
    firmware_state::save_or_restore();
    machine.watch_memory(firmware_state::ranges());
    machine.boot([] { firmware_main(); });
}

}  // namespace sim
