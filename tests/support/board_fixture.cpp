/*
 * Runs a virtual board under GoogleTest and moves bytes between its firmware and the virtual USB
 * host. The free functions choose the core, reach firmware symbols and wait for the link;
 * BoardTest builds on them and holds one board plus the output not yet taken. Its waits step the
 * board 1 ms at a time, and collect() moves received bytes into output_ and turns a stopped core
 * into a single test failure.
 */
#include "board_fixture.h"

#include <cstdlib>
#include <cstring>

#include "sim/instruction_core.h"
#include "sim/usb.h"
#include "sim/usb_host.h"
#include "usb_dev_serial.h"

namespace test {

sim::CoreKind test_core() {
    const char* core = std::getenv("QLRT_CORE");
    return core && std::strcmp(core, "chip") == 0 ? sim::CoreKind::Instruction : sim::CoreKind::Host;
}

sim::BoardOptions on_test_core(sim::BoardOptions o) {
    // Host is also the value a caller gets by not choosing, so the environment can override it;
    // only an explicit Instruction survives.
    if (o.core == sim::CoreKind::Host) o.core = test_core();
    if (const char* image = std::getenv("QLRT_IMAGE"); image && o.image.empty()) o.image = image;
    return o;
}

sim::BoardOptions without_modbus_devices() {
    sim::BoardOptions o;
    o.modbus_uart0 = false;
    o.modbus_uart1 = false;
    return o;
}

sim::BoardOptions without_usb_cable() {
    sim::BoardOptions o;
    o.usb_attached = false;
    return o;
}

sim::BoardOptions on_instruction_core(sim::BoardOptions o) {
    o.core = sim::CoreKind::Instruction;
    return o;
}

std::optional<uint32_t> chip_call(sim::Board& board, const char* function, const std::vector<uint32_t>& args) {
    const auto addr = board.instruction_core->symbol(function);
    if (!addr) {
        ADD_FAILURE() << "the chip image has no function " << function;
        return std::nullopt;
    }
    const auto r = board.instruction_core->call(*addr, args);
    if (!r) ADD_FAILURE() << function << " did not return on the instruction core";
    return r;
}

uint32_t chip_string(sim::Board& board, const void* text) {
    const char* t = static_cast<const char*>(text);
    // The extra byte carries the terminating NUL, without which the firmware would read past the
    // copy.
    return board.instruction_core->push_scratch(t, std::strlen(t) + 1);
}

bool chip_variable(sim::Board& board, const char* symbol, void* bytes, size_t size, bool write) {
    const auto addr = board.instruction_core->symbol(symbol);
    // A missing symbol short-circuits before memory is touched, so both kinds of failure end in
    // the one message below.
    const bool ok = addr && (write ? board.instruction_core->write_memory(*addr, bytes, size)
                                   : board.instruction_core->read_memory(*addr, bytes, size));
    if (!ok) ADD_FAILURE() << "the chip image has no variable " << symbol << " of " << size << " bytes";
    return ok;
}

bool wait_enumerated(sim::Board& board, sim::Cycles budget) {
    sim::UsbHost& h = *board.usb_host;
    if (!h.attached()) h.attach();
    const sim::Cycles end = board.machine.now() + budget;
    // Enumeration alone is not enough: the host's control requests must be done and the firmware
    // must have seen its configuration. The test comes before each step, so a link already up
    // costs no virtual time.
    auto up = [&] { return h.enumerated() && !h.control_busy() && FW(g_bUSBConfigured); };
    while (!up() && h.error().empty() && !board.stopped() && board.machine.now() < end) board.run_for(sim::ms(1));
    return up();
}

// The order matters, as each answer assumes the earlier causes are ruled out: "enumerated" alone
// blames the firmware only once busy control requests are excluded.
std::string why_not_enumerated(sim::Board& board) {
    const sim::UsbHost& h = *board.usb_host;
    if (board.stopped()) return "the virtual core stopped: " + board.stop_reason();
    if (!h.error().empty()) return "enumeration failed: " + h.error();
    if (h.enumerated() && h.control_busy()) return "the host's serial-port requests did not finish";
    if (h.enumerated()) return "the firmware did not see the configuration";
    const std::string blocker = board.chip.usb->connect_blocker();
    if (!blocker.empty()) return "the device does not connect: " + blocker;
    return "enumeration did not finish in time";
}

}  // namespace test

BoardTest::BoardTest(sim::BoardOptions options) : board(test::on_test_core(std::move(options))) {}

BoardTest::~BoardTest() = default;

void BoardTest::SetUp() {
    board.power_on();
    if (board.options.usb_attached) {
        ASSERT_TRUE(wait_enumerated());
    }
    // Start-up output must be pulled in before the clear, or it would turn up in the test's first
    // read.
    collect();
    output_.clear();
}

void BoardTest::TearDown() {
    // Collecting first lets a core that stopped after the last read still fail the test.
    collect();
    const std::vector<std::string>& problems = host().problems();
    for (const std::string& p : problems) ADD_FAILURE() << "USB host: " << p;
}

bool BoardTest::wait_enumerated() {
    const bool up = test::wait_enumerated(board);
    collect();
    if (!up) ADD_FAILURE() << "the USB host did not enumerate the board: " << test::why_not_enumerated(board);
    return up;
}

// The board keeps running while the cable is out, so the firmware can notice the loss before the
// new attach. A failed enumeration is recorded by wait_enumerated(), hence the unused result.
void BoardTest::reattach() {
    host().detach();
    run_ms(20);
    host().attach();
    wait_enumerated();
}

void BoardTest::queue_for_host(std::string_view bytes) {
    // The index advances in a local copy and is stored after the last byte, wrapping from
    // USB_RING_SIZE - 1 to 0. Free room is not checked, so the caller must keep `bytes` within it.
    DBYTE in = FW(UsbTxInPointer);
    for (char c : bytes) {
        FW_SET_AT(UsbTxBuffer, in, static_cast<BYTE>(c));
        in = static_cast<DBYTE>((in + 1) % USB_RING_SIZE);
    }
    FW_SET(UsbTxInPointer, in);
}

bool BoardTest::aim_irq_at(unsigned irq, const std::string& function, uint64_t seed, uint64_t max_wait) {
    if (!board.instruction_core) {
        ADD_FAILURE() << "aiming interrupts needs the instruction core";
        return false;
    }
    const elf32::Image& image = board.instruction_core->image();
    const elf32::Symbol* f = image.find_symbol(function);
    // A symbol without a size gives no address range to aim at, so it counts as missing and the
    // search goes on to names starting with `function` and a dot. If several have a size, the last
    // one wins.
    if (!f || f->size == 0) {
        f = nullptr;
        for (const elf32::Symbol& s : image.symbols())
            if (s.size > 0 && s.name.rfind(function + ".", 0) == 0) f = &s;
    }
    if (!f) {
        ADD_FAILURE() << "the chip image has no code for " << function;
        return false;
    }
    sim::InstructionCore::Jitter j;
    // Thumb instructions take at least two bytes, so half the size bounds their number: 40 bytes
    // hold at most 20.
    j.spread = f->size / 2;
    j.seed = seed;
    j.irq = static_cast<int>(irq);
    // Bit 0 of a Thumb function's symbol marks the instruction set and is not part of the address:
    // 0x1235 means code at 0x1234.
    j.from = f->value & ~1u;
    j.to = j.from + f->size;
    j.max_wait = max_wait;
    board.instruction_core->set_jitter(j);
    return true;
}

void BoardTest::send(std::string_view text) { host().write(test::framed(text)); }

void BoardTest::send_raw(std::string_view bytes) { host().write(bytes); }

void BoardTest::collect() {
    // Reading before the stop check keeps bytes that arrived ahead of the stop.
    output_ += host().read();
    if (board.stopped() && !stop_reported_) {
        stop_reported_ = true;
        ADD_FAILURE() << "the virtual core stopped: " << board.stop_reason();
    }
}

void BoardTest::run_ms(uint64_t n) {
    for (uint64_t i = 0; i < n && !board.stopped(); ++i) {
        collect();
        board.run_for(sim::ms(1));
    }
    collect();
}

// With limit_ms = 3, `done` is tried at 0, 1 and 2 ms and once more after the third step, so a
// condition met in the last millisecond still counts.
bool BoardTest::run_until(const std::function<bool()>& done, uint64_t limit_ms) {
    for (uint64_t i = 0; i < limit_ms && !board.stopped(); ++i) {
        if (done()) return true;
        run_ms(1);
    }
    return done();
}

bool BoardTest::wait_output(size_t n, uint64_t limit_ms) {
    return run_until([&] { return output_.size() >= n; }, limit_ms);
}

std::string BoardTest::exchange(std::string_view text, uint64_t ms) {
    send(text);
    run_ms(ms);
    return take_output();
}

std::string BoardTest::take_output() {
    collect();
    std::string s;
    s.swap(output_);
    return s;
}

std::vector<std::string> BoardTest::lines() const {
    std::vector<std::string> out;
    std::string cur;
    // For "\nA\r\nB" the first feed flushes nothing, the second strips the carriage return and
    // stores "A", and the call after the loop stores the unterminated "B".
    auto flush = [&] {
        if (!cur.empty() && cur.back() == '\r') cur.pop_back();
        if (!cur.empty()) out.push_back(cur);
        cur.clear();
    };
    for (char c : output_) {
        if (c == '\n') flush();
        else cur.push_back(c);
    }
    flush();
    return out;
}
