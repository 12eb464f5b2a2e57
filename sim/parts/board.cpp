#include "sim/board.h"

#include <stdexcept>

#include "hw/regs_eeprom.h"
#include "sim/can.h"
#include "sim/can_bus.h"
#include "sim/chip_core.h"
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
    wire_can();
}

// The firmware thread goes before the parts it drives.
Board::~Board() {
    machine.shutdown();
    if (chip_core) machine.set_core(nullptr);
}

void Board::wire_pins() {
    // PC7: boot-loader strap with an external pull-up, unless held low.
    chip.port('C').drive(7, !options.strap_low);
    chip.port('D').on_change = [this](unsigned pin, bool level, Cycles at) {
        if (pin == 6) pd6_edges.push_back({at, level});
    };
}

void Board::wire_can() {
    can_bus = std::make_unique<CanBus>(machine);
    can0_node_ = std::make_unique<CanControllerNode>(*chip.can[0]);
    // CAN0Rx on PF0 and CAN0Tx on PF3 (alternate function 3) to the transceiver.
    can0_node_->wired = [this] {
        Gpio& f = chip.port('F');
        constexpr uint8_t kPins = (1u << 0) | (1u << 3);
        const uint32_t pctl = f.reg_pctl();
        return (f.reg_afsel() & kPins) == kPins && (f.reg_den() & kPins) == kPins && (pctl & 0xF) == 3 &&
               ((pctl >> 12) & 0xF) == 3;
    };
    can_bus->attach(*can0_node_);
}

CanNode& Board::add_can_node(const std::string& kind, uint32_t bit_rate) {
    if (kind == "echo") return add_can_node(std::make_unique<CanEchoNode>(bit_rate));
    if (kind == "ack") return add_can_node(std::make_unique<CanAckNode>(bit_rate));
    throw std::invalid_argument("unknown CAN node kind: " + kind);
}

CanNode& Board::add_can_node(std::unique_ptr<CanNode> node) {
    can_nodes_.push_back(std::move(node));
    can_bus->attach(*can_nodes_.back());
    return *can_nodes_.back();
}

void Board::wire_eeprom() {
    if (options.eeprom_image.empty()) return;
    eeprom_image = std::make_unique<ImageFile>(options.eeprom_image, hw::eeprom::BYTES, 0xFF);
    chip.eeprom->attach_store(eeprom_image->data());
}

void Board::power_on() {
    if (options.core == CoreKind::Chip) {
        chip_core = std::make_unique<ChipCore>(machine, options.image.empty() ? QLRT_DEFAULT_IMAGE : options.image);
        if (!chip_core->ok()) {
            machine.mark_stopped(chip_core->error());
            return;
        }
        machine.set_core(chip_core.get());
        return;
    }
    if (!firmware_main) {
        machine.mark_stopped("no firmware linked into this program");
        return;
    }
    firmware_state::save_or_restore();
    machine.watch_memory(firmware_state::ranges());
    machine.boot([] { firmware_main(); });
}

}  // namespace sim
