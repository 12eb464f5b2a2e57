#include "board_fixture.h"

#include "sim/usb_host.h"
#include "usb_link.h"
#include "usb_dev_serial.h"

#include <cstdlib>
#include <cstring>

#include "sim/chip_core.h"

namespace test {

sim::CoreKind test_core() {
    const char* core = std::getenv("QLRT_CORE");
    return core && std::strcmp(core, "chip") == 0 ? sim::CoreKind::Chip : sim::CoreKind::Host;
}

sim::BoardOptions on_test_core(sim::BoardOptions o) {
    if (o.core == sim::CoreKind::Host) o.core = test_core();
    if (const char* image = std::getenv("QLRT_IMAGE"); image && o.image.empty()) o.image = image;
    return o;
}

std::optional<uint32_t> chip_call(sim::Board& board, const char* function, const std::vector<uint32_t>& args) {
    const auto addr = board.chip_core->symbol(function);
    if (!addr) {
        ADD_FAILURE() << "the chip image has no function " << function;
        return std::nullopt;
    }
    const auto r = board.chip_core->call(*addr, args);
    if (!r) ADD_FAILURE() << function << " did not return on the instruction core";
    return r;
}

uint32_t chip_string(sim::Board& board, const void* text) {
    const char* t = static_cast<const char*>(text);
    return board.chip_core->push_scratch(t, std::strlen(t) + 1);
}

bool chip_variable(sim::Board& board, const char* symbol, void* bytes, size_t size, bool write) {
    const auto addr = board.chip_core->symbol(symbol);
    const bool ok = addr && (write ? board.chip_core->write_memory(*addr, bytes, size)
                                   : board.chip_core->read_memory(*addr, bytes, size));
    if (!ok) ADD_FAILURE() << "the chip image has no variable " << symbol << " of " << size << " bytes";
    return ok;
}

// The host end of the USB link. Only used while the firmware is paused.
class HostLink {
public:
    virtual ~HostLink() = default;
    // Brings the link up once the firmware has started its USB device.
    virtual void attach(sim::Board& board) = 0;
    // Queues bytes for the firmware; they are delivered as the link has room.
    virtual void write(std::string_view bytes) = 0;
    // Moves what can move both ways; returns the bytes that reached the host.
    virtual std::string transfer() = 0;
};

namespace {

// The virtual USB host at the board's connector: it enumerates the device,
// sets up the serial function and moves bulk data in 1 ms frames.
class UsbHostLink : public HostLink {
public:
    void attach(sim::Board& board) override {
        if (!board.usb_host || !board.usb_host->attached()) return;  // the cable is left out
        link_ = std::make_unique<UsbLink>(board);
        if (!link_->wait_enumerated()) {
            ADD_FAILURE() << "the USB host did not enumerate the board: " << link_->why_not();
            return;
        }
        // The firmware sees the connect event once the configuration is set.
        for (int i = 0; i < 100 && (!FW(g_bUSBConfigured) ||
                                      link_->host().control_busy()) && !board.stopped(); ++i)
            board.run_for(sim::ms(1));
    }
    void write(std::string_view bytes) override {
        if (link_) link_->write(bytes);
    }
    std::string transfer() override { return link_ ? link_->transfer() : std::string(); }

private:
    std::unique_ptr<UsbLink> link_;
};

}  // namespace
}  // namespace test

BoardTest::BoardTest(sim::BoardOptions options) : board(test::on_test_core(std::move(options))), link_(new test::UsbHostLink) {}

BoardTest::~BoardTest() = default;

void BoardTest::SetUp() {
    board.power_on();
    link_->attach(board);
    collect();
    output_.clear();
}

void BoardTest::send(std::string_view text) { link_->write(test::framed(text)); }

void BoardTest::send_raw(std::string_view bytes) { link_->write(bytes); }

void BoardTest::collect() {
    output_ += link_->transfer();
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

std::string BoardTest::exchange(std::string_view text, uint64_t ms) {
    send(text);
    run_ms(ms);
    return take_output();
}

std::string BoardTest::take_output() {
    std::string s;
    s.swap(output_);
    return s;
}

std::vector<std::string> BoardTest::lines() const {
    std::vector<std::string> out;
    std::string cur;
    auto flush = [&] {
        if (!cur.empty() && cur.back() == '\r') cur.pop_back();
        if (!cur.empty()) out.push_back(cur);
        cur.clear();
    };
    for (char c : output_) {
        if (c == '\n')
            flush();
        else
            cur.push_back(c);
    }
    flush();
    return out;
}
