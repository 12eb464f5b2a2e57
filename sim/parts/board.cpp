#include "sim/board.h"

#include <cstdio>
#include <stdexcept>

#include "hw/regs_eeprom.h"
#include "hw/regs_gpio.h"
#include "hw/regs_sysctl.h"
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

bool Board::run_for(Cycles c) {
    if (!machine.run_for(c)) return false;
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

// SSI0 clock, receive and transmit on PA2, PA4, PA5; chip select on PA3 as a GPIO.
void Board::wire_flash() {
    flash = std::make_unique<SpiFlash>(machine, options.flash_image);
    Gpio& pa = chip.port('A');
    flash->chip_select(pa.level(3));
    auto earlier = std::move(pa.on_change);
    pa.on_change = [this, earlier = std::move(earlier)](unsigned pin, bool level, Cycles at) {
        if (earlier) earlier(pin, level, at);
        if (pin == 3) flash->chip_select(level);
    };
    chip.ssi[0]->peer = [this, &pa, warned = false](const SpiFrame& f) mutable -> uint16_t {
        const uint16_t floating = static_cast<uint16_t>((1u << f.bits) - 1);
        constexpr uint8_t kSsiPins = 0x34;   // PA2, PA4, PA5
        bool routed = (pa.reg_afsel() & kSsiPins) == kSsiPins && (pa.reg_den() & kSsiPins) == kSsiPins;
        for (unsigned pin : {2u, 4u, 5u}) routed = routed && ((pa.reg_pctl() >> (4 * pin)) & 0xFu) == 2;
        if (!routed) {
            if (!warned) std::fprintf(stderr, "qlrt-sim: SSI0 frame sent with PA2/PA4/PA5 not routed to SSI0\n");
            warned = true;
            return floating;
        }
        flash->chip_select(pa.level(3));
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
    // USB0DM/USB0DP on PD4/PD5, USB0VBUS on PB1 and USB0ID on PB0 reach the
    // controller only in analog mode; the PHY needs the USB PLL.
    auto analog = [this](char port, uint8_t pins) {
        Gpio& g = chip.port(port);
        return (g.read(hw::gpio::AMSEL, 4) & pins) == pins && (g.read(hw::gpio::DEN, 4) & pins) == 0;
    };
    usb.wiring_fault = [this, analog]() -> const char* {
        if (!chip.sysctl->clocked(hw::sysctl::CLASS_USB, 0)) return "the USB0 clock is off (RCGCUSB)";
        if (chip.sysctl->read(hw::sysctl::RCC2, 4) & hw::sysctl::RCC2_USBPWRDN)
            return "the USB PLL is powered down (RCC2.USBPWRDN)";
        if (!chip.sysctl->usb_pll_locked()) return "the USB PLL has not locked (RIS.USBPLLLRIS)";
        if (!analog('D', 0x30)) return "PD4/PD5 (USB0DM/USB0DP) are not in analog mode";
        if (!analog('B', 0x02)) return "PB1 (USB0VBUS) is not in analog mode";
        return nullptr;
    };
    usb.id_high = [analog] { return analog('B', 0x01); };
    usb_host = std::make_unique<UsbHost>(machine, usb);
    if (options.usb_attached) usb_host->attach();
}

void Board::system_reset() {
    chip.reset();
    machine.scs().reset();
    if (chip_core) chip_core->reset();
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
    machine.watch_memory(firmware_state::working_ranges());
    machine.boot([] { firmware_main(); });
}

}  // namespace sim
