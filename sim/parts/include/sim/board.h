// The QL.R.T. board: the chip, the parts wired to it, and the firmware.
//
// A process may make, run and destroy boards one after another: each has a
// machine of its own, and power_on puts the firmware's statics back to their
// load-time state. One board at a time runs the firmware.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim/chip.h"
#include "sim/machine.h"

namespace sim {

class SpiFlash;
class UsbHost;
class ModbusDevice;
class UartLine;
class UartPeer;
class UartRecorder;
class CanQueueNode;
struct CanFrame;
class CanBus;
class CanNode;
class CanControllerNode;
class ImageFile;

class InstructionCore;

// What runs the firmware: the host build on its own thread, or the chip image
// on the instruction core.
enum class CoreKind { Host, Instruction };

struct BoardOptions {
    std::string flash_image;        // empty: the flash lives in memory only
    std::string eeprom_image;       // empty: the EEPROM lives in memory only (erased at power-on)
    bool strap_low = false;         // PC7 held low at reset: boot-loader entry
    bool modbus_uart0 = true;       // built-in Modbus device on UART0
    bool modbus_uart1 = true;       // built-in Modbus device on UART1
    bool usb_attached = true;       // the virtual USB host attaches at power-on
    Cycles usb_debounce = ms(100);  // the host's wait after the pull-up (the standard's)
    CoreKind core = CoreKind::Host;
    std::string image;  // instruction core: the ELF image (empty: the built one)
};

struct PinEdge {
    Cycles at;
    bool level;
};

class Board {
    friend class BoardSnapshot;  // copies the state in and out
public:
    explicit Board(BoardOptions options = {});
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Starts the firmware from reset; it runs only inside run_for.
    void power_on();
    // The chip's reset pin, on the instruction core: system control, the NVIC and
    // every peripheral return to reset and the core takes its reset vector; the
    // parts off the chip, the flash and the EEPROM's words stay as they are.
    void system_reset();
    // Runs the board; false once it has stopped (also when an image file was
    // cut short under it: the core is stopped naming the file).
    bool run_for(Cycles c);
    bool stopped() const { return machine.stopped(); }
    const std::string& stop_reason() const { return machine.stop_reason(); }

    BoardOptions options;

private:
    std::unique_ptr<Machine> own_machine_;  // made first, gone last

public:
    Machine& machine;
    Chip chip;

    // Off-chip parts
    std::unique_ptr<SpiFlash> flash;          // on SSI0, chip select PA3
    std::unique_ptr<UsbHost> usb_host;        // the PC at the USB connector
    std::unique_ptr<ModbusDevice> modbus[2];  // devices on UART0 and UART1
    std::unique_ptr<UartLine> uart_line[8];   // what is wired to each UART's pins
    std::unique_ptr<ImageFile> eeprom_image;  // backs the chip's EEPROM when given

    // The instruction core, once powered on with CoreKind::Instruction.
    std::unique_ptr<InstructionCore> instruction_core;

    // CAN bus on CAN0 (PF0/PF3). The board's controller is always on it; other
    // nodes are added at their own bit rate and live as long as the board:
    //   board.add_can_node("echo", 500000);        // built-in kinds: "echo", "ack"
    //   board.add_can_node(std::make_unique<MyBridge>(...));   // any CanNode
    // A kind that is not known throws std::invalid_argument naming it.
    std::unique_ptr<CanBus> can_bus;
    CanNode& add_can_node(const std::string& kind, uint32_t bit_rate);
    CanNode& add_can_node(std::unique_ptr<CanNode> node);

    // Level changes of the status output PD6.
    std::vector<PinEdge> pd6_edges;

    // Outside inputs, each straight to where it enters the board -------------
    // Bytes from the PC on the USB serial link (queued in the virtual host and
    // delivered as the link takes them), and what the board sent the PC since
    // the last call.
    void usb_send(std::string_view bytes);
    std::string usb_received();
    // Bytes a device sends the board on UART0, UART1 or UART7: the built-in
    // Modbus device there, else a device that follows the port's format
    // (attached at the first use; uart_recorder gives what it received).
    void uart_send(unsigned uart, std::string_view bytes);
    UartPeer& uart_device(unsigned uart);
    UartRecorder* uart_recorder(unsigned uart);
    // A frame another node sends on the CAN bus at `bit_rate` (one acknowledging
    // node per rate and kind, added at the first use); a one-shot node is on
    // the bus for its frames only and drops one that fails.
    void can_send(const CanFrame& frame, uint32_t bit_rate, bool one_shot = false);
    // Runs until the board is idle: every input delivered, the firmware
    // waiting (in fast mode: the clock skips ahead), and nothing moving on the
    // USB link, the UART lines or the CAN bus for `quiet`. False when `limit`
    // passes first or the core stops.
    bool run_until_idle(Cycles quiet = ms(5), Cycles limit = seconds(2));

private:
    void wire_pins();
    void wire_eeprom();
    void wire_flash();
    void wire_usb();
    void wire_uarts();
    void wire_can();

    bool inputs_pending() const;
    uint64_t outside_activity();
    std::string usb_out_;
    std::unique_ptr<UartRecorder> uart_devices_[8];
    std::vector<CanQueueNode*> can_senders_;

    std::unique_ptr<CanControllerNode> can0_node_;
    std::vector<std::unique_ptr<CanNode>> can_nodes_;
};

}  // namespace sim
