/*
 * Copies the state of a running board and can later write it back or name what has changed since.
 * Saved holds the copy: take() reads the members of the machine, the chip and the outside parts,
 * put() writes them back into the same live objects, and differences() takes a second copy and
 * compares the two. The copy keeps plain pointers to CAN nodes and UART peers as well as scheduler
 * event ids, so it fits just the board it came from, and machine and parts have to be restored
 * together. A new member that changes as the board runs needs a place in the struct, in take(), in
 * put() and in differences().
 */
#include "sim/board_snapshot.h"

#include <algorithm>
#include <cerrno>
#include <concepts>
#include <cstdio>
#include <functional>
#include <optional>
#include <cstring>
#include <stdexcept>
#include <typeinfo>

#include "hw/regs_eeprom.h"
#include "sim/can.h"
#include "sim/can_bus.h"
#include "sim/instruction_core.h"
#include "sim/eeprom.h"
#include "sim/firmware_state.h"
#include "sim/gpio.h"
#include "sim/modbus_device.h"
#include "sim/spi_flash.h"
#include "sim/ssi.h"
#include "sim/sysctl.h"
#include "sim/uart.h"
#include "sim/uart_line.h"
#include "sim/usb.h"
#include "sim/usb_host.h"

namespace sim {

namespace {

// The firmware's statics hold the address sanitizer's redzones between the
// variables: word copies without its checks, no library call.
__attribute__((no_sanitize("address"))) void copy_words(volatile uint64_t* to, const volatile uint64_t* from,
                                                        size_t n) {
    // The volatile accesses keep the compiler from turning this loop into a memcpy call, which the
    // sanitizer would intercept and check. n counts 8-byte words, not bytes.
    for (size_t i = 0; i < n; ++i) to[i] = from[i];
}

__attribute__((no_sanitize("address"))) size_t first_difference(const volatile uint64_t* a, const volatile uint64_t* b,
                                                                size_t n) {
    // Returns the index of the first unequal word, or n if there is none, so callers test the
    // result against n.
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return i;
    return n;
}

std::string hex(size_t v) {
    // The longest result is "0x", 16 digits and the terminator, 19 bytes for a 64-bit value.
    char b[24];
    std::snprintf(b, sizeof b, "0x%zX", v);
    return b;
}

}  // namespace

// What a copy of the board holds, part by part; each struct mirrors the
// members of its part that change as the board runs.
struct BoardSnapshot::Saved {
    Machine::Saved machine;
    // Stays empty with the instruction core, whose program has its variables in the simulated SRAM
    // instead.
    std::vector<std::vector<uint64_t>> statics;                // firmware_state::ranges(), in order (host core)
    std::unique_ptr<InstructionCore::Saved> instruction_core;  // registers, SRAM (instruction core)

    SysCtl::State sysctl;
    struct GpioCopy {
        Gpio::State s;
        uint8_t ext_driven, ext_level;
        bool irq;
    };
    std::vector<GpioCopy> gpio;
    // Serves both ends of a serial line: the chip's UART receiver and the receiver of the device
    // outside. event is an id in the scheduler's queue and has meaning only together with the
    // scheduler saved in machine.
    struct ReceiverCopy {
        std::deque<SerialFrame> frames;
        double hunt_from, edge;
        SerialFormat fmt;
        Scheduler::Id event;
    };
    struct UartCopy {
        Uart::State s;
        ReceiverCopy rx;
        bool irq;
    };
    // The vectors of chip parts follow the chip's own order, and put() pairs them with the live
    // parts by index.
    std::vector<UartCopy> uart;
    struct SsiCopy {
        Ssi::State s;
        bool irq;
    };
    std::vector<SsiCopy> ssi;
    UsbController::State usb;
    bool usb_vbus, usb_in_reset, usb_irq;
    struct CanCopy {
        CanController::State s;
        bool irq;
    };
    std::vector<CanCopy> can;
    Eeprom::State eeprom;
    // A full copy of the array, which put() writes back whole, unlike that of the flash.
    std::vector<uint8_t> eeprom_array;
    bool eeprom_retry_sticky;
    uint64_t eeprom_programs, eeprom_resets;

    // Parts off the chip
    SpiFlash::State flash;
    std::vector<uint8_t> flash_array;  // the whole array once; restore() puts back what was written since
    // Lengths of the flash's two logs at the time of the copy. Log entries beyond them tell put()
    // which sectors and pages to copy back.
    size_t flash_erases, flash_programs;
    SpiFlash::Stats flash_stats;

    // take() fills this struct by position, so the order of the members here must match the list
    // there. Two neighbours of the same type that swap places would still compile and end up in
    // each other's member.
    struct UsbHostCopy {
        UsbHost::State state;
        std::string error;
        int enumerations, connects, disconnects;
        std::vector<std::string> problems;
        UsbPort::State port;
        Scheduler::Id service_event;
        uint8_t address, next_address;
        uint16_t ep0_max;
        Cycles ctl_not_before;
        std::deque<UsbHost::Transfer> ctl_queue;
        UsbHost::Transfer ctl;
        bool ctl_active;
        std::string last_detail;
        std::vector<UsbHost::ControlRecord> ctl_log;
        std::vector<UsbHost::DescriptorRead> reads;
        UsbHost::Descriptors desc;
        std::vector<uint8_t> config_head, string_queue;
        std::optional<UsbHost::LineCoding> line_coding;
        Cycles out_retry_at, in_retry_at;
        bool in_data_this_frame, reading, in_toggle, out_toggle, notify_toggle;
        unsigned notify_countdown;
        bool notify_due, in_halted, out_halted, in_halt_set;
        unsigned in_stalls, in_zlps;
        std::deque<std::string> out_queue;
        size_t out_offset;
        std::string rx;
        std::vector<std::vector<uint8_t>> notifications;
        int rr;
    };
    // Empty when the board had no USB host at the time of the copy.
    std::optional<UsbHostCopy> usb_host;

    struct ModbusCopy {
        ModbusDevice::State s;
        ModbusDevice::Stats stats;
        std::vector<uint8_t> last_request, last_response;
        uint32_t baud;
    };
    std::optional<ModbusCopy> modbus[2];
    struct LineCopy {
        // Kept to recognise the wiring: put() compares it with the live peer and does not write it
        // back.
        const UartPeer* peer;
        ReceiverCopy device_rx;
        std::deque<uint8_t> tx_queue;
        Scheduler::Id tx_event;
        uint64_t chars_out, chars_in;
        std::vector<UartRecorder::Char> recorded;  // the board's own device there
        uint32_t recorder_baud;
    };
    std::vector<LineCopy> lines;

    // Also filled by position in take(). The node pointers refer to the live nodes themselves, and
    // what those nodes hold is in can_nodes.
    struct CanBusCopy {
        std::vector<CanNode*> nodes;
        bool busy;
        Cycles idle_at;
        Scheduler::Id event;
        uint64_t frames, errors;
        Cycles cur_start;
        CanFrame cur_frame;
        CanNode* cur_sender;
        std::vector<CanNode*> cur_contenders, cur_listeners;
        bool cur_ok, cur_collided;
        unsigned cur_lec;
    } can_bus;
    // One struct for all kinds of node. The members of a kind that a node does not have keep their
    // defaults, so they compare equal in differences().
    struct CanNodeCopy {
        Cycles suspend_until = 0;
        // CanQueueNode
        std::deque<CanFrame> queue;
        unsigned tec = 0;
        uint64_t sent = 0, dropped = 0;
        // CanEchoNode
        std::deque<std::pair<Cycles, CanFrame>> due;
        Scheduler::Id echo_event = 0;
        // CanControllerNode
        Scheduler::Id internal_event = 0;
        CanFrame internal{};
    };
    // Runs parallel to can_bus.nodes: entry i belongs to node i.
    std::vector<CanNodeCopy> can_nodes;

    std::vector<PinEdge> pd6_edges;
    std::string usb_out;

    // The copying functions are members of Saved, while the live parts keep the state in their own
    // members. put() is const, so one copy can be written back more than once.
    static void take(Board& b, Saved& s);
    static void take_receiver(const SerialReceiver& r, ReceiverCopy& c);
    static void put_receiver(SerialReceiver& r, const ReceiverCopy& c);
    void put(Board& b) const;
};

void BoardSnapshot::Saved::take(Board& b, Saved& s) {
    std::string why;
    // The machine may refuse to be saved and gives the reason in why. An exception here or further
    // down leaves s partly filled, so s must not be used after one.
    if (!b.machine.save(s.machine, &why)) throw std::runtime_error("no snapshot of the board: " + why);
    s.statics.clear();
    if (b.instruction_core) {
        if (!s.instruction_core) s.instruction_core = std::make_unique<InstructionCore::Saved>();
        if (!b.instruction_core->save(*s.instruction_core))
            throw std::runtime_error("no snapshot of the board: the instruction core");
    }
    // The instruction core's board gets an empty list, which skips the loop. The ranges are pairs
    // of word pointers, so end - begin is already the count that copy_words() expects.
    for (const auto& [begin, end] :
         b.instruction_core ? std::vector<firmware_state::Range>{} : firmware_state::ranges()) {
        s.statics.emplace_back(static_cast<size_t>(end - begin));
        copy_words(s.statics.back().data(), begin, s.statics.back().size());
    }
    Chip& c = b.chip;
    s.sysctl = c.sysctl->s_;
    s.gpio.clear();
    for (const auto& g : c.gpio) s.gpio.push_back({g->s_, g->ext_driven_, g->ext_level_, g->irq_.level_});
    s.uart.clear();
    for (const auto& u : c.uart) {
        // The receiver is left empty in the braces and filled in by the next call.
        UartCopy k{u->s_, {}, u->irq_.level_};
        take_receiver(u->rx_, k.rx);
        s.uart.push_back(std::move(k));
    }
    s.ssi.clear();
    for (const auto& x : c.ssi) s.ssi.push_back({x->s_, x->irq_.level_});
    s.usb = c.usb->s_;
    s.usb_vbus = c.usb->vbus_;
    s.usb_in_reset = c.usb->in_reset_;
    s.usb_irq = c.usb->irq_.level_;
    s.can.clear();
    for (const auto& x : c.can) s.can.push_back({x->s_, x->irq_.level_});
    s.eeprom = c.eeprom->s_;
    // Copies from wherever store_ points, so an EEPROM backed by an image file is covered too.
    s.eeprom_array.assign(c.eeprom->store_, c.eeprom->store_ + hw::eeprom::BYTES);
    s.eeprom_retry_sticky = c.eeprom->retry_sticky_;
    s.eeprom_programs = c.eeprom->programs_;
    s.eeprom_resets = c.eeprom->resets_;

    if (b.flash) {
        const SpiFlash& f = *b.flash;
        s.flash = f.s_;
        // Only the lengths of the logs are needed, because put() cuts the logs back and does not
        // rebuild them.
        s.flash_erases = f.erase_log_.size();
        s.flash_programs = f.program_log_.size();
        s.flash_stats = f.stats_;
        // The whole array is copied although put() writes back parts of it: which sectors and
        // pages will change is not known yet.
        s.flash_array.assign(f.mem_, f.mem_ + SpiFlash::kSize);
    }
    // Cleared first, so that a copy from a board without a host does not keep an older one.
    s.usb_host.reset();
    if (b.usb_host) {
        const UsbHost& h = *b.usb_host;
        // The values follow the order of the members in UsbHostCopy. Add a new one at the same
        // place in both lists.
        s.usb_host = UsbHostCopy{h.state_,
                                 h.error_,
                                 h.enumerations_,
                                 h.connects_,
                                 h.disconnects_,
                                 h.problems_,
                                 h.port_.state(),
                                 h.service_event_,
                                 h.address_,
                                 h.next_address_,
                                 h.ep0_max_,
                                 h.ctl_not_before_,
                                 h.ctl_queue_,
                                 h.ctl_,
                                 h.ctl_active_,
                                 h.last_detail_,
                                 h.ctl_log_,
                                 h.reads_,
                                 h.desc_,
                                 h.config_head_,
                                 h.string_queue_,
                                 h.line_coding_,
                                 h.out_retry_at_,
                                 h.in_retry_at_,
                                 h.in_data_this_frame_,
                                 h.reading_,
                                 h.in_toggle_,
                                 h.out_toggle_,
                                 h.notify_toggle_,
                                 h.notify_countdown_,
                                 h.notify_due_,
                                 h.in_halted_,
                                 h.out_halted_,
                                 h.in_halt_set_,
                                 h.in_stalls_,
                                 h.in_zlps_,
                                 h.out_queue_,
                                 h.out_offset_,
                                 h.rx_,
                                 h.notifications_,
                                 h.rr_};
    }
    for (unsigned i = 0; i < 2; ++i) {
        // Reset first, so an empty entry means that no Modbus device sits on this UART.
        s.modbus[i].reset();
        if (const ModbusDevice* m = b.modbus[i].get())
            s.modbus[i] = ModbusCopy{m->s_, m->stats, m->last_request, m->last_response, m->baud_};
    }
    s.lines.clear();
    for (unsigned i = 0; i < 8; ++i) {
        // Relies on wire_uarts() having made all eight lines.
        const UartLine& l = *b.uart_line[i];
        // The empty list and the 0 at the end stand for a line without a recorder of the board's
        // own; the block below replaces them where there is one.
        LineCopy k{l.peer_, {}, l.tx_queue_, l.tx_event_, l.chars_out, l.chars_in, {}, 0};
        take_receiver(l.device_rx_, k.device_rx);
        if (const UartRecorder* r = b.uart_devices_[i].get()) {
            k.recorded = r->chars;
            k.recorder_baud = r->baud_;
        }
        s.lines.push_back(std::move(k));
    }
    const CanBus& bus = *b.can_bus;
    // Given by position, in the order of the members of CanBusCopy.
    s.can_bus = {bus.nodes_,         bus.busy_,      bus.idle_at_,      bus.event_,      bus.frames_,
                 bus.errors_,        bus.cur_.start, bus.cur_.frame,    bus.cur_.sender, bus.cur_.contenders,
                 bus.cur_.listeners, bus.cur_.ok,    bus.cur_.collided, bus.cur_.lec};
    s.can_nodes.clear();
    // Goes through the bus's list and not can_nodes_, because the chip's own controller node is on
    // the bus but is not in can_nodes_.
    for (CanNode* n : bus.nodes_) {
        CanNodeCopy k;
        k.suspend_until = n->suspend_until_;
        // The casts are tried one after another and do not exclude each other: a node that matches
        // more than one fills the members of each.
        if (auto* q = dynamic_cast<CanQueueNode*>(n)) {
            k.queue = q->queue_;
            k.tec = q->tec_;
            k.sent = q->sent_;
            k.dropped = q->dropped_;
        }
        if (auto* e = dynamic_cast<CanEchoNode*>(n)) {
            k.due = e->due_;
            k.echo_event = e->event_;
        }
        if (auto* c0 = dynamic_cast<CanControllerNode*>(n)) {
            k.internal_event = c0->internal_event_;
            k.internal = c0->internal_;
        }
        // A node of another kind could hold state that CanNodeCopy has no place for, so the copy
        // is refused rather than made without it.
        if (!dynamic_cast<CanQueueNode*>(n) && !dynamic_cast<CanControllerNode*>(n))
            throw std::runtime_error(std::string("no snapshot of the board: CAN node of unknown kind ") + n->name());
        s.can_nodes.push_back(std::move(k));
    }
    s.pd6_edges = b.pd6_edges;
    s.usb_out = b.usb_out_;
}

void BoardSnapshot::Saved::put(Board& b) const {
    // Parts wired since (a device on a UART that had none, a CAN node at a
    // new rate) go again; any other change of the wiring cannot be undone.
    bool same_wiring = lines.size() == 8;
    // The loop ends at the first line whose change cannot be undone. A line with its old peer is
    // passed over.
    for (unsigned i = 0; i < 8 && same_wiring; ++i) {
        UartLine& l = *b.uart_line[i];
        if (l.peer_ == lines[i].peer) continue;
        // The one change that can be undone: nothing was connected at the time of the copy, and
        // the peer now is the recorder that uart_device() made on demand. A peer that was replaced
        // or removed fails this test.
        same_wiring = !lines[i].peer && b.uart_devices_[i] && l.peer_ == b.uart_devices_[i].get();
        if (!same_wiring) break;
        // The line lets go of the device before the device is destroyed, since it holds a bare
        // pointer to it.
        l.detach();
        b.uart_devices_[i].reset();
    }
    CanBus& wired = *b.can_bus;
    // The saved nodes must still be the first ones on the bus, in the same order; nodes attached
    // later may follow them. With A and B saved, A, B, C passes, while A, C, B does not.
    same_wiring = same_wiring && wired.nodes_.size() >= can_bus.nodes.size() &&
                  std::equal(can_bus.nodes.begin(), can_bus.nodes.end(), wired.nodes_.begin());
    if (same_wiring) {
        // With 2 nodes saved and 4 on the bus now, nodes 2 and 3 are removed.
        for (size_t i = can_bus.nodes.size(); i < wired.nodes_.size(); ++i) {
            CanNode* n = wired.nodes_[i];
            // The list of senders goes first, because erasing from can_nodes_ destroys the node
            // that n points to. From then on n serves as a bare address.
            std::erase(b.can_senders_, n);
            std::erase_if(b.can_nodes_, [n](const std::unique_ptr<CanNode>& p) { return p.get() == n; });
        }
        // Drops the bus's own pointers to the nodes just destroyed, before anything walks the list
        // again.
        wired.nodes_.resize(can_bus.nodes.size());
    }
    // Decided before any saved state is written back, because the copies below are paired with
    // live parts by index and by pointer.
    if (!same_wiring) {
        std::fprintf(stderr, "%s: a board snapshot restored over other wiring\n", program_invocation_short_name);
        std::abort();
    }
    // Brings back the clock and the event queue. The event ids written into the parts below refer
    // to entries of this queue, so the two must come from the same copy.
    b.machine.restore(machine);
    if (b.instruction_core && instruction_core) b.instruction_core->restore(*instruction_core);
    // Expects ranges() to give the same ranges in the same order as it did in take().
    const auto ranges = b.instruction_core ? std::vector<firmware_state::Range>{} : firmware_state::ranges();
    // The ranges are handed out as pointers to const, hence the cast: this is the one place here
    // that writes to them.
    for (size_t i = 0; i < ranges.size() && i < statics.size(); ++i)
        copy_words(const_cast<uint64_t*>(ranges[i].first), statics[i].data(), statics[i].size());

    Chip& c = b.chip;
    // From here on the members are set directly and not through register writes or the parts'
    // methods. Those could raise interrupts, schedule events or call the wiring closures, and so
    // change state that is being put back.
    c.sysctl->s_ = sysctl;
    for (size_t i = 0; i < gpio.size(); ++i) {
        Gpio& g = *c.gpio[i];
        g.s_ = gpio[i].s;
        g.ext_driven_ = gpio[i].ext_driven;
        g.ext_level_ = gpio[i].ext_level;
        // The level alone is set. Interrupt state on the processor's side came back with the
        // machine, so the line must not signal a fresh change.
        g.irq_.level_ = gpio[i].irq;
    }
    for (size_t i = 0; i < uart.size(); ++i) {
        Uart& u = *c.uart[i];
        u.s_ = uart[i].s;
        // The live receiver object stays in place and just its contents change, so pointers and
        // closures that refer to it keep working.
        put_receiver(u.rx_, uart[i].rx);
        u.irq_.level_ = uart[i].irq;
    }
    for (size_t i = 0; i < ssi.size(); ++i) {
        c.ssi[i]->s_ = ssi[i].s;
        c.ssi[i]->irq_.level_ = ssi[i].irq;
    }
    c.usb->s_ = usb;
    c.usb->vbus_ = usb_vbus;
    c.usb->in_reset_ = usb_in_reset;
    c.usb->irq_.level_ = usb_irq;
    for (size_t i = 0; i < can.size(); ++i) {
        c.can[i]->s_ = can[i].s;
        c.can[i]->irq_.level_ = can[i].irq;
    }
    c.eeprom->s_ = eeprom;
    // Writes into the existing store and leaves store_ as it is, so an attached image file gets
    // the old contents as well.
    std::memcpy(c.eeprom->store_, eeprom_array.data(), eeprom_array.size());
    c.eeprom->retry_sticky_ = eeprom_retry_sticky;
    c.eeprom->programs_ = eeprom_programs;
    c.eeprom->resets_ = eeprom_resets;

    if (b.flash) {
        SpiFlash& f = *b.flash;
        // Only what was erased or programmed since goes back.
        for (size_t i = flash_erases; i < f.erase_log_.size(); ++i) {
            // Wraps the logged address into the array and rounds it down to the start of its
            // sector. If a sector were 0x1000 bytes, 0x12345 would give 0x12345 / 0x1000 * 0x1000
            // = 0x12000.
            const uint32_t at = f.erase_log_[i].sector % SpiFlash::kSize / SpiFlash::kSectorSize *
                                SpiFlash::kSectorSize;
            std::memcpy(f.mem_ + at, flash_array.data() + at, SpiFlash::kSectorSize);
        }
        // A sector that was both erased and programmed is copied in part twice. This does no harm,
        // as both copies come from the same saved array.
        for (size_t i = flash_programs; i < f.program_log_.size(); ++i) {
            // A page program stays in its page, whatever it was sent.
            const uint32_t at = f.program_log_[i].addr % SpiFlash::kSize / SpiFlash::kPageSize * SpiFlash::kPageSize;
            std::memcpy(f.mem_ + at, flash_array.data() + at, SpiFlash::kPageSize);
        }
        f.s_ = flash;
        // Cut back to the saved lengths, so the next restore again finds just the entries made
        // after the copy. This has to follow the two loops, which read the entries being dropped.
        f.erase_log_.resize(flash_erases);
        f.program_log_.resize(flash_programs);
        f.stats_ = flash_stats;
    }
    // Skipped unless both the board and the copy have a host.
    if (b.usb_host && usb_host) {
        UsbHost& h = *b.usb_host;
        const UsbHostCopy& k = *usb_host;
        h.state_ = k.state;
        h.error_ = k.error;
        h.enumerations_ = k.enumerations;
        h.connects_ = k.connects;
        h.disconnects_ = k.disconnects;
        h.problems_ = k.problems;
        // The port is an object of its own and is set through its own method, the counterpart of
        // the state() call in take().
        h.port_.set_state(k.port);
        h.service_event_ = k.service_event;
        h.address_ = k.address;
        h.next_address_ = k.next_address;
        h.ep0_max_ = k.ep0_max;
        h.ctl_not_before_ = k.ctl_not_before;
        h.ctl_queue_ = k.ctl_queue;
        h.ctl_ = k.ctl;
        h.ctl_active_ = k.ctl_active;
        h.last_detail_ = k.last_detail;
        h.ctl_log_ = k.ctl_log;
        h.reads_ = k.reads;
        h.desc_ = k.desc;
        h.config_head_ = k.config_head;
        h.string_queue_ = k.string_queue;
        h.line_coding_ = k.line_coding;
        h.out_retry_at_ = k.out_retry_at;
        h.in_retry_at_ = k.in_retry_at;
        h.in_data_this_frame_ = k.in_data_this_frame;
        h.reading_ = k.reading;
        h.in_toggle_ = k.in_toggle;
        h.out_toggle_ = k.out_toggle;
        h.notify_toggle_ = k.notify_toggle;
        h.notify_countdown_ = k.notify_countdown;
        h.notify_due_ = k.notify_due;
        h.in_halted_ = k.in_halted;
        h.out_halted_ = k.out_halted;
        h.in_halt_set_ = k.in_halt_set;
        h.in_stalls_ = k.in_stalls;
        h.in_zlps_ = k.in_zlps;
        h.out_queue_ = k.out_queue;
        h.out_offset_ = k.out_offset;
        h.rx_ = k.rx;
        h.notifications_ = k.notifications;
        h.rr_ = k.rr;
    }
    for (unsigned i = 0; i < 2; ++i) {
        ModbusDevice* m = b.modbus[i].get();
        // Skipped when either side has no device on this UART.
        if (!m || !modbus[i]) continue;
        m->s_ = modbus[i]->s;
        m->stats = modbus[i]->stats;
        m->last_request = modbus[i]->last_request;
        m->last_response = modbus[i]->last_response;
        m->baud_ = modbus[i]->baud;
    }
    for (unsigned i = 0; i < 8; ++i) {
        UartLine& l = *b.uart_line[i];
        // lines has eight entries here, as the wiring check at the top required.
        const LineCopy& k = lines[i];
        put_receiver(l.device_rx_, k.device_rx);
        l.tx_queue_ = k.tx_queue;
        l.tx_event_ = k.tx_event;
        l.chars_out = k.chars_out;
        l.chars_in = k.chars_in;
        // A recorder that was added after the copy is gone by now, so one found here was there
        // when the copy was made.
        if (UartRecorder* r = b.uart_devices_[i].get()) {
            r->chars = k.recorded;
            r->baud_ = k.recorder_baud;
        }
    }
    CanBus& bus = *b.can_bus;
    bus.busy_ = can_bus.busy;
    bus.idle_at_ = can_bus.idle_at;
    bus.event_ = can_bus.event;
    bus.frames_ = can_bus.frames;
    bus.errors_ = can_bus.errors;
    bus.cur_.start = can_bus.cur_start;
    bus.cur_.frame = can_bus.cur_frame;
    // These pointers can be taken over as they are, because the wiring check showed that the saved
    // nodes are still on the bus.
    bus.cur_.sender = can_bus.cur_sender;
    bus.cur_.contenders = can_bus.cur_contenders;
    bus.cur_.listeners = can_bus.cur_listeners;
    bus.cur_.ok = can_bus.cur_ok;
    bus.cur_.collided = can_bus.cur_collided;
    bus.cur_.lec = can_bus.cur_lec;
    // After the resize above the bus has as many nodes as can_nodes has entries. Entry i was taken
    // from this very node, so the casts match the same kinds as in take().
    for (size_t i = 0; i < bus.nodes_.size(); ++i) {
        CanNode* n = bus.nodes_[i];
        const CanNodeCopy& k = can_nodes[i];
        n->suspend_until_ = k.suspend_until;
        if (auto* q = dynamic_cast<CanQueueNode*>(n)) {
            q->queue_ = k.queue;
            q->tec_ = k.tec;
            q->sent_ = k.sent;
            q->dropped_ = k.dropped;
        }
        if (auto* e = dynamic_cast<CanEchoNode*>(n)) {
            e->due_ = k.due;
            e->event_ = k.echo_event;
        }
        if (auto* c0 = dynamic_cast<CanControllerNode*>(n)) {
            c0->internal_event_ = k.internal_event;
            c0->internal_ = k.internal;
        }
    }
    b.pd6_edges = pd6_edges;
    b.usb_out_ = usb_out;
}

// Used for the receivers at both ends of a line. The braces are filled in the order of the members
// of ReceiverCopy.
void BoardSnapshot::Saved::take_receiver(const SerialReceiver& r, ReceiverCopy& c) {
    c = {r.frames_, r.hunt_from_, r.edge_, r.fmt_, r.event_};
}

void BoardSnapshot::Saved::put_receiver(SerialReceiver& r, const ReceiverCopy& c) {
    r.frames_ = c.frames;
    r.hunt_from_ = c.hunt_from;
    r.edge_ = c.edge;
    r.fmt_ = c.fmt;
    r.event_ = c.event;
}

// Takes the copy at once, so a board that cannot be saved makes the constructor throw. The board
// is held by reference and must outlive the snapshot.
BoardSnapshot::BoardSnapshot(Board& board) : board_(board), saved_(std::make_unique<Saved>()) {
    Saved::take(board_, *saved_);
}

// Defined here because unique_ptr needs the complete type Saved to delete it, and Saved is
// complete in this source alone.
BoardSnapshot::~BoardSnapshot() = default;

// The copy is not used up, so the board can be brought back to the same point again and again.
// Board changes that put() cannot undo end the program.
void BoardSnapshot::restore() { saved_->put(board_); }

namespace {

// Equality for the parts' members, those without an operator== of their own
// field by field (closures by whether they are set).
template <class T>
bool eq(const T& a, const T& b);

// The eq_fields() overloads name their fields one by one, so a field added to one of these structs
// goes unnoticed by differences() until it is listed here.
bool eq_fields(const SerialFrame& a, const SerialFrame& b) {
    return a.start == b.start && a.bit_cycles == b.bit_cycles && a.bits == b.bits && a.count == b.count &&
           a.data == b.data;
}
bool eq_fields(const SerialFormat& a, const SerialFormat& b) {
    return a.bit_cycles == b.bit_cycles && a.data_bits == b.data_bits && a.parity == b.parity &&
           a.stop_bits == b.stop_bits;
}
bool eq_fields(const PinEdge& a, const PinEdge& b) { return a.at == b.at && a.level == b.level; }
bool eq_fields(const UartRecorder::Char& a, const UartRecorder::Char& b) {
    return a.data == b.data && a.errors == b.errors && a.at == b.at;
}
bool eq_fields(const ModbusDevice::Stats& a, const ModbusDevice::Stats& b) {
    return a.frames == b.frames && a.answered == b.answered && a.exceptions == b.exceptions &&
           a.bad_frames == b.bad_frames && a.not_addressed == b.not_addressed;
}
bool eq_fields(const SpiFlash::Stats& a, const SpiFlash::Stats& b) {
    return a.ignored_busy == b.ignored_busy && a.no_write_enable == b.no_write_enable &&
           a.protected_array == b.protected_array && a.bad_length == b.bad_length && a.unknown == b.unknown &&
           a.garbled == b.garbled;
}
// The targets of two std::function objects cannot be compared. Two match when both are empty or
// both hold the same type of closure, so closures from one lambda expression match even if they
// captured different values.
template <class F>
bool eq_fields(const std::function<F>& a, const std::function<F>& b) {
    return static_cast<bool>(a) == static_cast<bool>(b) && (!a || a.target_type() == b.target_type());
}
// Goes back through eq() for each half, which is why eq() is declared ahead of these overloads. A
// pair of Cycles and CanFrame in an echo node's queue is compared this way.
template <class A, class B>
bool eq_fields(const std::pair<A, B>& a, const std::pair<A, B>& b) {
    return eq(a.first, b.first) && eq(a.second, b.second);
}

// Matches the containers held in the copies, such as vector and deque, and std::string as well.
template <class T>
concept Range = requires(const T& t) {
    t.begin();
    t.end();
    t.size();
};

template <class T>
bool eq(const T& a, const T& b) {
    // Containers have to be tested for first. A vector passes std::equality_comparable even when
    // its elements have no operator==, and a == b would then fail to compile; going element by
    // element lets eq() choose again for each one.
    if constexpr (Range<T>) {
        if (a.size() != b.size()) return false;
        // The sizes are equal by now, so the end of a is also the end of b.
        auto j = b.begin();
        for (auto i = a.begin(); i != a.end(); ++i, ++j)
            if (!eq(*i, *j)) return false;
        return true;
    } else if constexpr (std::equality_comparable<T>) {
        return a == b;
    } else {
        return eq_fields(a, b);
    }
}

}  // namespace

// Compares the board as it is now with the copy and returns a name for each group that differs; an
// empty list means that no compared field does. The board is read and not changed. The second copy
// is made by the same take(), so this throws where the constructor would.
std::vector<std::string> BoardSnapshot::differences() const {
    Saved now;
    Saved::take(board_, now);
    const Saved& was = *saved_;
    std::vector<std::string> out;
    // Notes the name and carries on, so one call reports all the groups that differ and not just
    // the first.
    auto check = [&out](bool same, const std::string& what) {
        if (!same) out.push_back(what);
    };
    // The machine: the clock, the queue by time, id and closure type, the SCS, the parked stack.
    const Scheduler& qa = was.machine.sched;
    // The saved scheduler is compared member by member because its queue holds closures, which
    // need eq().
    const Scheduler& qb = now.machine.sched;
    check(qa.now_ == qb.now_ && qa.next_id_ == qb.next_id_, "scheduler clock");
    bool queue_same = qa.queue_.size() == qb.queue_.size();
    // Both queues are walked in step. The equal sizes tested above keep j inside its queue, and
    // the walk stops at the first mismatch.
    for (auto i = qa.queue_.begin(), j = qb.queue_.begin(); queue_same && i != qa.queue_.end(); ++i, ++j)
        queue_same = i->when == j->when && i->id == j->id && i->unseen == j->unseen && eq(i->fn, j->fn);
    check(queue_same, "scheduler queue");
    check(was.machine.scs == now.machine.scs, "SCS state");
    const Machine::Saved& ma = was.machine;
    const Machine::Saved& mb = now.machine;
    check(ma.primask == mb.primask && ma.booted == mb.booted && ma.finished == mb.finished &&
              ma.stopped == mb.stopped && ma.boot_loader == mb.boot_loader && ma.stop_reason == mb.stop_reason &&
              ma.target == mb.target && ma.in_mask_call == mb.in_mask_call,
          "machine core state");
    check(ma.last_reads == mb.last_reads && ma.next_slot == mb.next_slot && ma.quiet_ops == mb.quiet_ops &&
              ma.armed == mb.armed && ma.skips == mb.skips && ma.memory_copy == mb.memory_copy,
          "machine wait detection");
    check(ma.addr_to_mem == mb.addr_to_mem && ma.next_ram_addr == mb.next_ram_addr, "machine bus addresses");
    check(ma.stack_pointer == mb.stack_pointer && ma.stack == mb.stack, "firmware stack");
    // The shadow is the sanitizer's own record of which stack bytes may be touched. It is reported
    // apart from the stack, since it can differ where the stack's bytes are the same.
    check(ma.shadow == mb.shadow, "firmware stack's sanitizer shadow");
    if (was.instruction_core && now.instruction_core) {
        check(was.instruction_core->regs == now.instruction_core->regs, "instruction core registers");
        check(was.instruction_core->sram == now.instruction_core->sram, "SRAM");
        check(was.instruction_core->same_run_state(*now.instruction_core), "instruction core run state");
    }
    // Does nothing with the instruction core, where both lists are empty.
    for (size_t r = 0; r < was.statics.size() && r < now.statics.size(); ++r) {
        const size_t n = std::min(was.statics[r].size(), now.statics[r].size());
        // Compares the part that both ranges have; a difference in length is caught by the check
        // below.
        const size_t i = first_difference(was.statics[r].data(), now.statics[r].data(), n);
        // The index counts words and the message gives bytes: a first difference in word 3 is
        // reported at +0x18. Later differences in the same range are not listed.
        check(i == n && was.statics[r].size() == now.statics[r].size(),
              "firmware statics (range " + std::to_string(r) + ") at +" + hex(i * 8));
    }
    // The chip.
    check(was.sysctl == now.sysctl, "SYSCTL state");
    for (size_t i = 0; i < was.gpio.size(); ++i) {
        // Index 0 gives GPIOA, index 3 gives GPIOD.
        const std::string name = std::string("GPIO") + static_cast<char>('A' + i);
        check(was.gpio[i].s == now.gpio[i].s, name + " state");
        check(was.gpio[i].ext_driven == now.gpio[i].ext_driven && was.gpio[i].ext_level == now.gpio[i].ext_level,
              name + " outside levels");
        check(was.gpio[i].irq == now.gpio[i].irq, name + " interrupt line");
    }
    // frames and fmt go through eq(), which falls back on the field lists above for types without
    // an operator== of their own.
    auto same_rx = [](const Saved::ReceiverCopy& a, const Saved::ReceiverCopy& b) {
        return eq(a.frames, b.frames) && a.hunt_from == b.hunt_from && a.edge == b.edge && eq(a.fmt, b.fmt) &&
               a.event == b.event;
    };
    for (size_t i = 0; i < was.uart.size(); ++i) {
        const std::string name = "UART" + std::to_string(i);
        check(was.uart[i].s == now.uart[i].s, name + " state");
        check(same_rx(was.uart[i].rx, now.uart[i].rx), name + " receiver");
        check(was.uart[i].irq == now.uart[i].irq, name + " interrupt line");
    }
    for (size_t i = 0; i < was.ssi.size(); ++i) {
        check(was.ssi[i].s == now.ssi[i].s, "SSI" + std::to_string(i) + " state");
        check(was.ssi[i].irq == now.ssi[i].irq, "SSI" + std::to_string(i) + " interrupt line");
    }
    check(was.usb == now.usb, "USB0 state");
    check(was.usb_vbus == now.usb_vbus && was.usb_in_reset == now.usb_in_reset && was.usb_irq == now.usb_irq,
          "USB0 wire and interrupt line");
    for (size_t i = 0; i < was.can.size(); ++i) {
        check(was.can[i].s == now.can[i].s, "CAN" + std::to_string(i) + " state");
        check(was.can[i].irq == now.can[i].irq, "CAN" + std::to_string(i) + " interrupt line");
    }
    check(was.eeprom == now.eeprom, "EEPROM state");
    check(was.eeprom_array == now.eeprom_array, "EEPROM array");
    check(was.eeprom_retry_sticky == now.eeprom_retry_sticky && was.eeprom_programs == now.eeprom_programs &&
              was.eeprom_resets == now.eeprom_resets,
          "EEPROM counters");
    // The parts.
    check(was.flash == now.flash, "SPI flash state");
    // Compares the whole array and does not go by the logs. A byte that changed without an entry
    // in the erase or program log, which put() would not bring back, shows up here.
    check(was.flash_array == now.flash_array, "SPI flash array");
    check(was.flash_erases == now.flash_erases && was.flash_programs == now.flash_programs &&
              eq(was.flash_stats, now.flash_stats),
          "SPI flash logs");
    check(was.usb_host.has_value() == now.usb_host.has_value(), "USB host");
    if (was.usb_host && now.usb_host) {
        const Saved::UsbHostCopy& a = *was.usb_host;
        const Saved::UsbHostCopy& b = *now.usb_host;
        // done is a callback and is compared by whether it is set and by its type, not by what it
        // captured.
        auto same_transfer = [](const UsbHost::Transfer& x, const UsbHost::Transfer& y) {
            return x.setup == y.setup && x.out == y.out && eq(x.done, y.done) && x.stage == y.stage && x.in == y.in &&
                   x.offset == y.offset && x.toggle == y.toggle && x.errors == y.errors && x.deadline == y.deadline &&
                   x.internal == y.internal;
        };
        // For the queue, the log and the reads alike, the sizes are compared first; this keeps the
        // index valid in both lists, and the loop ends at the first mismatch.
        bool queue = a.ctl_queue.size() == b.ctl_queue.size();
        for (size_t i = 0; queue && i < a.ctl_queue.size(); ++i) queue = same_transfer(a.ctl_queue[i], b.ctl_queue[i]);
        bool log = a.ctl_log.size() == b.ctl_log.size();
        for (size_t i = 0; log && i < a.ctl_log.size(); ++i)
            log = a.ctl_log[i].setup == b.ctl_log[i].setup && a.ctl_log[i].data == b.ctl_log[i].data &&
                  a.ctl_log[i].outcome == b.ctl_log[i].outcome && a.ctl_log[i].detail == b.ctl_log[i].detail;
        bool reads = a.reads.size() == b.reads.size();
        for (size_t i = 0; reads && i < a.reads.size(); ++i)
            reads = a.reads[i].type == b.reads[i].type && a.reads[i].index == b.reads[i].index &&
                    a.reads[i].language == b.reads[i].language && a.reads[i].length == b.reads[i].length &&
                    a.reads[i].stalled == b.reads[i].stalled && a.reads[i].data == b.reads[i].data;
        // The host's many members are reported in groups, so that the name in the result points to
        // the area to look at.
        check(a.state == b.state && a.error == b.error && a.enumerations == b.enumerations &&
                  a.connects == b.connects && a.disconnects == b.disconnects && a.problems == b.problems,
              "USB host port");
        check(a.port == b.port && a.service_event == b.service_event && a.address == b.address &&
                  a.next_address == b.next_address && a.ep0_max == b.ep0_max && a.ctl_not_before == b.ctl_not_before,
              "USB host frames");
        check(queue && same_transfer(a.ctl, b.ctl) && a.ctl_active == b.ctl_active && a.last_detail == b.last_detail &&
                  log,
              "USB host control transfers");
        check(reads && a.desc.device == b.desc.device && a.desc.configuration == b.desc.configuration &&
                  a.desc.strings == b.desc.strings && a.config_head == b.config_head &&
                  a.string_queue == b.string_queue && a.line_coding == b.line_coding,
              "USB host enumeration");
        check(a.out_retry_at == b.out_retry_at && a.in_retry_at == b.in_retry_at &&
                  a.in_data_this_frame == b.in_data_this_frame && a.reading == b.reading &&
                  a.in_toggle == b.in_toggle && a.out_toggle == b.out_toggle && a.notify_toggle == b.notify_toggle &&
                  a.notify_countdown == b.notify_countdown && a.notify_due == b.notify_due &&
                  a.in_halted == b.in_halted && a.out_halted == b.out_halted && a.in_halt_set == b.in_halt_set &&
                  a.in_stalls == b.in_stalls && a.in_zlps == b.in_zlps && a.rr == b.rr,
              "USB host pipes");
        check(a.out_queue == b.out_queue && a.out_offset == b.out_offset && a.rx == b.rx &&
                  a.notifications == b.notifications,
              "USB host data");
    }
    for (unsigned i = 0; i < 2; ++i) {
        const std::string name = "Modbus device on UART" + std::to_string(i);
        // A device present on one side alone is reported by the bare name; the state is compared
        // when both sides have one.
        check(was.modbus[i].has_value() == now.modbus[i].has_value(), name);
        if (was.modbus[i] && now.modbus[i])
            check(was.modbus[i]->s == now.modbus[i]->s && eq(was.modbus[i]->stats, now.modbus[i]->stats) &&
                      was.modbus[i]->last_request == now.modbus[i]->last_request &&
                      was.modbus[i]->last_response == now.modbus[i]->last_response &&
                      was.modbus[i]->baud == now.modbus[i]->baud,
                  name + " state");
    }
    for (size_t i = 0; i < was.lines.size(); ++i) {
        const Saved::LineCopy& a = was.lines[i];
        const Saved::LineCopy& b = now.lines[i];
        // Peers are compared by address, so a recorder wired since the copy counts as a difference
        // of the line even before it has received anything.
        check(a.peer == b.peer && same_rx(a.device_rx, b.device_rx) && a.tx_queue == b.tx_queue &&
                  a.tx_event == b.tx_event && a.chars_out == b.chars_out && a.chars_in == b.chars_in &&
                  eq(a.recorded, b.recorded) && a.recorder_baud == b.recorder_baud,
              "UART" + std::to_string(i) + " line");
    }
    const Saved::CanBusCopy& ca = was.can_bus;
    const Saved::CanBusCopy& cb = now.can_bus;
    // Nodes, sender, contenders and listeners are compared by address; what the nodes hold is
    // checked in the loop below.
    check(ca.nodes == cb.nodes && ca.busy == cb.busy && ca.idle_at == cb.idle_at && ca.event == cb.event &&
              ca.frames == cb.frames && ca.errors == cb.errors && ca.cur_start == cb.cur_start &&
              ca.cur_frame == cb.cur_frame && ca.cur_sender == cb.cur_sender &&
              ca.cur_contenders == cb.cur_contenders && ca.cur_listeners == cb.cur_listeners &&
              ca.cur_ok == cb.cur_ok && ca.cur_collided == cb.cur_collided && ca.cur_lec == cb.cur_lec,
          "CAN bus");
    // Stops at the shorter list. A node added since has no counterpart to compare with, but it
    // already shows in the node list under "CAN bus".
    for (size_t i = 0; i < was.can_nodes.size() && i < now.can_nodes.size(); ++i) {
        const Saved::CanNodeCopy& a = was.can_nodes[i];
        const Saved::CanNodeCopy& b = now.can_nodes[i];
        check(a.suspend_until == b.suspend_until && a.queue == b.queue && a.tec == b.tec && a.sent == b.sent &&
                  a.dropped == b.dropped && eq(a.due, b.due) && a.echo_event == b.echo_event &&
                  a.internal_event == b.internal_event && a.internal == b.internal,
              std::string("CAN node ") + std::to_string(i));
    }
    // PinEdge is compared through its field list, reached by eq() element by element.
    check(eq(was.pd6_edges, now.pd6_edges), "PD6 edges");
    // Board::outside_activity() appends what it reads from the USB host to this buffer, so polling
    // the board between the two copies can show up here.
    check(was.usb_out == now.usb_out, "bytes received from the board");
    return out;
}

}  // namespace sim
