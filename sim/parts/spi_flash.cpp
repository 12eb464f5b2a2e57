/*
 * Models a serial flash chip that is driven byte by byte. Selecting it resets the per-command
 * state, exchange collects command, address and data and returns read bytes as it goes, and
 * deselecting it hands over to run_command, which carries out the commands that change state.
 * Program and erase alter the array at once and then schedule the end of the busy time. The array
 * lives in an image file or in a private memory mapping, and mem_ points to whichever is in use.
 */
#include "sim/spi_flash.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "sim/gpio.h"
#include "sim/image_file.h"
#include "sim/ssi.h"

namespace sim {

namespace {
enum : uint8_t {
    kWriteEnable = 0x06,
    kWriteDisable = 0x04,
    kReadStatus = 0x05,
    kRead = 0x03,
    kPageProgram = 0x02,
    kSectorErase = 0x20,
    kGlobalUnlock = 0x98,
    kJedec = 0x9F,
};
constexpr uint32_t kAddrBytes = 3;

// Memory-only arrays are private mappings of one erased file in memory: they
// read as erased from the start, and only the pages a part writes take memory
// of their own. Making one costs a mapping, not an 8 MiB fill, and a forked
// process does not copy the pages that were never written.
int erased_file() {
    // Runs once per process. The descriptor stays open for later mappings, and a failure is
    // remembered as -1, which sends the constructor to its anonymous mapping.
    static const int fd = [] {
        const int f = ::memfd_create("qlrt-flash-erased", MFD_CLOEXEC);
        if (f < 0) return -1;
        const std::vector<uint8_t> ff(1u << 16, 0xFF);
        for (size_t at = 0; at < SpiFlash::kSize; at += ff.size())
            if (::pwrite(f, ff.data(), ff.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(ff.size())) {
                ::close(f);
                return -1;
            }
        return f;
    }();
    return fd;
}
}  // namespace

SpiFlash::SpiFlash(Machine& m, const std::string& image_path, Timing timing) : m_(m), timing_(timing) {
    if (!image_path.empty()) {
        image_ = std::make_unique<ImageFile>(image_path, kSize, 0xFF);
        mem_ = image_->data();
        return;
    }
    const int fd = erased_file();
    // MAP_PRIVATE keeps writes out of the shared file, so one part's data never shows up in
    // another's array.
    void* p = fd >= 0 ? ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0) : MAP_FAILED;
    if (p == MAP_FAILED) {
        p = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::runtime_error("no memory for the flash array");
        // Anonymous memory starts as zeros, while erased flash reads as 0xFF.
        std::memset(p, 0xFF, kSize);
    }
    ram_ = static_cast<uint8_t*>(p);
    mem_ = ram_;
}

SpiFlash::~SpiFlash() {
    m_.sched().cancel(s_.busy_event);
    // ram_ is set only when the constructor made the mapping itself; with an image file the data
    // belongs to image_.
    if (ram_) ::munmap(ram_, kSize);
}

uint8_t SpiFlash::status() const { return (busy() ? kStatusBusy : 0) | (s_.wel ? kStatusWel : 0); }

void SpiFlash::chip_select(bool level) {
    const bool select = !level;
    // Chip select is active low. Driving the same level again must not restart or run a command,
    // so only changes count.
    if (select == s_.selected) return;
    s_.selected = select;
    if (select) {
        s_.count = 0;
        s_.cmd = 0;
        s_.addr = 0;
        s_.data_bytes = 0;
        s_.spoiled = s_.ignored = false;
        s_.page.fill(0xFF);
        s_.page_hit.fill(false);
    } else if (s_.count > 0) {
        run_command();
    }
}

void SpiFlash::garbled_frame() {
    if (!s_.selected) return;
    ++stats_.garbled;
    // One garbled frame spoils the whole command: later exchanges return 0xFF and run_command
    // drops it.
    s_.spoiled = true;
    ++s_.count;
}

uint8_t SpiFlash::exchange(uint8_t mosi) {
    if (!s_.selected) return 0xFF;
    const uint32_t pos = s_.count++;
    if (s_.spoiled || s_.ignored) return 0xFF;
    if (pos == 0) {
        s_.cmd = mosi;
        // While an erase or program runs the part follows only the status read.
        s_.ignored = busy() && s_.cmd != kReadStatus;
        return 0xFF;
    }
    const bool addr_phase = pos <= kAddrBytes;
    switch (s_.cmd) {
        case kReadStatus: return status();
        // Positions 1 to 3 carry the three id bytes, because position 0 was the command itself.
        case kJedec: return pos <= 3 ? kJedecId[pos - 1] : 0xFF;
        case kRead:
            if (addr_phase) {
                s_.addr = (s_.addr << 8) | mosi;
                return 0xFF;
            }
            // The first data byte is at position 4, so the offset is 4 - 1 - 3 = 0. Reading on
            // past the end of the array continues at address 0.
            return mem_[(s_.addr + (pos - 1 - kAddrBytes)) % kSize];
        case kPageProgram:
            if (addr_phase) {
                s_.addr = (s_.addr << 8) | mosi;
            } else {
                // Bytes past the end of the page wrap to its start.
                const uint32_t i = ((s_.addr & (kPageSize - 1)) + (pos - 1 - kAddrBytes)) % kPageSize;
                // A later byte for the same slot replaces the earlier one, so when more than a
                // page is sent the last bytes win.
                s_.page[i] = mosi;
                s_.page_hit[i] = true;
                ++s_.data_bytes;
            }
            return 0xFF;
        case kSectorErase:
            if (addr_phase) s_.addr = (s_.addr << 8) | mosi;
            return 0xFF;
        default: return 0xFF;
    }
}

// The write latch stays set while the operation runs and clears in the event that ends it, so the
// next program or erase needs its own write enable.
void SpiFlash::start_busy(Cycles duration) {
    s_.busy_event = m_.sched().after(duration, [this] {
        s_.busy_event = 0;
        s_.wel = false;
    });
}

void SpiFlash::run_command() {
    if (s_.spoiled) return;
    if (s_.ignored) {
        ++stats_.ignored_busy;
        return;
    }
    // Write-type commands run only when chip select rises right after their
    // last byte, with the latch set and the array unprotected.
    auto writable = [this](uint32_t needed_bytes, bool at_least) {
        // Length is tested before the latch, so a refused command adds to just one counter.
        if (at_least ? s_.count < needed_bytes : s_.count != needed_bytes) {
            ++stats_.bad_length;
            return false;
        }
        if (!s_.wel) {
            ++stats_.no_write_enable;
            return false;
        }
        return true;
    };
    // A program or erase of the protected array is refused and clears the latch.
    auto refused_protected = [this] {
        // Called after writable, so only a well-formed command with the latch set counts as
        // refused by protection.
        if (!s_.array_protected) return false;
        ++stats_.protected_array;
        s_.wel = false;
        return true;
    };
    // Three address bytes can reach past the array; the excess wraps, so with 8 MiB the address
    // 0x800000 means 0.
    const uint32_t addr = s_.addr % kSize;
    switch (s_.cmd) {
        case kWriteEnable:
            if (s_.count == 1) s_.wel = true;
            else ++stats_.bad_length;
            return;
        case kWriteDisable:
            if (s_.count == 1) s_.wel = false;
            else ++stats_.bad_length;
            return;
        // Nothing is left to do for reads, as exchange has already returned their bytes.
        case kReadStatus:
        case kRead:
        case kJedec: return;
        case kGlobalUnlock:
            if (!writable(1, false)) return;
            s_.array_protected = false;
            s_.wel = false;
            return;
        case kSectorErase: {
            if (!writable(1 + kAddrBytes, false)) return;
            if (refused_protected()) return;
            // Rounding down lets an address inside the sector select it; the mask relies on
            // kSectorSize being a power of two.
            const uint32_t sector = addr & ~(kSectorSize - 1);
            std::memset(mem_ + sector, 0xFF, kSectorSize);
            erase_log_.push_back({sector, m_.now()});
            start_busy(timing_.sector_erase);
            return;
        }
        case kPageProgram: {
            // The shortest program is 5 bytes: command, three address bytes and one data byte.
            if (!writable(2 + kAddrBytes, true)) return;
            if (refused_protected()) return;
            const uint32_t page = addr & ~(kPageSize - 1);
            for (uint32_t i = 0; i < kPageSize; ++i)
                if (s_.page_hit[i]) mem_[page + i] &= s_.page[i];  // programming only clears bits
            // The log keeps the unaligned start and the raw byte count, wrapped bytes included;
            // program_count needs both.
            program_log_.push_back({addr, s_.data_bytes, m_.now()});
            start_busy(timing_.page_program);
            return;
        }
        default: ++stats_.unknown; return;
    }
}

void SpiFlash::power_cycle() {
    m_.sched().cancel(s_.busy_event);
    // Only the chip's working state is reset. The array and the logs survive.
    s_ = State{};
}

std::vector<uint8_t> SpiFlash::bytes(uint32_t addr, uint32_t count) const {
    std::vector<uint8_t> out(count);
    for (uint32_t i = 0; i < count; ++i) out[i] = at(addr + i);
    return out;
}

// Writes the array directly, with no latch, protection, busy time or log entry, and unlike a
// program it can set bits as well as clear them.
void SpiFlash::fill(uint32_t addr, const std::vector<uint8_t>& data) {
    for (size_t i = 0; i < data.size(); ++i) mem_[(addr + i) % kSize] = data[i];
}

void SpiFlash::erase_all() { std::memset(mem_, 0xFF, kSize); }

unsigned SpiFlash::erase_count(uint32_t addr) const {
    const uint32_t sector = (addr % kSize) & ~(kSectorSize - 1);
    return static_cast<unsigned>(
        std::count_if(erase_log_.begin(), erase_log_.end(), [&](const EraseRecord& r) { return r.sector == sector; }));
}

unsigned SpiFlash::program_count(uint32_t addr) const {
    addr %= kSize;
    unsigned n = 0;
    for (const auto& r : program_log_) {
        if ((r.addr & ~(kPageSize - 1)) != (addr & ~(kPageSize - 1))) continue;
        // The unsigned difference may wrap, which is harmless for a power-of-two page. With
        // 256-byte pages, a program of 32 bytes from 0x1F0 covers 0x105: the distance is 0x15, or
        // 21, which is below 32.
        const uint32_t rel = (addr - r.addr) % kPageSize;  // distance from the start, wrapping in the page
        if (r.length >= kPageSize || rel < r.length) ++n;
    }
    return n;
}

}  // namespace sim
