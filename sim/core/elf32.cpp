/*
 * Parses a 32-bit little-endian ELF file held in memory into segments, sections and symbols, then
 * answers look-ups by symbol name and by address. Parsing checks each table and each range of
 * contents against the file size before reading from it, and gives up at the first inconsistency
 * with a message. The later look-ups rely on those checks and on the name index built at the end
 * of parsing. Reading the file from disk is a separate step that supplies the bytes.
 */
#include "sim/elf32.h"

#include <algorithm>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace elf32 {
namespace {

// Bounds-checked little-endian access to the file bytes.
class Bytes {
public:
    explicit Bytes(const std::vector<uint8_t>& b) : b_(b) {}
    // Comparing length with what remains after offset avoids forming offset + length, which could
    // wrap.
    bool contains(uint64_t offset, uint64_t length) const {
        return offset <= b_.size() && length <= b_.size() - offset;
    }
    // The readers test no bounds themselves; a caller first has the enclosing range confirmed by
    // contains.
    uint8_t u8(uint64_t off) const { return b_[off]; }
    uint16_t u16(uint64_t off) const { return static_cast<uint16_t>(b_[off] | (b_[off + 1] << 8)); }
    uint32_t u32(uint64_t off) const {
        return static_cast<uint32_t>(b_[off]) | (static_cast<uint32_t>(b_[off + 1]) << 8) |
               (static_cast<uint32_t>(b_[off + 2]) << 16) | (static_cast<uint32_t>(b_[off + 3]) << 24);
    }
    // NUL-terminated string at `index` within the table [table_off, table_off + table_size).
    std::optional<std::string> string(uint64_t table_off, uint64_t table_size, uint64_t index) const {
        // An index at or past the table's end, or a string that meets the end before its NUL,
        // gives nullopt; an index on a NUL gives an empty string.
        if (index >= table_size) return std::nullopt;
        for (uint64_t i = index; i < table_size; ++i)
            if (b_[table_off + i] == 0)
                return std::string(reinterpret_cast<const char*>(&b_[table_off + index]), i - index);
        return std::nullopt;
    }

private:
    const std::vector<uint8_t>& b_;
};

std::string describe(const char* what, uint32_t index) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s %u", what, index);
    return buf;
}

}  // namespace

// On failure the result is nullopt and error holds the reason; on success error is left as it was.
std::optional<Image> Image::parse(std::vector<uint8_t> bytes, std::string& error) {
    Image img;
    img.bytes_ = std::move(bytes);
    // The reader keeps a reference, so it is bound to the bytes after their move into the image.
    const Bytes f(img.bytes_);

    // This one check covers the fixed header offsets read below.
    if (!f.contains(0, kHeaderSize)) {
        error = "file shorter than an ELF32 header";
        return std::nullopt;
    }
    if (f.u8(0) != 0x7F || f.u8(1) != 'E' || f.u8(2) != 'L' || f.u8(3) != 'F') {
        error = "no ELF magic";
        return std::nullopt;
    }
    if (f.u8(4) != 1 || f.u8(5) != 1) {
        error = "not a 32-bit little-endian ELF file";
        return std::nullopt;
    }
    img.machine_ = f.u16(18);
    img.entry_ = f.u32(24);
    img.flags_ = f.u32(36);
    const uint32_t phoff = f.u32(28);
    const uint16_t phentsize = f.u16(42);
    const uint16_t phnum = f.u16(44);
    const uint32_t shoff = f.u32(32);
    const uint16_t shentsize = f.u16(46);
    const uint16_t shnum = f.u16(48);
    const uint16_t shstrndx = f.u16(50);

    // Sections are required, while a file without program headers is accepted and simply has no
    // segments.
    if (shnum == 0) {
        error = "no section header table";
        return std::nullopt;
    }
    if (shentsize != kSectionHeaderSize) {
        error = "section header size is not 40 bytes";
        return std::nullopt;
    }
    // The product is formed in 64 bits: 3 sections need 120 bytes from shoff.
    if (!f.contains(shoff, uint64_t{shnum} * kSectionHeaderSize)) {
        error = "section header table extends past the end of the file";
        return std::nullopt;
    }
    if (shstrndx >= shnum) {
        error = "section name table index out of range";
        return std::nullopt;
    }

    if (phnum != 0) {
        if (phentsize != kProgramHeaderSize) {
            error = "program header size is not 32 bytes";
            return std::nullopt;
        }
        if (!f.contains(phoff, uint64_t{phnum} * kProgramHeaderSize)) {
            error = "program header table extends past the end of the file";
            return std::nullopt;
        }
        for (uint32_t i = 0; i < phnum; ++i) {
            const uint64_t h = phoff + uint64_t{i} * kProgramHeaderSize;
            const Segment seg{f.u32(h),      f.u32(h + 4),  f.u32(h + 8), f.u32(h + 12),
                              f.u32(h + 16), f.u32(h + 20), f.u32(h + 24)};
            if (!f.contains(seg.offset, seg.filesz)) {
                error = describe("contents extend past the end of the file: segment", i);
                return std::nullopt;
            }
            // A memory size above the file size is fine, as for zero-filled data; only the reverse
            // is refused.
            if (seg.filesz > seg.memsz) {
                error = describe("file size larger than memory size: segment", i);
                return std::nullopt;
            }
            img.segments_.push_back(seg);
        }
    }

    // Link and entsize matter only during parsing, so they live here and not in the stored
    // sections.
    struct Raw {
        uint32_t name, type, flags, addr, offset, size, link, entsize;
    };
    std::vector<Raw> raw(shnum);
    for (uint32_t i = 0; i < shnum; ++i) {
        const uint64_t h = shoff + uint64_t{i} * kSectionHeaderSize;
        raw[i] = {f.u32(h),      f.u32(h + 4),  f.u32(h + 8),  f.u32(h + 12),
                  f.u32(h + 16), f.u32(h + 20), f.u32(h + 24), f.u32(h + 36)};
        // A NOBITS section occupies no file space, so its size may exceed the file.
        if (raw[i].type != SHT_NOBITS && !f.contains(raw[i].offset, raw[i].size)) {
            error = describe("contents extend past the end of the file: section", i);
            return std::nullopt;
        }
    }
    const Raw& names = raw[shstrndx];
    // Requiring SHT_STRTAB also rules out NOBITS, so this table's contents have passed the bounds
    // check above.
    if (names.type != SHT_STRTAB) {
        error = "section name table is not a string table";
        return std::nullopt;
    }
    for (uint32_t i = 0; i < shnum; ++i) {
        auto name = f.string(names.offset, names.size, raw[i].name);
        if (!name) {
            error = describe("name outside the section name table: section", i);
            return std::nullopt;
        }
        img.sections_.push_back({*name, raw[i].type, raw[i].flags, raw[i].addr, raw[i].offset, raw[i].size});
    }

    // Runs after all raw headers are filled in, because a symbol table may link to a string table
    // that comes later in the file.
    for (uint32_t i = 0; i < shnum; ++i) {
        const Raw& s = raw[i];
        if (s.type != SHT_SYMTAB) continue;
        // The exact multiple means that the last entry is whole: 48 bytes give symbols 0 to 2.
        if (s.entsize != kSymbolSize || s.size % kSymbolSize != 0) {
            error = "symbol table entries are not 16 bytes";
            return std::nullopt;
        }
        if (s.link >= shnum || raw[s.link].type != SHT_STRTAB) {
            error = "symbol table has no string table";
            return std::nullopt;
        }
        const Raw& strings = raw[s.link];
        for (uint32_t k = 0; k < s.size / kSymbolSize; ++k) {
            const uint64_t e = uint64_t{s.offset} + uint64_t{k} * kSymbolSize;
            auto name = f.string(strings.offset, strings.size, f.u32(e));
            if (!name) {
                error = describe("name outside the string table: symbol", k);
                return std::nullopt;
            }
            img.symbols_.push_back({*name, f.u32(e + 4), f.u32(e + 8), f.u8(e + 12), f.u16(e + 14)});
        }
    }
    // Indices are sorted instead of the symbols, which stay in file order. Names b, a, b give the
    // index 1, 0, 2.
    img.by_name_.resize(img.symbols_.size());
    for (uint32_t i = 0; i < img.by_name_.size(); ++i) img.by_name_[i] = i;
    // Stability keeps equal names in file order, which find_symbol depends on.
    std::stable_sort(img.by_name_.begin(), img.by_name_.end(),
                     [&img](uint32_t x, uint32_t y) { return img.symbols_[x].name < img.symbols_[y].name; });
    return img;
}

// Binary search finds the first symbol of that name, then the run of equal names is scanned. The
// first non-local one wins; with none, the first local one is returned, and nullptr if the name is
// absent. With locals at 4 and 9 and a global at 12, the result is 12.
const Symbol* Image::find_symbol(std::string_view name) const {
    auto first = std::lower_bound(by_name_.begin(), by_name_.end(), name,
                                  [this](uint32_t i, std::string_view n) { return symbols_[i].name < n; });
    const Symbol* local = nullptr;
    for (auto i = first; i != by_name_.end() && symbols_[*i].name == name; ++i) {  // in file order
        const Symbol& s = symbols_[*i];
        if (s.binding() != STB_LOCAL) return &s;
        if (!local) local = &s;
    }
    return local;
}

std::optional<std::vector<uint32_t>> Image::read_words(uint32_t addr, std::size_t count) const {
    const uint64_t length = uint64_t{count} * 4;
    for (const Section& s : sections_) {
        if (!s.allocated() || !s.has_file_data()) continue;
        // The whole range must fit in a single section, so a read that crosses into an adjacent
        // one is not served. With a section at 0x100 of size 0x10, four words from 0x100 end at
        // 0x110 and fit; from 0x104 they end at 0x114 and do not. The 64-bit sums keep ranges near
        // the top of the address space from wrapping.
        if (addr < s.addr || uint64_t{addr} + length > uint64_t{s.addr} + s.size) continue;
        // Contents were checked to lie inside the file when parsing.
        const Bytes f(bytes_);
        // Turns the address into a file offset by its distance from the section's start.
        const uint64_t start = uint64_t{s.offset} + (addr - s.addr);
        std::vector<uint32_t> words(count);
        for (std::size_t i = 0; i < count; ++i) words[i] = f.u32(start + 4 * i);
        return words;
    }
    return std::nullopt;
}

std::optional<std::vector<uint8_t>> read_file(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return std::nullopt;
    }
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = "cannot read " + path;
        return std::nullopt;
    }
    return bytes;
}

}  // namespace elf32
