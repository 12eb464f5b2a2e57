// A file that backs a non-volatile memory of the virtual board (the SPI flash,
// the EEPROM): mapped into memory so that every change reaches the file, kept
// across runs, created erased when missing (complete or not at all). Its disk
// blocks are taken at the opening; a file that another program cuts short
// while it is mapped does not end the process with a bus error: the pages past
// the cut become memory of their own, erased, and cut() says so.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

class ImageFile {
public:
    // Opens `path` as an image of exactly `size` bytes, creating it filled with
    // `erased` when it does not exist. Throws std::runtime_error (naming the
    // file) when it cannot be created or mapped, has another size, has no room
    // on its disk, or is in use by another virtual board.
    ImageFile(const std::string& path, size_t size, uint8_t erased = 0xFF);
    ~ImageFile();
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    const std::string& path() const { return path_; }
    bool created() const { return created_; }  // true when this open made the file
    // True once an access found the file cut short under the mapping.
    bool cut() const { return cut_.load(); }
    // Writes the mapped contents to the file now (also done on close).
    void flush();

private:
    std::string path_;
    size_t size_;
    int fd_ = -1;
    uint8_t* data_ = nullptr;
    bool created_ = false;
    std::atomic<bool> cut_{false};
};

}  // namespace sim
