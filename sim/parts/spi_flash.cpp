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
    void* p = fd >= 0 ? ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0) : MAP_FAILED;
    if (p == MAP_FAILED) {
        p = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::runtime_error("no memory for the flash array");
        std::memset(p, 0xFF, kSize);
    }
    ram_ = static_cast<uint8_t*>(p);
    mem_ = ram_;
}

SpiFlash::~SpiFlash() {
    m_.sched().cancel(busy_event_);
    if (ram_) ::munmap(ram_, kSize);
}

uint8_t SpiFlash::status() const { return (busy() ? kStatusBusy : 0) | (wel_ ? kStatusWel : 0); }

void SpiFlash::chip_select(bool level) {
    const bool select = !level;
    if (select == selected_) return;
    selected_ = select;
    if (select) {
        count_ = 0;
        cmd_ = 0;
        addr_ = 0;
        data_bytes_ = 0;
        spoiled_ = ignored_ = false;
        std::memset(page_, 0xFF, sizeof page_);
        std::memset(page_hit_, 0, sizeof page_hit_);
    } else if (count_ > 0) {
        run_command();
    }
}

void SpiFlash::garbled_frame() {
    if (!selected_) return;
    ++stats_.garbled;
    spoiled_ = true;
    ++count_;
}

uint8_t SpiFlash::exchange(uint8_t mosi) {
    if (!selected_) return 0xFF;
    const uint32_t pos = count_++;
    if (spoiled_ || ignored_) return 0xFF;
    if (pos == 0) {
        cmd_ = mosi;
        // While an erase or program runs the part follows only the status read.
        ignored_ = busy() && cmd_ != kReadStatus;
        return 0xFF;
    }
    const bool addr_phase = pos <= kAddrBytes;
    switch (cmd_) {
        case kReadStatus:
            return status();
        case kJedec:
            return pos <= 3 ? kJedecId[pos - 1] : 0xFF;
        case kRead:
            if (addr_phase) {
                addr_ = (addr_ << 8) | mosi;
                return 0xFF;
            }
            return mem_[(addr_ + (pos - 1 - kAddrBytes)) % kSize];
        case kPageProgram:
            if (addr_phase) {
                addr_ = (addr_ << 8) | mosi;
            } else {
                // Bytes past the end of the page wrap to its start.
                const uint32_t i = ((addr_ & (kPageSize - 1)) + (pos - 1 - kAddrBytes)) % kPageSize;
                page_[i] = mosi;
                page_hit_[i] = true;
                ++data_bytes_;
            }
            return 0xFF;
        case kSectorErase:
            if (addr_phase) addr_ = (addr_ << 8) | mosi;
            return 0xFF;
        default:
            return 0xFF;
    }
}

void SpiFlash::start_busy(Cycles duration) {
    busy_event_ = m_.sched().after(duration, [this] {
        busy_event_ = 0;
        wel_ = false;
    });
}

void SpiFlash::run_command() {
    if (spoiled_) return;
    if (ignored_) {
        ++stats_.ignored_busy;
        return;
    }
    // Write-type commands run only when chip select rises right after their
    // last byte, with the latch set and the array unprotected.
    auto writable = [this](uint32_t needed_bytes, bool at_least) {
        if (at_least ? count_ < needed_bytes : count_ != needed_bytes) {
            ++stats_.bad_length;
            return false;
        }
        if (!wel_) {
            ++stats_.no_write_enable;
            return false;
        }
        return true;
    };
    const uint32_t addr = addr_ % kSize;
    switch (cmd_) {
        case kWriteEnable:
            if (count_ == 1) wel_ = true; else ++stats_.bad_length;
            return;
        case kWriteDisable:
            if (count_ == 1) wel_ = false; else ++stats_.bad_length;
            return;
        case kReadStatus: case kRead: case kJedec:
            return;
        case kGlobalUnlock:
            if (!writable(1, false)) return;
            protected_ = false;
            wel_ = false;
            return;
        case kSectorErase: {
            if (!writable(1 + kAddrBytes, false)) return;
            if (protected_) {
                ++stats_.protected_array;
                wel_ = false;
                return;
            }
            const uint32_t sector = addr & ~(kSectorSize - 1);
            std::memset(mem_ + sector, 0xFF, kSectorSize);
            erase_log_.push_back({sector, m_.now()});
            start_busy(timing_.sector_erase);
            return;
        }
        case kPageProgram: {
            if (!writable(2 + kAddrBytes, true)) return;
            if (protected_) {
                ++stats_.protected_array;
                wel_ = false;
                return;
            }
            const uint32_t page = addr & ~(kPageSize - 1);
            for (uint32_t i = 0; i < kPageSize; ++i)
                if (page_hit_[i]) mem_[page + i] &= page_[i];   // programming only clears bits
            program_log_.push_back({addr, data_bytes_, m_.now()});
            start_busy(timing_.page_program);
            return;
        }
        default:
            ++stats_.unknown;
            return;
    }
}

void SpiFlash::power_cycle() {
    m_.sched().cancel(busy_event_);
    busy_event_ = 0;
    wel_ = false;
    protected_ = true;
    selected_ = false;
    count_ = 0;
}

std::vector<uint8_t> SpiFlash::bytes(uint32_t addr, uint32_t count) const {
    std::vector<uint8_t> out(count);
    for (uint32_t i = 0; i < count; ++i) out[i] = at(addr + i);
    return out;
}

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
        const uint32_t rel = (addr - r.addr) % kPageSize;   // distance from the start, wrapping in the page
        if (r.length >= kPageSize || rel < r.length) ++n;
    }
    return n;
}

}  // namespace sim
