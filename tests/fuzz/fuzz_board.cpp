#include "fuzz_board.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "board_limits.h"
#include "sim/board_snapshot.h"
#include "sim/spi_flash.h"
#include "sim/usb.h"
#include "sim/usb_host.h"
#include "usb_dev_serial.h"

// libFuzzer's coverage counters (one byte an edge), where the build has them.
extern "C" {
extern uint8_t __start___sancov_cntrs[] __attribute__((weak, visibility("hidden")));
extern uint8_t __stop___sancov_cntrs[] __attribute__((weak, visibility("hidden")));
// Counters a target keeps itself (the chip image's blocks).
extern uint8_t __start___libfuzzer_extra_counters[] __attribute__((weak, visibility("hidden")));
extern uint8_t __stop___libfuzzer_extra_counters[] __attribute__((weak, visibility("hidden")));
}

namespace fuzz {

namespace {

// Texts the firmware sends with no line framing of their own.
constexpr std::string_view kUnframed[] = {"Please initial UART1 before used", "Please initial UART7 before used"};

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

std::string shown(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

constexpr std::string_view kIdentityText = "I am Torvik QL.R.T.";
// Nothing moving on the links for this long is a board at rest: a USB frame
// and the gaps of the slowest device answer fit in it.
constexpr sim::Cycles kQuiet = sim::ms(1);

}  // namespace

void fail(std::string_view what, std::string_view detail) {
    std::fprintf(stderr, "fuzz invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
    if (!detail.empty()) {
        if (detail.size() > 2000) {
            std::fprintf(stderr, "  %s\n  ...\n", shown(detail.substr(0, 600)).c_str());
            detail = detail.substr(detail.size() - 1400);
        }
        std::fprintf(stderr, "  %s\n", shown(detail).c_str());
    }
    std::abort();
}

void check_lines(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        bool unframed = false;
        for (std::string_view u : kUnframed)
            if (s.substr(i, u.size()) == u) {
                i += u.size();
                unframed = true;
                break;
            }
        if (unframed) continue;
        if (s[i] != '\n') fail("a line does not open with a line feed", s.substr(i, 200));
        const size_t end = s.find('\r', i + 1);
        if (end == std::string_view::npos) {
            // The rest of the stream is still on its way; it must not break off a line.
            const std::string_view rest = s.substr(i + 1);
            if (rest.find('\n') != std::string_view::npos) fail("a line feed inside a line", rest);
            return;
        }
        const std::string_view text = s.substr(i + 1, end - i - 1);
        // The protocol's text range is 0x20-0x7F (the receive paths take DEL as text).
        for (unsigned char c : text)
            if (c < 0x20 || c > 0x7F) fail("a line holds a control or 8-bit character", text);
        if (text.size() >= 5 && text[text.size() - 5] == '.' && is_hex_digit(text[text.size() - 4]) &&
            is_hex_digit(text[text.size() - 3]) && is_hex_digit(text[text.size() - 2]) &&
            is_hex_digit(text[text.size() - 1])) {
            const std::string_view body = text.substr(0, text.size() - 4);
            if (crc_digits(body) != text.substr(text.size() - 4)) fail("a line with a wrong CRC", text);
        }
        i = end + 1;
    }
}

namespace {

// A record's packet (kPacket bytes after the header) is a stretch of `sent`
// from some answer start on: the whole stretch to the record's end, or a part
// of at least `need` bytes that the full stop and zeros follow.
bool record_matches(std::string_view rec, std::string_view sent, size_t need) {
    constexpr size_t kHeader = 3, kPacket = 84;
    const std::string_view packet = rec.substr(kHeader, kPacket);
    for (size_t pos = sent.find('\xAA'); pos != std::string_view::npos; pos = sent.find('\xAA', pos + 1)) {
        size_t k = 0;
        while (k < kPacket && pos + k < sent.size() && sent[pos + k] == packet[k]) ++k;
        if (k == kPacket) return true;
        for (size_t j = std::max<size_t>(need, 1); j <= k; ++j) {
            if (packet[j] != '.') continue;
            bool zeros = true;
            for (size_t i = j + 1; i < kPacket && zeros; ++i) zeros = packet[i] == 0;
            if (zeros) return true;
        }
    }
    return false;
}

}  // namespace

void check_log(const uint8_t* flash, size_t size, const std::string* sent) {
    constexpr size_t kSlot = LOG_SLOT_SIZE, kRecord = LOG_RECORD_SIZE;
    bool ended = false;
    for (size_t k = 0; k * kSlot + kSlot <= size; ++k) {
        const uint8_t* r = flash + k * kSlot;
        bool erased = true;
        for (size_t i = 0; i < kSlot && erased; ++i) erased = r[i] == 0xFF;
        if (erased) {
            ended = true;
            continue;
        }
        char where[64];
        std::snprintf(where, sizeof where, "slot %zu", k);
        const std::string_view rec(reinterpret_cast<const char*>(r), kRecord);
        if (ended) fail("a record after an unwritten slot", where);
        if (static_cast<size_t>(r[0] << 8 | r[1]) != k) fail("a record with the serial number of another slot", where);
        if (r[2] != 1 && r[2] != 2) fail("a record with an unknown port tag", rec);
        if (r[3] != 0xAA || r[4] != 0x03 || r[5] == 0) fail("a record that is no device answer", rec);
        const size_t need = static_cast<size_t>(r[5]) + 5;
        if (sent) {
            if (!record_matches(rec, sent[r[2] - 1], need))
                fail("a record that holds part of an answer or bytes its device did not send", rec);
        } else {
            // The packet (at least byte count + 5 bytes), the full stop, zeros.
            size_t n = 0;
            for (size_t m = kRecord - 3; m-- > 0;) {
                bool tail_zero = true;
                for (size_t i = 4 + m; i < kRecord && tail_zero; ++i) tail_zero = r[i] == 0;
                if (r[3 + m] == '.' && tail_zero) {
                    n = m;
                    break;
                }
            }
            // No full stop with zeros behind it: the packet filled the record (84
            // bytes or more; later bytes of the same pass are appended too).
            if (n != 0 && n < need) fail("a record that holds part of an answer", rec);
        }
        for (size_t i = kRecord; i < kSlot; ++i)
            if (r[i] != 0xFF) fail("a slot written past its record", where);
    }
}

FreshBoard::FreshBoard(sim::BoardOptions options) : board_(std::make_unique<sim::Board>(std::move(options))) {
    board_->power_on();
    boot();
}

FreshBoard::FreshBoard(sim::BoardOptions options, uint32_t from, uint32_t to)
    : board_(std::make_unique<sim::Board>(std::move(options))) {
    sim::Board& b = *board_;
    b.power_on();
    bool there = false;
    b.machine.on_access = [&](const sim::Machine::BusAccess& a) {
        if (a.addr < from || a.addr >= to || there) return;
        there = true;
        b.machine.end_run();
    };
    for (int i = 0; i < 1000 && !there && !b.stopped(); ++i) b.run_for(sim::ms(1));
    b.machine.on_access = nullptr;
    if (!there) fail("the firmware never reached the register range of the snapshot", b.stop_reason());
}

void FreshBoard::boot() {
    sim::Board& b = *board_;
    if (!b.usb_host) fail("the board has no USB host");
    // Steps of a few milliseconds: the host model works by itself, the loop only looks.
    for (int i = 0; i < 500 && !b.usb_host->enumerated() && !b.stopped(); ++i) b.run_for(sim::ms(4));
    if (!b.usb_host->enumerated()) fail("the USB host did not enumerate the board", b.stop_reason());
    // The host build's statics say when its firmware is configured; the chip image's are its own.
    const bool host_core = b.options.core == sim::CoreKind::Host;
    for (int i = 0; i < 100 && ((host_core && !g_bUSBConfigured) || b.usb_host->control_busy()) && !b.stopped(); ++i)
        b.run_for(sim::ms(1));
    collect();
    out_.clear();
    all_.clear();
}

void FreshBoard::restart() {
    out_.clear();
    all_.clear();
    device_sent_[0] = kept_sent_[0];
    device_sent_[1] = kept_sent_[1];
    devices_are_the_input_ = kept_devices_;
    must_settle = true;
}

void FreshBoard::keep() {
    kept_sent_[0] = device_sent_[0];
    kept_sent_[1] = device_sent_[1];
    kept_devices_ = devices_are_the_input_;
}

FreshBoard::~FreshBoard() = default;

void FreshBoard::collect() {
    const std::string got = board_->usb_received();
    out_ += got;
    all_ += got;
}

void FreshBoard::device_sends(unsigned uart, std::string_view bytes) {
    if (uart > 1) fail("no device of the log on that port");
    devices_are_the_input_ = true;
    device_sent_[uart] += bytes;
    board_->uart_send(uart, bytes);
}

void FreshBoard::send(std::string_view text) { board_->usb_send(framed(text)); }
void FreshBoard::send_raw(std::string_view bytes) { board_->usb_send(bytes); }

void FreshBoard::settle(sim::Cycles limit) {
    // A link kept busy on purpose is given a little time, not the whole limit.
    const bool idle = board_->run_until_idle(kQuiet, must_settle ? limit : std::min(limit, sim::ms(10)));
    collect();
    if (board_->stopped()) fail("the virtual core stopped", board_->stop_reason());
    if (!idle && must_settle) fail("the board did not settle", all_.substr(all_.size() > 600 ? all_.size() - 600 : 0));
}

std::string FreshBoard::take_output() {
    collect();
    std::string s;
    s.swap(out_);
    return s;
}

void FreshBoard::check_after(bool log_is_the_firmwares) {
    settle(sim::seconds(2));
    // A partial frame the input left open is closed by the line feed of Who?.
    (void)take_output();
    send("Who?.");
    settle();
    std::string answer = take_output();
    // Behind a flood of diagnostic lines the answer may take a while; lost is lost.
    for (int i = 0; i < 50 && answer.find(framed(kIdentityText)) == std::string::npos; ++i) {
        board_->run_for(sim::ms(20));
        answer += take_output();
    }
    if (answer.find(framed(kIdentityText)) == std::string::npos)
        fail("the board does not answer Who?. afterwards", answer);
    check_lines(all_);
    if (log_is_the_firmwares && board_->flash) {
        // The board starts from an erased flash: past the last byte programmed, all is erased.
        size_t end = 0;
        for (const auto& p : board_->flash->program_log()) end = std::max<size_t>(end, p.addr + p.length);
        const size_t slot = 1024;
        check_log(board_->flash->contents(), std::min<size_t>(sim::SpiFlash::kSize, (end + slot - 1) / slot * slot),
                  devices_are_the_input_ ? device_sent_ : nullptr);
    }
}


namespace {

// libFuzzer's counters: the boot's go with the first input that is not empty
// (libFuzzer tries the empty input once at the start and keeps nothing of it).
uint8_t* counters() { return __start___sancov_cntrs; }

size_t counter_bytes() {
    const uint8_t* begin = __start___sancov_cntrs;
    const uint8_t* end = __stop___sancov_cntrs;
    return begin && end > begin ? static_cast<size_t>(end - begin) : 0;
}

struct Kept {
    std::unique_ptr<FreshBoard> board;
    std::unique_ptr<sim::BoardSnapshot> snapshot;
    std::vector<uint8_t> boot_counters;
    bool boot_merged = false;
    bool check_repeat = std::getenv("QLRT_FUZZ_REPEAT") != nullptr;
    // QLRT_FUZZ_ROUND_TRIP set (the test build's corpus runs): after every
    // input the board is restored and compared with its snapshot, model by model.
    bool check_round_trip = std::getenv("QLRT_FUZZ_ROUND_TRIP") != nullptr;
};

void keep_boot(Kept& k) {
    k.board->keep();
    k.snapshot = std::make_unique<sim::BoardSnapshot>(k.board->board());
    if (const size_t n = counter_bytes()) {
        k.boot_counters.assign(counters(), counters() + n);
        std::memset(counters(), 0, n);
    }
}

void run_kept(Kept& k, size_t size, const std::function<void(FreshBoard&)>& input) {
    auto once = [&] {
        k.snapshot->restore();
        k.board->restart();
        input(*k.board);
    };
    once();
    const size_t n = counter_bytes();
    if (k.check_repeat) {
        // The same input again: the same board must give the same edges, counts and bytes.
        uint8_t* const extra = __start___libfuzzer_extra_counters;
        const size_t n_extra = extra && __stop___libfuzzer_extra_counters > extra
                                   ? static_cast<size_t>(__stop___libfuzzer_extra_counters - extra)
                                   : 0;
        const std::vector<uint8_t> first(counters(), counters() + n);
        const std::vector<uint8_t> first_extra(extra, extra + n_extra);
        const std::string bytes = k.board->all_output();
        std::memset(counters(), 0, n);
        if (n_extra) std::memset(extra, 0, n_extra);
        once();
        size_t differ = 0;
        for (size_t i = 0; i < n; ++i) differ += first[i] != counters()[i];
        for (size_t i = 0; i < n_extra; ++i) differ += first_extra[i] != extra[i];
        if (differ) {
            std::fprintf(stderr, "fuzz: the same input ran twice reached %zu counters differently\n", differ);
            std::abort();
        }
        if (k.board->all_output() != bytes) fail("the same input ran twice gave other bytes", k.board->all_output());
    }
    if (k.check_round_trip) {
        std::vector<std::string> moved = k.snapshot->differences();
        if (std::find(moved.begin(), moved.end(), "scheduler clock") == moved.end())
            fail("the board after an input compares equal to its snapshot: the comparison sees nothing");
        k.snapshot->restore();
        std::string left;
        for (const std::string& d : k.snapshot->differences()) left += d + "; ";
        if (!left.empty()) fail("a board restored after an input differs from its snapshot", left);
    }
    if (size == 0 || k.boot_merged) return;
    for (size_t i = 0; i < n && i < k.boot_counters.size(); ++i) {
        const unsigned sum = counters()[i] + k.boot_counters[i];
        counters()[i] = static_cast<uint8_t>(sum > 255 ? 255 : sum);
    }
    k.boot_merged = true;
}

}  // namespace

void on_booted_board(const uint8_t*, size_t size, const sim::BoardOptions& options,
                     const std::function<void(FreshBoard&)>& setup, const std::function<void(FreshBoard&)>& input) {
    static Kept& k = *new Kept;  // lives as long as the process: no exit-time teardown
    if (!k.board) {
        k.board = std::make_unique<FreshBoard>(options);
        if (setup) setup(*k.board);
        keep_boot(k);
    }
    run_kept(k, size, input);
}

void on_booting_board(const uint8_t*, size_t size, const sim::BoardOptions& options, uint32_t from, uint32_t to,
                      const std::function<void(FreshBoard&)>& input) {
    static Kept& k = *new Kept;  // lives as long as the process: no exit-time teardown
    if (!k.board) {
        k.board = std::make_unique<FreshBoard>(options, from, to);
        keep_boot(k);
    }
    run_kept(k, size, input);
}

}  // namespace fuzz
