// Small reader of little-endian ELF32 files: section headers, symbols, and the
// words of loaded sections. Every size and offset is checked against the file,
// so a truncated or damaged file yields an error message.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace elf32 {

inline constexpr uint32_t kHeaderSize = 52;
inline constexpr uint32_t kSectionHeaderSize = 40;
inline constexpr uint32_t kSymbolSize = 16;
inline constexpr uint32_t kProgramHeaderSize = 32;
inline constexpr uint32_t PT_LOAD = 1;

inline constexpr uint16_t EM_ARM = 40;
inline constexpr uint32_t EF_ARM_ABI_FLOAT_HARD = 0x400;

inline constexpr uint32_t SHT_PROGBITS = 1;
inline constexpr uint32_t SHT_SYMTAB = 2;
inline constexpr uint32_t SHT_STRTAB = 3;
inline constexpr uint32_t SHT_NOBITS = 8;
inline constexpr uint32_t SHF_WRITE = 0x1;
inline constexpr uint32_t SHF_ALLOC = 0x2;
inline constexpr uint32_t SHF_EXECINSTR = 0x4;

inline constexpr uint8_t STB_LOCAL = 0;
inline constexpr uint8_t STB_GLOBAL = 1;
inline constexpr uint8_t STB_WEAK = 2;
inline constexpr uint8_t STT_OBJECT = 1;
inline constexpr uint8_t STT_FUNC = 2;

struct Section {
    std::string name;
    uint32_t type = 0;
    uint32_t flags = 0;
    uint32_t addr = 0;
    uint32_t offset = 0;
    uint32_t size = 0;
    bool allocated() const { return (flags & SHF_ALLOC) != 0; }
    bool has_file_data() const { return type != SHT_NOBITS; }
};

struct Symbol {
    std::string name;
    uint32_t value = 0;
    uint32_t size = 0;
    uint8_t info = 0;
    uint16_t section = 0;
    uint8_t binding() const { return info >> 4; }
    uint8_t type() const { return info & 0xF; }
};

// A program header: what a loader places in memory.
struct Segment {
    uint32_t type = 0;
    uint32_t offset = 0;
    uint32_t vaddr = 0;
    uint32_t paddr = 0;  // load address (flash for initialised data)
    uint32_t filesz = 0;
    uint32_t memsz = 0;
    uint32_t flags = 0;
};

class Image {
public:
    // nullopt with `error` set when the bytes are not a well-formed ELF32 file.
    static std::optional<Image> parse(std::vector<uint8_t> bytes, std::string& error);

    uint16_t machine() const { return machine_; }
    uint32_t flags() const { return flags_; }
    uint32_t entry() const { return entry_; }
    const std::vector<Section>& sections() const { return sections_; }
    const std::vector<Symbol>& symbols() const { return symbols_; }
    const std::vector<Segment>& segments() const { return segments_; }
    // File contents of a segment (checked to lie inside the file when parsing).
    const uint8_t* segment_data(const Segment& s) const { return bytes_.data() + s.offset; }

    // The global (or weak) symbol of that name, else a local one, else null.
    const Symbol* find_symbol(std::string_view name) const;
    // `count` little-endian words at `addr` inside one allocated section that has
    // file contents; nullopt when the range is not wholly inside such a section.
    std::optional<std::vector<uint32_t>> read_words(uint32_t addr, std::size_t count) const;

private:
    std::vector<uint8_t> bytes_;
    uint16_t machine_ = 0;
    uint32_t flags_ = 0;
    uint32_t entry_ = 0;
    std::vector<Section> sections_;
    std::vector<Symbol> symbols_;
    std::vector<uint32_t> by_name_;  // indices into symbols_ by name, equal names in file order
    std::vector<Segment> segments_;
};

// Whole file contents; nullopt with `error` set when it cannot be read.
std::optional<std::vector<uint8_t>> read_file(const std::string& path, std::string& error);

}  // namespace elf32
