// The chip image: vector table, stack, RAM vector table, what is linked in, and
// how much flash and RAM it takes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "firmware_image.h"
#include "hw/memmap.h"

namespace {

// The limits that the image is measured against. Tests below take addresses and sizes from the
// ELF's symbols and sections and compare them with these values, so a change to the memory layout
// or the vector count has to be matched here.
constexpr uint32_t kFlashSize = FLASH_SIZE;
constexpr uint32_t kSramBase = SRAM_BASE;
constexpr uint32_t kSramSize = SRAM_SIZE;
constexpr std::size_t kVectorCount = NUM_INTERRUPTS;
constexpr uint32_t kStackSize = 2048;

// The address just past the end of SRAM is outside. A stack top may lie exactly there, so its test
// uses <= on the offset instead.
bool in_sram(uint32_t addr) { return addr >= kSramBase && addr - kSramBase < kSramSize; }

// Vector numbers with nothing behind them: the core's reserved exception slots
// and the IRQ numbers (vector - 16) that the TM4C123GH6PM leaves unimplemented.
bool reserved_vector(std::size_t v) {
    // Both ends are inclusive, so a single slot is written as {13, 13}.
    struct Range {
        std::size_t first, last;
    };
    static constexpr Range kExceptions[] = {{7, 10}, {13, 13}};
    // Given as IRQ numbers and shifted by 16 when compared: IRQ 27 is vector 43, and 107 to 133
    // are vectors 123 to 149.
    static constexpr Range kIrqs[] = {{27, 27}, {31, 32}, {41, 42}, {52, 56}, {64, 67}, {72, 91}, {107, 133}};
    for (const Range& r : kExceptions)
        if (v >= r.first && v <= r.last) return true;
    for (const Range& r : kIrqs)
        if (v >= r.first + 16 && v <= r.last + 16) return true;
    return false;
}

struct NamedVector {
    std::size_t index;
    const char* handler;
};
// Vectors with a handler of their own. One that is neither here nor reserved must hold
// IntDefaultHandler, so giving the firmware another handler in its flash table needs an entry here
// as well.
constexpr NamedVector kNamedVectors[] = {
    {1, "ResetISR"},
    {2, "NmiSR"},
    {3, "FaultISR"},
    {60, "USB0DeviceIntHandler"},
};

const char* named_handler(std::size_t v) {
    for (const NamedVector& n : kNamedVectors)
        if (n.index == v) return n.handler;
    return nullptr;
}

std::vector<uint32_t> vector_table(const elf32::Image& image) {
    auto words = image.read_words(0, kVectorCount);
    EXPECT_TRUE(words) << "no loaded section holds 155 words at flash address 0";
    return words ? *words : std::vector<uint32_t>(kVectorCount, 0xFFFFFFFFu);
}

TEST_F(FirmwareImage, IsAHardFloatArmImageStartingAtResetISR) {
    EXPECT_EQ(image().machine(), elf32::EM_ARM);
    EXPECT_NE(image().flags() & elf32::EF_ARM_ABI_FLOAT_HARD, 0u) << "not built for the hard-float ABI";
    // Compared whole, with the Thumb bit in bit 0 included.
    EXPECT_EQ(image().entry(), symbol("ResetISR").value);
}

TEST_F(FirmwareImage, VectorTableFillsTheStartOfFlashAndBeginsWithTheStackTop) {
    const elf32::Symbol& table = symbol("g_pfnVectors");
    EXPECT_EQ(table.value, 0u);
    EXPECT_EQ(table.size, kVectorCount * 4);

    const uint32_t top = symbol("__stack_top").value;
    const uint32_t bottom = symbol("__stack_bottom").value;
    // Word 0 is no handler: the core loads its stack pointer from it at reset.
    EXPECT_EQ(vector_table(image())[0], top);
    EXPECT_EQ(top - bottom, kStackSize);
    EXPECT_TRUE(in_sram(bottom) && top - kSramBase <= kSramSize) << std::hex << bottom << ".." << top;
    EXPECT_EQ(top % 8, 0u) << "exception frames need an 8-byte aligned stack";
}

TEST_F(FirmwareImage, EveryVectorHoldsItsHandlerOrZero) {
    const std::vector<uint32_t> table = vector_table(image());
    const elf32::Symbol& fallback = symbol("IntDefaultHandler");
    // Checks the symbols themselves first, so that the table comparison below rests on real Thumb
    // functions. A missing symbol comes back as zeros and fails here too.
    for (const NamedVector& n : kNamedVectors) {
        const elf32::Symbol& s = symbol(n.handler);
        EXPECT_EQ(s.type(), elf32::STT_FUNC) << n.handler;
        EXPECT_EQ(s.value & 1u, 1u) << n.handler << " is not a Thumb function";
    }
    EXPECT_EQ(fallback.value & 1u, 1u);

    // Starts at 1 because entry 0 is the stack top.
    for (std::size_t v = 1; v < kVectorCount; ++v) {
        SCOPED_TRACE("vector " + std::to_string(v));
        if (reserved_vector(v)) {
            EXPECT_EQ(table[v], 0u);
        } else if (const char* name = named_handler(v)) {
            EXPECT_EQ(table[v], symbol(name).value) << "expected " << name;
            EXPECT_EQ(table[v] & 1u, 1u) << "Thumb bit clear";
        } else {
            EXPECT_EQ(table[v], fallback.value) << "expected IntDefaultHandler";
        }
    }
}

TEST_F(FirmwareImage, RamVectorTableSuitsVtor) {
    const elf32::Symbol* ram_table = nullptr;
    // Searches for part of the name, so a mangled or suffixed symbol is found too. If several
    // objects match, the last one is used.
    for (const elf32::Symbol& s : image().symbols())
        if (s.type() == elf32::STT_OBJECT && s.name.find("g_pfnRAMVectors") != std::string::npos) ram_table = &s;
    ASSERT_NE(ram_table, nullptr) << "no RAM vector table (g_pfnRAMVectors) in the image";
    EXPECT_TRUE(in_sram(ram_table->value)) << std::hex << ram_table->value;
    // The table takes 155 * 4 = 620 bytes, and VTOR needs alignment to the next power of two,
    // 1024.
    EXPECT_EQ(ram_table->value % 1024, 0u) << "VTOR needs a 1024-byte boundary for 155 entries";
    EXPECT_EQ(ram_table->size, kVectorCount * 4);
}

// Names that only the host build may contain.
enum class Match { Exact, Prefix, Contains };
struct Forbidden {
    Match match;
    std::string_view text;
    const char* why;
};
// C++ entries are written in mangled form, where a number gives the length of the name after it,
// as in 3sim. Short C names such as free are matched exactly, so that unrelated names containing
// them do not count.
constexpr Forbidden kForbidden[] = {
    {Match::Contains, "_ZN3sim", "the virtual board"},
    {Match::Contains, "7Machine", "the virtual chip"},
    {Match::Contains, "bus_read", "the virtual back-end of the hardware port"},
    {Match::Contains, "bus_write", "the virtual back-end of the hardware port"},
    {Match::Contains, "firmware_main", "the host build's renamed main"},
    {Match::Contains, "pthread", "host threads"},
    {Match::Exact, "malloc", "heap"},
    {Match::Exact, "calloc", "heap"},
    {Match::Exact, "realloc", "heap"},
    {Match::Exact, "free", "heap"},
    {Match::Exact, "_malloc_r", "heap"},
    {Match::Exact, "_free_r", "heap"},
    {Match::Exact, "_sbrk", "heap"},
    {Match::Exact, "_sbrk_r", "heap"},
    {Match::Prefix, "_Znw", "operator new"},
    {Match::Prefix, "_Zna", "operator new[]"},
    {Match::Prefix, "_ZdlPv", "operator delete"},
    {Match::Prefix, "_ZdaPv", "operator delete[]"},
    {Match::Prefix, "__cxa_throw", "exceptions"},
    {Match::Prefix, "__cxa_allocate_exception", "exceptions"},
    {Match::Prefix, "__cxa_begin_catch", "exceptions"},
    {Match::Prefix, "__gxx_personality", "exceptions"},
    {Match::Prefix, "__cxa_guard_", "thread-safe static initialisation"},
    {Match::Prefix, "_ZTI", "RTTI (typeinfo)"},
    {Match::Prefix, "_ZTS", "RTTI (typeinfo name)"},
    {Match::Contains, "basic_string", "std::string"},
    {Match::Contains, "basic_ostream", "iostreams"},
    {Match::Contains, "basic_istream", "iostreams"},
};

bool matches(const Forbidden& f, std::string_view name) {
    switch (f.match) {
        case Match::Exact: return name == f.text;
        // substr stops at the end of a shorter name, which then simply compares unequal.
        case Match::Prefix: return name.substr(0, f.text.size()) == f.text;
        case Match::Contains: return name.find(f.text) != std::string_view::npos;
    }
    return false;
}

TEST_F(FirmwareImage, HoldsNoHostOnlyCode) {
    // Without these two checks a stripped image would pass, having no names to object to.
    ASSERT_FALSE(image().symbols().empty()) << "the image has no symbol table to check";
    ASSERT_NE(image().find_symbol("main"), nullptr) << "symbol table lacks main: stripped image?";
    std::string offenders;
    // Collects each hit before failing, so one run shows the full list. A symbol that fits two
    // rules appears twice.
    for (const elf32::Symbol& s : image().symbols())
        for (const Forbidden& f : kForbidden)
            if (matches(f, s.name)) offenders += "  " + s.name + " (" + f.why + ")\n";
    EXPECT_TRUE(offenders.empty()) << "host-only code linked into the image:\n" << offenders;
}

std::string percent(uint32_t used, uint32_t total) {
    char buf[32];
    // 100.0 comes first to make the arithmetic floating point: 65536 of 262144 gives 25.0%, where
    // integer division would lose the fraction.
    std::snprintf(buf, sizeof buf, "%.1f%%", 100.0 * used / total);
    return buf;
}

TEST_F(FirmwareImage, ReportsFlashAndRamUse) {
    // Flash holds every loaded section with contents (.data as its initial
    // image); RAM every section placed in SRAM, the stack included.
    uint32_t flash = 0, ram = 0, stack = 0;
    for (const elf32::Section& s : image().sections()) {
        if (!s.allocated()) continue;
        // The two sums overlap on purpose: .data counts towards flash and RAM, while a zero-filled
        // section in SRAM counts towards RAM alone.
        if (s.has_file_data()) flash += s.size;
        if (in_sram(s.addr)) ram += s.size;
        if (s.name == ".stack") stack = s.size;
    }
    // Stays 0 if no section is called .stack, so a renamed section fails here.
    EXPECT_EQ(stack, kStackSize);
    EXPECT_LE(flash, kFlashSize);
    EXPECT_LE(ram, kSramSize);

    RecordProperty("flash_bytes", static_cast<int>(flash));
    RecordProperty("ram_bytes", static_cast<int>(ram));
    std::printf("firmware image: flash %u of %u bytes (%s), RAM %u of %u bytes (%s, stack %u)\n", flash, kFlashSize,
                percent(flash, kFlashSize).c_str(), ram, kSramSize, percent(ram, kSramSize).c_str(), stack);
}

}  // namespace
