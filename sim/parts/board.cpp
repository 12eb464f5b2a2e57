/*
 * Builds the simulated board around one chip. The constructor wires the outside parts to the
 * chip's pins and ports, largely by handing closures to the chip models; these look up pin routing
 * and clock state when called, so they follow what the firmware has set up by then. power_on()
 * starts either an instruction core on an image or the linked firmware as a host function, and
 * run_for() then advances the machine's time. The closures capture this, so the board must stay at
 * one address while they are set.
 */
#include "sim/board.h"

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "hw/regs_eeprom.h"
#include "hw/regs_sysctl.h"
#include "sim/board_pins.h"
#include "sim/can.h"
#include "sim/can_bus.h"
#include "sim/instruction_core.h"
#include "sim/eeprom.h"
#include "sim/firmware_state.h"
#include "sim/gpio.h"
#include "sim/image_file.h"
#include "sim/modbus_device.h"
#include "sim/spi_flash.h"
#include "sim/ssi.h"
#include "sim/sysctl.h"
#include "sim/uart_line.h"
#include "sim/usb.h"
#include "sim/usb_host.h"

// The firmware's entry point (its main, renamed in the host build). Weak so that
// model tests can link the board without a firmware.
int firmware_main() __attribute__((weak));

namespace sim {

Board::Board(BoardOptions o)
    : options(std::move(o)), own_machine_(std::make_unique<Machine>()), machine(*own_machine_), chip(machine) {
    // wire_pins() has to precede wire_flash(): it assigns on_change outright, while wire_flash()
    // wraps the callback it finds. In the other order, a status pin and a chip select on the same
    // port would cost the flash its select edges.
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
    // The machine was given a bare pointer to the core, so it is cleared before the core goes.
    if (instruction_core) machine.set_core(nullptr);
}

void Board::wire_pins() {
    // The boot-loader strap has an external pull-up, unless held low.
    constexpr BoardPin kStrap = board_pin("boot-loader strap"), kStatus = board_pin("status");
    chip.port(kStrap.port).drive(kStrap.pin, !options.strap_low);
    chip.port(kStatus.port).on_change = [this](unsigned pin, bool level, Cycles at) {
        // The callback belongs to the whole port, so edges of its other pins are dropped here.
        if (pin == kStatus.pin) pd6_edges.push_back({at, level});
    };
}

void Board::wire_can() {
    can_bus = std::make_unique<CanBus>(machine);
    can0_node_ = std::make_unique<CanControllerNode>(*chip.can[0]);
    // CAN0Rx and CAN0Tx to the transceiver.
    can0_node_->wired = [this] {
        // Looked up at the time of the call: the node counts as wired while the firmware has both
        // pins routed.
        return pin_routed(chip, board_pin("CAN0Rx")) && pin_routed(chip, board_pin("CAN0Tx"));
    };
    can_bus->attach(*can0_node_);
}

CanNode& Board::add_can_node(const std::string& kind, uint32_t bit_rate) {
    if (kind == "echo") return add_can_node(std::make_unique<CanEchoNode>(bit_rate));
    if (kind == "ack") return add_can_node(std::make_unique<CanAckNode>(bit_rate));
    throw std::invalid_argument("unknown CAN node kind: " + kind);
}

CanNode& Board::add_can_node(std::unique_ptr<CanNode> node) {
    // can_nodes_ owns the node and the bus gets a reference to it. The node is on the heap, so
    // growth of the vector does not move it.
    can_nodes_.push_back(std::move(node));
    can_bus->attach(*can_nodes_.back());
    return *can_nodes_.back();
}

bool Board::run_for(Cycles c) {
    if (!machine.run_for(c)) return false;
    // Checked after the machine has run, so a file cut short during this slice is reported at its
    // end. Either entry is null when that part has no image.
    const ImageFile* const images[] = {eeprom_image.get(), flash ? flash->image() : nullptr};
    for (const ImageFile* image : images) {
        if (image == nullptr || !image->cut()) continue;
        machine.stop_core("image file " + image->path() +
                          " was cut short under the running board (truncated by another program?)");
        return false;
    }
    return true;
}

void Board::wire_eeprom() {
    if (options.eeprom_image.empty()) return;
    eeprom_image = std::make_unique<ImageFile>(options.eeprom_image, hw::eeprom::BYTES, 0xFF);
    chip.eeprom->attach_store(eeprom_image->data());
}

void Board::wire_uarts() {
    for (unsigned i = 0; i < 8; ++i) uart_line[i] = std::make_unique<UartLine>(chip, i);
    const bool modbus_on[2] = {options.modbus_uart0, options.modbus_uart1};
    for (unsigned i = 0; i < 2; ++i) {
        if (!modbus_on[i]) continue;
        modbus[i] = std::make_unique<ModbusDevice>(machine);
        uart_line[i]->attach(modbus[i].get());
    }
}

// SSI0 clock, receive and transmit to the flash; its chip select on a plain GPIO.
void Board::wire_flash() {
    flash = std::make_unique<SpiFlash>(machine, options.flash_image);
    constexpr BoardPin kSelect = board_pin("flash chip select");
    Gpio& select = chip.port(kSelect.port);
    // on_change tells of later changes, so the level at wiring time is handed over once by hand.
    flash->chip_select(select.level(kSelect.pin));
    // A callback already on this port is kept and called first.
    auto earlier = std::move(select.on_change);
    select.on_change = [this, earlier = std::move(earlier)](unsigned pin, bool level, Cycles at) {
        if (earlier) earlier(pin, level, at);
        if (pin == kSelect.pin) flash->chip_select(level);
    };
    chip.ssi[0]->peer = [this, &select, warned = false](const SpiFrame& f) mutable -> uint16_t {
        // An undriven receive line reads as all ones over the frame's width: 8 bits give (1 << 8)
        // - 1 = 0xFF, 16 bits give 0xFFFF.
        const uint16_t floating = static_cast<uint16_t>((1u << f.bits) - 1);
        const bool routed = pin_routed(chip, board_pin("SSI0Clk")) && pin_routed(chip, board_pin("SSI0Rx")) &&
                            pin_routed(chip, board_pin("SSI0Tx"));
        if (!routed) {
            if (!warned)
                std::fprintf(stderr, "%s: SSI0 frame sent with PA2/PA4/PA5 not routed to SSI0\n",
                             program_invocation_short_name);
            warned = true;
            return floating;
        }
        // The select level is sampled again for the frame, whatever edges were seen before.
        flash->chip_select(select.level(kSelect.pin));
        // The part follows 8-bit frames in SPI mode 0 or 3.
        if (f.format != 0 || f.bits != 8 || f.spo != f.sph) {
            flash->garbled_frame();
            return floating;
        }
        return flash->exchange(static_cast<uint8_t>(f.mosi));
    };
}

void Board::wire_usb() {
    UsbController& usb = *chip.usb;
    // USB0DM, USB0DP, USB0VBUS and USB0ID reach the controller only in analog
    // mode; the PHY needs the USB PLL.
    usb.wiring_fault = [this]() -> const char* {
        // The checks run in order and the first one that fails names the fault; nullptr means the
        // controller is wired. The clock comes first, then the PLL, then the pins.
        if (!chip.sysctl->clocked(hw::sysctl::CLASS_USB, 0)) return "the USB0 clock is off (RCGCUSB)";
        if (chip.sysctl->read(hw::sysctl::RCC2, 4) & hw::sysctl::RCC2_USBPWRDN)
            return "the USB PLL is powered down (RCC2.USBPWRDN)";
        if (!chip.sysctl->usb_pll_locked()) return "the USB PLL has not locked (RIS.USBPLLLRIS)";
        if (!pin_routed(chip, board_pin("USB0DM")) || !pin_routed(chip, board_pin("USB0DP")))
            return "PD4/PD5 (USB0DM/USB0DP) are not in analog mode";
        if (!pin_routed(chip, board_pin("USB0VBUS"))) return "PB1 (USB0VBUS) is not in analog mode";
        return nullptr;
    };
    usb.id_high = [this] { return pin_routed(chip, board_pin("USB0ID")); };
    usb_host = std::make_unique<UsbHost>(machine, usb);
    // Set before attach(), so that an attach at start-up already has the chosen debounce.
    usb_host->set_attach_debounce(options.usb_debounce);
    if (options.usb_attached) usb_host->attach();
}

void Board::system_reset() {
    // The outside parts, such as the flash, the USB host and the CAN nodes, are not reset here.
    chip.reset();
    machine.scs().reset();
    if (instruction_core) instruction_core->reset();
}

void Board::power_on() {
    if (options.core == CoreKind::Instruction) {
        instruction_core = std::make_unique<InstructionCore>(
            machine, options.image.empty() ? QLRT_DEFAULT_IMAGE : options.image);
        if (!instruction_core->ok()) {
            // A start that fails is recorded as a stopped machine with its reason; the caller gets
            // no return value to test.
            machine.mark_stopped(instruction_core->error());
            return;
        }
        machine.set_core(instruction_core.get());
        return;
    }
    // The weak symbol has a null address when no firmware is linked.
    if (!firmware_main) {
        machine.mark_stopped("no firmware linked into this program");
        return;
    }
    // The firmware's statics belong to the process and outlast a board, so they are dealt with
    // before firmware_main() starts to change them.
    firmware_state::save_or_restore();
    machine.watch_memory(firmware_state::working_ranges());
    machine.boot([] { firmware_main(); });
}

}  // namespace sim
