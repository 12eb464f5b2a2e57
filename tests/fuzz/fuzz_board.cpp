#include "fuzz_board.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "sim/spi_flash.h"
#include "sim/usb.h"
#include "sim/usb_host.h"
#include "usb_dev_serial.h"

namespace fuzz {

namespace {

// Texts the firmware sends with no line framing of their own.
constexpr std::string_view kUnframed[] = {"Please initial UART1 before used", "Please initial UART7 before used"};

uint16_t crc16(std::string_view s) {
    uint16_t crc = 0xFFFF;
    for (unsigned char c : s) {
        crc ^= c;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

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

std::string crc_digits(std::string_view text) {
    char buf[5];
    std::snprintf(buf, sizeof buf, "%04X", crc16(text));
    return buf;
}

std::string framed(std::string_view text) { return "\n" + std::string(text) + crc_digits(text) + "\r"; }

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
        if (text.size() >= 5 && text[text.size() - 5] == '.' &&
            is_hex_digit(text[text.size() - 4]) && is_hex_digit(text[text.size() - 3]) &&
            is_hex_digit(text[text.size() - 2]) && is_hex_digit(text[text.size() - 1])) {
            const std::string_view body = text.substr(0, text.size() - 4);
            if (crc_digits(body) != text.substr(text.size() - 4)) fail("a line with a wrong CRC", text);
        }
        i = end + 1;
    }
}

void check_log(const uint8_t* flash, size_t size) {
    constexpr size_t kSlot = 1024, kRecord = 87;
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
        const size_t need = static_cast<size_t>(r[5]) + 5;
        if (n != 0 && n < need) fail("a record that holds part of an answer", rec);
        for (size_t i = kRecord; i < kSlot; ++i)
            if (r[i] != 0xFF) fail("a slot written past its record", where);
    }
}

FreshBoard::FreshBoard(sim::BoardOptions options) : board_(std::make_unique<sim::Board>(std::move(options))) {
    sim::Board& b = *board_;
    b.power_on();
    if (!b.usb_host) fail("the board has no USB host");
    // Steps of a few milliseconds: the host model works by itself, the loop only looks.
    for (int i = 0; i < 500 && !b.usb_host->enumerated() && !b.stopped(); ++i) b.run_for(sim::ms(4));
    if (!b.usb_host->enumerated()) fail("the USB host did not enumerate the board", b.stop_reason());
    for (int i = 0; i < 100 && (!g_bUSBConfigured || b.usb_host->control_busy()) && !b.stopped(); ++i)
        b.run_for(sim::ms(1));
    collect();
    out_.clear();
    all_.clear();
}

FreshBoard::~FreshBoard() = default;

void FreshBoard::collect() {
    const std::string got = board_->usb_received();
    out_ += got;
    all_ += got;
}

void FreshBoard::send(std::string_view text) { board_->usb_send(framed(text)); }
void FreshBoard::send_raw(std::string_view bytes) { board_->usb_send(bytes); }

void FreshBoard::settle(sim::Cycles limit) {
    // A link kept busy on purpose is given a little time, not the whole limit.
    const bool idle = board_->run_until_idle(sim::ms(5), must_settle ? limit : std::min(limit, sim::ms(30)));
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
    if (answer.find(framed(kIdentityText)) == std::string::npos) fail("the board does not answer Who?. afterwards", answer);
    check_lines(all_);
    if (log_is_the_firmwares && board_->flash) check_log(board_->flash->contents(), sim::SpiFlash::kSize);
}

}  // namespace fuzz
