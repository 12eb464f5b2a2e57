// SPI NOR flash on SSI0 (chip select PA3): an SST26VF064B-like part. 8 MiB,
// 4 KiB sectors, 256-byte pages, the single-bit command subset below, a
// write-enable latch, a busy status with erase and program times on the
// virtual clock, write protection of the whole array from power-up until the
// global unlock, and programming that only clears bits.
//
//   0x06 write enable        0x04 write disable     0x05 read status (repeats)
//   0x03 read                0x02 page program      0x20 sector erase (4 KiB)
//   0x98 global unlock       0x9F JEDEC ID (BF 26 43)
//
// A command is the bytes of one chip-select cycle and runs when chip select
// rises. Program, erase and unlock need the write-enable latch, which they
// clear; while the part is busy it answers only the status read.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "board_limits.h"
#include "sim/machine.h"

namespace sim {

class ImageFile;

// Erase and program times of the part (its data-sheet maxima).
struct SpiFlashTiming {
    Cycles sector_erase = ms(25);
    Cycles page_program = ms(1);
};

class SpiFlash {
    friend class BoardSnapshot;  // copies the state in and out
public:
    static constexpr uint32_t kSize = SPI_FLASH_SIZE;
    static constexpr uint32_t kSectorSize = SPI_FLASH_SECTOR_SIZE;
    static constexpr uint32_t kPageSize = SPI_FLASH_PAGE_SIZE;
    static constexpr uint8_t kStatusBusy = 0x81;  // bits 7 and 0
    static constexpr uint8_t kStatusWel = 0x02;
    static constexpr uint8_t kJedecId[3] = {0xBF, 0x26, 0x43};

    using Timing = SpiFlashTiming;

    // Backed by the image file at `image_path` (created erased when missing),
    // else by memory that starts erased. Throws std::runtime_error when the
    // image cannot be used.
    explicit SpiFlash(Machine& m, const std::string& image_path = {}, Timing timing = {});
    ~SpiFlash();
    SpiFlash(const SpiFlash&) = delete;
    SpiFlash& operator=(const SpiFlash&) = delete;

    // Pins ------------------------------------------------------------------
    // Chip select level: low selects, the rising edge runs the command.
    void chip_select(bool level);
    bool selected() const { return s_.selected; }
    // One byte each way while selected; deselected, the output floats (0xFF).
    uint8_t exchange(uint8_t mosi);
    // A frame the part cannot follow (wrong width or clock mode): the current
    // command is spoiled and nothing runs at deselect.
    void garbled_frame();
    // Power cycle: protection back on, latch cleared, a running operation lost.
    void power_cycle();

    // Test-facing -----------------------------------------------------------
    uint8_t at(uint32_t addr) const { return mem_[addr % kSize]; }
    const uint8_t* contents() const { return mem_; }
    std::vector<uint8_t> bytes(uint32_t addr, uint32_t count) const;
    // Sets contents directly (test set-up; no log entry).
    void fill(uint32_t addr, const std::vector<uint8_t>& data);
    void erase_all();
    bool is_protected() const { return s_.array_protected; }
    bool write_enabled() const { return s_.wel; }
    bool busy() const { return s_.busy_event != 0; }
    uint8_t status() const;
    bool image_backed() const { return image_ != nullptr; }
    const ImageFile* image() const { return image_.get(); }

    struct EraseRecord {
        uint32_t sector;  // first address of the erased sector
        Cycles at;
    };
    struct ProgramRecord {
        uint32_t addr;    // start address as sent (24 bits, within the array)
        uint32_t length;  // data bytes received
        Cycles at;
    };
    const std::vector<EraseRecord>& erase_log() const { return erase_log_; }
    const std::vector<ProgramRecord>& program_log() const { return program_log_; }
    void clear_logs() {
        erase_log_.clear();
        program_log_.clear();
        stats_ = {};
    }
    // Erases of the sector holding addr; page programs that wrote the byte at addr.
    unsigned erase_count(uint32_t addr) const;
    unsigned program_count(uint32_t addr) const;

    // Commands the part did not carry out, by reason.
    struct Stats {
        unsigned ignored_busy = 0;     // sent while an erase or program ran
        unsigned no_write_enable = 0;  // program, erase or unlock without the latch
        unsigned protected_array = 0;  // program or erase while protected
        unsigned bad_length = 0;       // chip select rose at the wrong byte count
        unsigned unknown = 0;          // command byte not in the set
        unsigned garbled = 0;          // frames in a format the part cannot follow
    };
    const Stats& stats() const { return stats_; }

    // The part's state, with its power-up values: the command of the current
    // chip-select cycle, the latch, the protection and the operation running.
    struct State {
        bool selected = false;
        bool spoiled = false;
        uint32_t count = 0;  // bytes of the current chip-select cycle
        uint8_t cmd = 0;
        uint32_t addr = 0;
        std::array<uint8_t, kPageSize> page{};  // page buffer of a program command
        std::array<bool, kPageSize> page_hit{};
        uint32_t data_bytes = 0;
        bool ignored = false;  // command sent while busy
        bool wel = false;
        bool array_protected = true;
        Scheduler::Id busy_event = 0;
        bool operator==(const State&) const = default;
    };
    const State& state() const { return s_; }

private:
    void run_command();
    void start_busy(Cycles duration);

    Machine& m_;
    Timing timing_;
    std::unique_ptr<ImageFile> image_;
    uint8_t* ram_ = nullptr;  // the memory-only array (mapped)
    uint8_t* mem_ = nullptr;

    State s_;

    std::vector<EraseRecord> erase_log_;
    std::vector<ProgramRecord> program_log_;
    Stats stats_;
};

}  // namespace sim
