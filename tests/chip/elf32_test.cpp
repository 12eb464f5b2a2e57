// The ELF reader refuses damaged files with a message instead of reading
// outside them (the host build runs under AddressSanitizer).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "firmware_image.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads little-endian without a bounds check, so off + 3 must lie inside the file. The top byte is
// widened to unsigned first, because shifting a promoted int by 24 could run into its sign bit.
uint32_t get32(const Bytes& b, std::size_t off) {
    return b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}
// Overwrites four bytes in place, low byte first, so the file keeps its length and the damage
// stays in one field: 0xFFFFFFF0 is stored as F0 FF FF FF.
void put32(Bytes& b, std::size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put16(Bytes& b, std::size_t off, uint16_t v) {
    b[off] = static_cast<uint8_t>(v);
    b[off + 1] = static_cast<uint8_t>(v >> 8);
}

// File offset of the header of the first section of `type`.
std::size_t section_header(const Bytes& b, uint32_t type) {
    // In the ELF32 header, offset 32 holds the position of the section header table and offset 48
    // the number of its entries.
    const uint32_t shoff = get32(b, 32);
    const uint16_t shnum = static_cast<uint16_t>(b[48] | (b[49] << 8));
    for (uint32_t i = 0; i < shnum; ++i) {
        const std::size_t h = shoff + i * elf32::kSectionHeaderSize;
        if (get32(b, h + 4) == type) return h;
    }
    ADD_FAILURE() << "no section of type " << type;
    // The failure is already recorded; returning the table's start gives callers a header offset
    // to go on with.
    return shoff;
}

// Last byte of the symbol string table: the NUL ending the last name.
std::size_t symbol_strings_end(const Bytes& b) {
    // The symbol table's link field, at +24, is the section index of its string table, which is
    // turned into a header offset here.
    const std::size_t symtab = section_header(b, elf32::SHT_SYMTAB);
    const std::size_t strtab = get32(b, 32) + get32(b, symtab + 24) * elf32::kSectionHeaderSize;
    // File offset (+16) plus size (+20), less one: a table at 1000 with 50 bytes ends at byte
    // 1049.
    return get32(b, strtab + 16) + get32(b, strtab + 20) - 1;
}

// File offset of symbol 1 (symbol 0 is the null entry).
std::size_t first_symbol(const Bytes& b) {
    return get32(b, section_header(b, elf32::SHT_SYMTAB) + 16) + elf32::kSymbolSize;
}

using ElfReader = FirmwareImage;

TEST_F(ElfReader, EveryTruncationIsAnError) {
    // The section header table ends the file, so no proper prefix is complete.
    std::vector<std::size_t> lengths = {0, 1, 4, 51, 52, bytes().size() - 1};
    // Adds 255 evenly spaced cuts to the hand-picked lengths, which sit on both sides of the
    // 52-byte ELF header. Since i stays below 256, the full length is not among them.
    for (std::size_t i = 1; i < 256; ++i) lengths.push_back(bytes().size() * i / 256);
    for (std::size_t n : lengths) {
        std::string error;
        // Each prefix is a vector of its own, so a read past the cut leaves its allocation instead
        // of landing in the rest of the intact file.
        Bytes prefix(bytes().begin(), bytes().begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_FALSE(elf32::Image::parse(std::move(prefix), error)) << "accepted the first " << n << " bytes";
        EXPECT_FALSE(error.empty()) << n;
    }
}

TEST_F(ElfReader, DamagedHeadersAreErrors) {
    struct Damage {
        const char* what;
        std::function<void(Bytes&)> apply;
    };
    // The huge offsets also catch sums done in 32 bits: 0xFFFFFFF0 plus one 40-byte section header
    // wraps to 0x18, which would look as if it were inside the file.
    const Damage cases[] = {
        {"bad magic", [](Bytes& b) { b[1] = 'X'; }},
        {"64-bit class", [](Bytes& b) { b[4] = 2; }},
        {"big-endian", [](Bytes& b) { b[5] = 2; }},
        {"section headers past the end", [](Bytes& b) { put32(b, 32, 0xFFFFFFF0u); }},
        {"too many section headers", [](Bytes& b) { put16(b, 48, 0xFFFF); }},
        {"no section headers", [](Bytes& b) { put16(b, 48, 0); }},
        {"wrong section header size", [](Bytes& b) { put16(b, 46, 32); }},
        {"name table index out of range", [](Bytes& b) { put16(b, 50, 0xFFFF); }},
        {"section contents past the end",
         [](Bytes& b) { put32(b, section_header(b, elf32::SHT_SYMTAB) + 16, 0xFFFFFF00u); }},
        {"section size past the end",
         [](Bytes& b) { put32(b, section_header(b, elf32::SHT_SYMTAB) + 20, 0x7FFFFFF0u); }},
        {"symbol entry size", [](Bytes& b) { put32(b, section_header(b, elf32::SHT_SYMTAB) + 36, 12); }},
        {"symbol string table link", [](Bytes& b) { put32(b, section_header(b, elf32::SHT_SYMTAB) + 24, 0xFFFF); }},
        {"unterminated symbol names", [](Bytes& b) { b[symbol_strings_end(b)] = 'x'; }},
        {"symbol name past its table", [](Bytes& b) { put32(b, first_symbol(b), 0xFFFFFFF0u); }},
    };
    for (const Damage& d : cases) {
        // Every case starts from a fresh copy, so one damaged field cannot hide behind an earlier
        // one.
        Bytes damaged = bytes();
        d.apply(damaged);
        std::string error;
        EXPECT_FALSE(elf32::Image::parse(std::move(damaged), error)) << d.what;
        EXPECT_FALSE(error.empty()) << d.what;
    }
}

TEST_F(ElfReader, ReadsWordsOnlyInsideLoadedContents) {
    const elf32::Section* text = nullptr;
    const elf32::Section* zeroed = nullptr;
    for (const elf32::Section& s : image().sections()) {
        if (s.name == ".text") text = &s;
        // Looks for a section that takes up memory but has no bytes in the file, as .bss does. At
        // least 4 bytes are required so that the refusal below cannot be blamed on its size.
        if (s.allocated() && !s.has_file_data() && s.size >= 4) zeroed = &s;
    }
    ASSERT_NE(text, nullptr);
    ASSERT_NE(zeroed, nullptr);

    // Rounds the size down to whole words: 10 bytes of .text give addr + 8 - 4, the word at +4.
    const uint32_t last_word = text->addr + text->size / 4 * 4 - 4;
    ASSERT_TRUE(image().read_words(last_word, 1));
    // The expected word is taken from the raw file through the section's offset, independently of
    // read_words().
    EXPECT_EQ((*image().read_words(last_word, 1))[0], get32(bytes(), text->offset + (last_word - text->addr)));
    // The comparison adds one more word when the size is not a multiple of 4. With 12 bytes, two
    // words from +8 end at +16, past the section.
    EXPECT_FALSE(image().read_words(last_word, 2 + (text->size % 4 != 0))) << "ran past the end of .text";
    EXPECT_FALSE(image().read_words(zeroed->addr, 1)) << "read words of " << zeroed->name << ", which has none";
    // Two words from here end at 0x100000004, which is 4 in 32 bits and would pass for an address
    // in flash.
    EXPECT_FALSE(image().read_words(0xFFFFFFFCu, 2)) << "address wrapped around";
    // 2^40 words are 2^42 bytes, which becomes 0 when cut to 32 bits, so a narrow length check
    // would take this for an empty read.
    EXPECT_FALSE(image().read_words(0, std::size_t{1} << 40)) << "length overflowed";
}

}  // namespace
