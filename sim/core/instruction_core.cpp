#include "sim/instruction_core.h"

#include <unicorn/unicorn.h>

#include <cxxabi.h>
#include <dlfcn.h>

#include "hw/memmap.h"

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>

namespace sim {

namespace {

// Exception numbers of the emulator's ARM front end (what the interrupt hook sees).
enum : uint32_t {
    kExcpUdef = 1,
    kExcpSwi = 2,
    kExcpPrefetchAbort = 3,
    kExcpDataAbort = 4,
    kExcpBkpt = 7,
    kExcpExceptionExit = 8,
    kExcpNocp = 17,
    kExcpInvState = 18,
    kExcpUnaligned = 22,
};

// Peripheral space and the system control space, decoded by the Bus.
constexpr uint32_t kPeriphBase = PERIPH_BASE, kPeriphSize = PERIPH_SIZE;
constexpr uint32_t kScsBase = NVIC_BASE, kScsSize = NVIC_SIZE;

// The ROM: the API table (hw/memmap.h), a USB table whose UpdateUSB entry is
// the boot loader's, and stubs where the modelled functions return.
constexpr unsigned kRomApiEntries = 32;
constexpr uint32_t kRomUsbTable = 0x01000200u;
constexpr uint32_t kRomUpdateUsb = 0x01000300u;   // the boot loader's entry
constexpr uint32_t kRomUnmodelled = 0x01000310u;  // every other ROM function
constexpr uint32_t kCallReturn = 0x01000320u;     // where a function called by the host returns

constexpr uint32_t kXpsrThumb = 1u << 24;
constexpr uint32_t kXpsrAlign = 1u << 9;
constexpr uint32_t kControlSpsel = 1u << 1, kControlFpca = 1u << 2;

std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

constexpr int kUcReg[InstructionCore::kNumRegs] = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1,      UC_ARM_REG_R2,      UC_ARM_REG_R3, UC_ARM_REG_R4,   UC_ARM_REG_R5,
    UC_ARM_REG_R6,  UC_ARM_REG_R7,      UC_ARM_REG_R8,      UC_ARM_REG_R9, UC_ARM_REG_R10,  UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP,      UC_ARM_REG_LR,      UC_ARM_REG_PC, UC_ARM_REG_XPSR, UC_ARM_REG_MSP,
    UC_ARM_REG_PSP, UC_ARM_REG_PRIMASK, UC_ARM_REG_CONTROL,
};


}  // namespace

// Cycle model ---------------------------------------------------------------------
// Cortex-M4 instruction timings (the processor's technical reference manual,
// instruction set summary and load/store timings), at zero wait states:
//   data processing, MUL/MLA/MLS, long multiplies, extends, bit fields    1
//   load single (LDR/LDRB/LDRH/LDRSB/LDRSH)   2, or 1 right after another load
//                                             or store single (pipelined)
//   store single with an immediate offset     1
//   store single with a register offset       2, or 1 pipelined
//   load from the literal pool                2 (never pipelined)
//   LDRD/STRD, LDM/STM, PUSH/POP              1+N (N registers)
//   branch taken                              1+P; not taken 1
//   TBB/TBH                                   2+P
//   load or pop into the PC                   (its load)+P
//   SDIV/UDIV                                 2-12 (early termination, by operand)
//   MRS/MSR 2, CPSID/CPSIE 1, barriers 4, IT 1
//   VDIV/VSQRT 14, VMLA/VMLS/VFMA and kin 3, VLDR/VSTR 2, VLDM/VSTM/VPUSH/VPOP 1+N,
//   VMOV of two core registers 2, other FPU data processing 1
// P, the pipeline refill, is 1 for a branch whose target the decoder computes
// (B, BL, B<c>, CBZ/CBNZ) and 2 for one it cannot (BX, BLX, POP/LDM/LDR/MOV to
// the PC, TBB/TBH), one more when the target is a 32-bit instruction that is
// not word aligned (1-3).
// Flash above 40 MHz: half the system clock behind a prefetch buffer of two
// 32-bit words: sequential fetches wait for nothing; a taken branch to flash
// outside the buffer's 8 bytes waits 1 cycle; a data read from flash waits 1.
namespace {

using namespace thumb;

// SDIV/UDIV terminate early: 2 cycles, and one more for each 3 bits of quotient
// (an assumption within the documented 2-12).
Cycles divide_cycles(uint32_t n, uint32_t d, bool is_signed) {
    if (is_signed) {
        n = static_cast<int32_t>(n) < 0 ? 0u - n : n;
        d = static_cast<int32_t>(d) < 0 ? 0u - d : d;
    }
    if (d == 0 || n < d) return 2;
    const unsigned bits = static_cast<unsigned>(__builtin_clz(d) - __builtin_clz(n)) + 1;
    return std::min<Cycles>(12, 2 + (bits + 2) / 3);
}

}  // namespace

thumb::Timing thumb::decode(uint16_t h1, uint16_t h2) {
    auto make = [](unsigned cycles, Kind k = kPlain, bool ls = false, unsigned size = 2) {
        return Timing{static_cast<uint8_t>(cycles), k, static_cast<uint8_t>(size), ls, 0};
    };
    if ((h1 & 0xF8FFu) == 0x3801u && h2 == 0xD1FDu) {  // subs rN, #1; bne back to it
        Timing t = make(1);
        t.delay = true;
        t.regs = static_cast<uint8_t>((h1 >> 8) & 7u);
        return t;
    }
    if ((h1 >> 11) < 0x1D) {              // 16-bit
        if ((h1 & 0xFC00u) == 0x4400u) {  // hi-register ADD/CMP/MOV/BX/BLX
            const unsigned op = (h1 >> 8) & 3u, rd = ((h1 >> 4) & 8u) | (h1 & 7u);
            if (op == 3) return make(1, kBranchReg);
            if (op != 1 && rd == 15) return make(1, kBranchReg);
            return make(1);
        }
        if ((h1 & 0xF800u) == 0x4800u) return make(2, kLiteral);
        if ((h1 & 0xF000u) == 0x5000u) {  // register offset
            const unsigned op = (h1 >> 9) & 7u;
            return op <= 2 ? make(2, kStore, true) : make(2, kLoad, true);
        }
        if ((h1 & 0xE000u) == 0x6000u || (h1 & 0xE000u) == 0x8000u) {  // immediate offset, SP relative
            const bool load = h1 & 0x0800u;
            return load ? make(2, kLoad, true) : make(1, kPlain, true);
        }
        if ((h1 & 0xFE00u) == 0xB400u) return make(1 + __builtin_popcount(h1 & 0x1FFu));  // PUSH
        if ((h1 & 0xFE00u) == 0xBC00u) {                                                  // POP
            const unsigned n = __builtin_popcount(h1 & 0x1FFu);
            return (h1 & 0x100u) ? make(1 + n, kBranchReg) : make(1 + n);
        }
        if ((h1 & 0xF500u) == 0xB100u) return make(1, kBranchImm);                       // CBZ/CBNZ
        if ((h1 & 0xFFE8u) == 0xB660u) return make(1, kMask);                            // CPSIE/CPSID
        if ((h1 & 0xF000u) == 0xC000u) return make(1 + __builtin_popcount(h1 & 0xFFu));  // LDM/STM
        if ((h1 & 0xF000u) == 0xD000u) return make(1, kBranchImm);                       // B<c> (and UDF/SVC)
        if ((h1 & 0xF800u) == 0xE000u) return make(1, kBranchImm);                       // B
        return make(1);
    }
    // 32-bit
    if ((h1 & 0xFE40u) == 0xE800u) {  // LDM/STM (PUSH.W/POP.W)
        const unsigned n = __builtin_popcount(h2);
        return (h1 & 0x10u) && (h2 & 0x8000u) ? make(1 + n, kBranchReg, false, 4) : make(1 + n, kPlain, false, 4);
    }
    if ((h1 & 0xFE40u) == 0xE840u) {  // dual, exclusive, table branch
        if ((h1 & 0xFFF0u) == 0xE8D0u && (h2 & 0xFFE0u) == 0xF000u) return make(2, kBranchReg, false, 4);
        if ((h1 & 0xFFE0u) == 0xE840u) return make(2, kPlain, false, 4);  // LDREX/STREX
        return make(3, kPlain, false, 4);                                 // LDRD/STRD
    }
    if ((h1 & 0xFE00u) == 0xEA00u) return make(1, kPlain, false, 4);          // data processing, shifted register
    if ((h1 & 0xFC00u) == 0xEC00u) {                                          // coprocessor: the FPU
        if ((h1 & 0xFFE0u) == 0xEC40u) return make(2, kPlain, false, 4);      // VMOV of two core registers
        if ((h1 & 0xFE00u) == 0xEC00u || (h1 & 0xFF00u) == 0xED00u) {         // VLDM/VSTM/VLDR/VSTR
            if ((h1 & 0xFF20u) == 0xED00u) return make(2, kPlain, false, 4);  // VLDR/VSTR
            const unsigned words = h2 & 0xFFu;
            return make(1 + words, kPlain, false, 4);
        }
        if ((h1 & 0xFF00u) == 0xEE00u && !(h2 & 0x10u)) {  // FPU data processing
            const unsigned opc1 = (h1 >> 4) & 0xBu;
            if (opc1 == 0x8) return make(14, kPlain, false, 4);                                               // VDIV
            if (opc1 == 0xB && (h1 & 0xFu) == 1 && (h2 & 0xC0u) == 0xC0u) return make(14, kPlain, false, 4);  // VSQRT
            if (opc1 <= 1 || opc1 == 9 || opc1 == 0xA) return make(3, kPlain, false, 4);  // multiply-accumulate
        }
        return make(1, kPlain, false, 4);
    }
    if ((h1 & 0xF800u) == 0xF000u && (h2 & 0x8000u)) {                        // branches and miscellaneous control
        if ((h2 & 0x5000u) != 0) return make(1, kBranchImm, false, 4);        // B.W, BL
        if ((h1 & 0x0380u) != 0x0380u) return make(1, kBranchImm, false, 4);  // B<c>.W
        if ((h1 & 0xFFE0u) == 0xF380u) {                                      // MSR
            const unsigned sysm = h2 & 0xFFu;
            return make(2, sysm >= 16 && sysm <= 19 ? kMask : kPlain, false, 4);
        }
        if (h1 == 0xF3BFu) return make(4, kPlain, false, 4);              // DSB/DMB/ISB
        if ((h1 & 0xFFE0u) == 0xF3E0u) return make(2, kPlain, false, 4);  // MRS
        return make(1, kPlain, false, 4);
    }
    if ((h1 & 0xF800u) == 0xF000u) return make(1, kPlain, false, 4);  // data processing, immediate
    if ((h1 & 0xFE00u) == 0xF800u) {                                  // load/store single
        const unsigned rn = h1 & 0xFu, rt = h2 >> 12;
        if (!(h1 & 0x10u)) {  // store
            const bool reg_offset = !(h1 & 0x80u) && (h2 & 0x0FC0u) == 0;
            const bool writeback = !(h1 & 0x80u) && (h2 & 0x0800u) && (h2 & 0x100u);
            return reg_offset || writeback ? make(2, kStore, true, 4) : make(1, kPlain, true, 4);
        }
        if (rt == 15 && (h1 & 0x60u) != 0x40u) return make(1, kPlain, false, 4);  // PLD/PLI
        if (rn == 15) return make(2, kLiteral, false, 4);
        if (rt == 15) return make(2, kBranchReg, false, 4);  // LDR pc
        return make(2, kLoad, true, 4);
    }
    if ((h1 & 0xFFE0u) == 0xFB80u || (h1 & 0xFFE0u) == 0xFBA0u) {  // SMULL/SDIV, UMULL/UDIV
        if ((h1 & 0x10u) && (h2 & 0xF0u) == 0xF0u) {
            Timing t = make(12, (h1 & 0x20u) ? kUdiv : kSdiv, false, 4);
            t.regs = static_cast<uint8_t>((h1 & 0xFu) << 4 | (h2 & 0xFu));
            return t;
        }
    }
    return make(1, kPlain, false, 4);
}

// The library's store path --------------------------------------------------------
// Debian's libunicorn 2.0.1 keeps no dirty-page bitmap, so every store to RAM takes
// the path that guards translated code against being overwritten: it builds and
// frees a tree of the written pages (page_collection_lock, four heap allocations)
// to look for translated blocks there, which costs more than the rest of a store.
// The image runs from flash and ROM, both read-only to it, so no translated block
// lies in SRAM until the PC is seen there (the block hook watches for it). Until
// then the checks for guest stores into SRAM are skipped here: these functions
// take the place of the library's own (the dynamic linker binds its calls to the
// executable's definitions) and pass every other call on. Writes by the core itself
// (exception stacking, debug writes) and cache drops always take the full path.
namespace {

thread_local InstructionCore* tls_guest_stores = nullptr;  // the core whose guest code runs now
char skipped_pages;                                        // the page set handed out for a skipped check

template <class F>
F library_function(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// A skipped check also clears the flag in the library's TLB entry that sends
// every store to the page down this path (tlb_set_dirty, which the library
// calls itself where it keeps a dirty bitmap), so the following stores to the
// page take its inline fast path, until the entry is refilled. When code runs
// from SRAM, or the checks are turned back on, a TLB flush puts the flag back.
namespace {

constexpr size_t kUcCpuOffset = 0x180;  // uc_struct::cpu in this release (x86-64)
using TlbSetDirty = void (*)(void* cpu, uint32_t vaddr);
using TlbFlush = void (*)(void* cpu);
const TlbSetDirty tlb_set_dirty = library_function<TlbSetDirty>("tlb_set_dirty_arm");
const TlbFlush tlb_flush = library_function<TlbFlush>("tlb_flush_arm");

// The library's CPU (made at the first run).
void* library_cpu(const void* uc) {
    return *reinterpret_cast<void* const*>(static_cast<const char*>(uc) + kUcCpuOffset);
}

}  // namespace

bool InstructionCore::skips_store_check(const void* uc, uint64_t start, uint64_t end) {
    InstructionCore* c = tls_guest_stores;
    if (!c || c->uc_ != uc || start < kSramRamOffset || end > kSramRamOffset + kSramSize || end - start > 16)
        return false;
    ++c->skipped_store_checks_;
    if (void* cpu = c->dirty_pages_ ? library_cpu(uc) : nullptr) {
        tlb_set_dirty(cpu, static_cast<uint32_t>(kSramBase + (start - kSramRamOffset)));
        tlb_set_dirty(cpu, static_cast<uint32_t>(kSramBase + (end - 1 - kSramRamOffset)));
    }
    return true;
}

void InstructionCore::flush_tlb() {
    if (void* cpu = uc_ && dirty_pages_ ? library_cpu(uc_) : nullptr) tlb_flush(cpu);
}

extern "C" {

// The arguments are passed on as six words whatever the library's own signature.
using LibFn = uintptr_t (*)(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t);

uintptr_t page_collection_lock_arm(uintptr_t uc, uintptr_t start, uintptr_t end, uintptr_t a3, uintptr_t a4,
                                   uintptr_t a5) {
    static const LibFn real = library_function<LibFn>("page_collection_lock_arm");
    if (InstructionCore::skips_store_check(reinterpret_cast<const void*>(uc), start, end))
        return reinterpret_cast<uintptr_t>(&skipped_pages);
    return real(uc, start, end, a3, a4, a5);
}

uintptr_t tb_invalidate_phys_page_fast_arm(uintptr_t uc, uintptr_t pages, uintptr_t a2, uintptr_t a3, uintptr_t a4,
                                           uintptr_t a5) {
    static const LibFn real = library_function<LibFn>("tb_invalidate_phys_page_fast_arm");
    if (pages == reinterpret_cast<uintptr_t>(&skipped_pages)) return 0;
    return real(uc, pages, a2, a3, a4, a5);
}

uintptr_t page_collection_unlock_arm(uintptr_t pages, uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4,
                                     uintptr_t a5) {
    static const LibFn real = library_function<LibFn>("page_collection_unlock_arm");
    if (pages == reinterpret_cast<uintptr_t>(&skipped_pages)) return 0;
    return real(pages, a1, a2, a3, a4, a5);
}

}  // extern "C"

// Suspends the skipped store checks while the core writes memory or drops blocks itself.
class InstructionCore::HostWrite {
public:
    HostWrite() : saved_(tls_guest_stores) { tls_guest_stores = nullptr; }
    ~HostWrite() { tls_guest_stores = saved_; }
    HostWrite(const HostWrite&) = delete;
    HostWrite& operator=(const HostWrite&) = delete;

private:
    InstructionCore* saved_;
};

int InstructionCore::run_guest(uint32_t pc) {
    InstructionCore* const saved = tls_guest_stores;
    tls_guest_stores = fast_stores_ ? this : nullptr;
    const uc_err e = uc_emu_start(uc_, pc | 1u, 0xFFFFFFFFull, 0, 0);
    tls_guest_stores = saved;
    return e;
}

// Code runs from SRAM: from now on every store checks for translated blocks.
void InstructionCore::code_runs_from_sram() {
    code_in_sram_ = true;
    fast_stores_ = false;
    tls_guest_stores = nullptr;
    flush_tlb();
}

void InstructionCore::set_fast_stores(bool on) {
    const bool was = fast_stores_;
    fast_stores_ = on && fast_stores_possible_ && !code_in_sram_;
    if (was && !fast_stores_) flush_tlb();
}

InstructionCore::InstructionCore(Machine& m, const std::string& elf_path) : m_(m) {
    auto bytes = elf32::read_file(elf_path, error_);
    if (!bytes) return;
    std::string why;
    auto img = elf32::Image::parse(std::move(*bytes), why);
    if (!img) {
        error_ = elf_path + ": " + why;
        return;
    }
    if (img->machine() != elf32::EM_ARM) {
        error_ = elf_path + ": not an ARM image";
        return;
    }
    image_ = std::make_unique<elf32::Image>(std::move(*img));

    if (uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_) != UC_ERR_OK) {
        error_ = "the instruction-set emulator cannot start";
        uc_ = nullptr;
        return;
    }
    uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4);
    // The skipped store checks rely on the library's internals of this release.
    fast_stores_possible_ = uc_version(nullptr, nullptr) == kStoreCheckRelease &&
                            library_function<void*>("page_collection_lock_arm") != nullptr;
    fast_stores_ = fast_stores_possible_;
    dirty_pages_ = fast_stores_possible_ && tlb_set_dirty && tlb_flush;
    uc_mem_map(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC);
    flash_copy_.assign(kFlashSize, 0);
    sram_storage_.assign(kSramSize, 0);
    sram_ = sram_storage_.data();
    uc_mem_map_ptr(uc_, kSramBase, kSramSize, UC_PROT_ALL, sram_);
    flash_insns_.assign(kFlashSize / 2, thumb::Timing{});
    uc_mem_map(uc_, kRomBase, kRomSize, UC_PROT_READ | UC_PROT_EXEC);
    uc_mmio_map(uc_, kPeriphBase, kPeriphSize, &InstructionCore::mmio_read<kPeriphBase>, this,
                &InstructionCore::mmio_write<kPeriphBase>, this);
    uc_mmio_map(uc_, kScsBase, kScsSize, &InstructionCore::mmio_read<kScsBase>, this,
                &InstructionCore::mmio_write<kScsBase>, this);

    for (const elf32::Segment& s : image_->segments()) {
        if (s.type != elf32::PT_LOAD || s.filesz == 0) continue;
        const uint64_t end = uint64_t{s.paddr} + s.filesz;
        const bool in_flash = end <= uint64_t{kFlashBase} + kFlashSize;
        const bool in_sram = s.paddr >= kSramBase && end <= uint64_t{kSramBase} + kSramSize;
        if (!in_flash && !in_sram) {
            error_ = elf_path + ": a segment lies outside flash and SRAM at " + hex(s.paddr);
            return;
        }
        uc_mem_write(uc_, s.paddr, image_->segment_data(s), s.filesz);
        if (in_flash) std::memcpy(flash_copy_.data() + s.paddr, image_->segment_data(s), s.filesz);
    }

    // ROM: the API table, the USB table, and Thumb stubs ("b .") the code hook catches.
    std::vector<uint32_t> api(kRomApiEntries, kRomUnmodelled | 1u);
    api[ROM_API_USB] = kRomUsbTable;
    uc_mem_write(uc_, ROM_APITABLE, api.data(), api.size() * 4);
    uint32_t usb[4] = {kRomUnmodelled | 1u, kRomUnmodelled | 1u, kRomUnmodelled | 1u, kRomUnmodelled | 1u};
    usb[ROM_USB_UPDATE] = kRomUpdateUsb | 1u;
    uc_mem_write(uc_, kRomUsbTable, usb, sizeof usb);
    const uint16_t spin = 0xE7FE;
    uc_mem_write(uc_, kRomUpdateUsb, &spin, 2);
    uc_mem_write(uc_, kRomUnmodelled, &spin, 2);
    uc_mem_write(uc_, kCallReturn, &spin, 2);

    uc_hook h;
    uc_hook_add(uc_, &block_hook_, UC_HOOK_BLOCK, reinterpret_cast<void*>(&InstructionCore::hook_block), this, 1, 0);
    uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&InstructionCore::hook_intr), this, 1, 0);
    uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&InstructionCore::hook_unmapped), this, 1, 0);
    // The main loop's first instruction: the target of the unconditional branch
    // back that closes main's endless loop.
    if (const elf32::Symbol* m = image_->find_symbol("main"); m && m->size >= 4) {
        const uint32_t from = m->value & ~1u, to = from + m->size;
        std::vector<uint16_t> code(m->size / 2);
        if (uc_mem_read(uc_, from, code.data(), code.size() * 2) == UC_ERR_OK)
            for (size_t i = 0; i < code.size(); ++i) {
                if ((code[i] & 0xF800u) != 0xE000u) continue;  // B (T2)
                const int32_t off = static_cast<int32_t>(static_cast<uint32_t>(code[i] & 0x7FFu) << 21) >> 20;
                const uint32_t target = from + static_cast<uint32_t>(2 * i) + 4 + static_cast<uint32_t>(off);
                if (off < 0 && target >= from && target < to) idle_.anchor = target;
            }
    }
    reset();
    update_mode();  // every instruction boundary is a boundary by default
}

InstructionCore::~InstructionCore() {
    if (uc_) uc_close(uc_);
}

uint32_t InstructionCore::rd(int r) {
    uint32_t v = 0;
    uc_reg_read(uc_, r, &v);
    return v;
}

void InstructionCore::wr(int r, uint32_t v) { uc_reg_write(uc_, r, &v); }

void InstructionCore::read_regs(int* regs, uint32_t* out, size_t n) {
    void* ptrs[16];
    for (size_t i = 0; i < n; ++i) ptrs[i] = &out[i];
    uc_reg_read_batch(uc_, regs, ptrs, static_cast<int>(n));
}

void InstructionCore::write_regs(int* regs, const uint32_t* in, size_t n) {
    void* ptrs[16];
    for (size_t i = 0; i < n; ++i) ptrs[i] = const_cast<uint32_t*>(&in[i]);
    uc_reg_write_batch(uc_, regs, ptrs, static_cast<int>(n));
}

// An exception frame's bytes in SRAM, to stack or unstack in place (nullptr:
// outside SRAM, or code runs from SRAM and stores must go by the library).
uint8_t* InstructionCore::stack_bytes(uint32_t addr, uint32_t n) {
    if (code_in_sram_ || addr < kSramBase || addr - kSramBase > kSramSize - n) return nullptr;
    return sram_ + (addr - kSramBase);
}

uint32_t InstructionCore::load32(uint32_t addr) {
    uint32_t v = 0;
    if (uc_mem_read(uc_, addr, &v, 4) != UC_ERR_OK) fault("exception stacking read outside memory at " + hex(addr));
    return v;
}

void InstructionCore::store32(uint32_t addr, uint32_t v) {
    HostWrite host;
    if (addr < kSramBase || addr + 4 > kSramBase + kSramSize || uc_mem_write(uc_, addr, &v, 4) != UC_ERR_OK)
        fault("exception stacking write outside SRAM at " + hex(addr) + " (stack overflow?)");
}

void InstructionCore::reset() {
    if (!uc_) return;
    const uint32_t sp = load32(kFlashBase), pc = load32(kFlashBase + 4);
    wr(UC_ARM_REG_CONTROL, 0);
    wr(UC_ARM_REG_PRIMASK, 0);
    wr(UC_ARM_REG_MSP, sp);
    wr(UC_ARM_REG_LR, 0xFFFFFFFFu);
    pc_ = pc & ~1u;
    t_.primask = false;
    t_.in_handler = false;
    t_.next_seq = pc_;
    update_clock();
    idle_reset();
    if (!(pc & 1u)) fault("reset vector " + hex(pc) + " has no Thumb bit");
}

std::optional<uint32_t> InstructionCore::symbol(const std::string& name) const {
    if (!image_) return std::nullopt;
    const elf32::Symbol* s = image_->find_symbol(name);
    if (!s) {
        // A C++ function by its plain name: the one whose demangled name is name(...).
        for (const elf32::Symbol& c : image_->symbols()) {
            if (c.name.rfind("_Z", 0) != 0 || c.name.find(name) == std::string::npos) continue;
            int status = 0;
            char* d = abi::__cxa_demangle(c.name.c_str(), nullptr, nullptr, &status);
            const bool match = status == 0 && std::strncmp(d, name.c_str(), name.size()) == 0 && d[name.size()] == '(';
            std::free(d);
            if (match) {
                s = &c;
                break;
            }
        }
    }
    if (!s) return std::nullopt;
    return s->type() == elf32::STT_FUNC ? (s->value & ~1u) : s->value;
}

// Running ----------------------------------------------------------------------

Cycles InstructionCore::next_check() const {
    Cycles t = std::min(m_.sched().next_due(), target_);
    if (inject_every_) t = std::min<Cycles>(t, inject_next_);
    return t;
}

bool InstructionCore::run_until(Cycles t) {
    if (!uc_ || m_.stopped()) return false;
    reason_ = StopReason::None;
    it_waits_ = 0;
    target_ = t;
    check_at_ = m_.now();  // look at events and interrupts before the first instruction
    while (reason_ == StopReason::None && !m_.stopped()) {
        if (m_.now() >= target_ && !stepping_) {
            reason_ = StopReason::Target;
            break;
        }
        const uc_err e = static_cast<uc_err>(run_guest(pc_));
        if (e == UC_ERR_INSN_INVALID && !m_.stopped()) fault("undefined instruction");
        if (e != UC_ERR_OK && !m_.stopped()) fault(std::string("emulator: ") + uc_strerror(e));
        if (reason_ == StopReason::None && !m_.stopped()) {
            // The emulator returns from WFI and WFE: the core sleeps until the next event.
            pc_ = rd(UC_ARM_REG_PC);
            const Cycles next = std::min(m_.sched().next_due(), target_);
            const Cycles before = m_.now();
            if (next != kNever) m_.sched().advance_to(next);
            t_.sleep_cycles += m_.now() - before;
            t_.next_seq = pc_;
            check_at_ = m_.now();
        }
    }
    halt_requested_ = false;
    if (m_.stopped()) reason_ = StopReason::Stopped;
    return !m_.stopped();
}

bool InstructionCore::step() {
    stepping_ = true;
    step_count_ = 0;
    update_mode();
    run_until(m_.now());
    stepping_ = false;
    update_mode();
    return !m_.stopped();
}

void InstructionCore::halt_here(StopReason r) {
    reason_ = r;
    uc_emu_stop(uc_);
}

void InstructionCore::fault(const std::string& what) {
    if (!m_.stopped()) m_.mark_stopped(what + " (pc " + hex(pc_) + ")");
    reason_ = StopReason::Stopped;
    if (uc_) uc_emu_stop(uc_);
}

// Timing of the instruction at `addr` (decoded once for flash).
thumb::Timing InstructionCore::timing_at(uint32_t addr) {
    if (addr < kFlashSize && !flash_insns_.empty()) {
        thumb::Timing& e = flash_insns_[addr >> 1];
        if (e.cycles == 0) {
            uint16_t h[2] = {0, 0};
            uc_mem_read(uc_, addr, h, addr + 4 <= kFlashSize ? 4 : 2);
            e = thumb::decode(h[0], h[1]);
        }
        return e;
    }
    uint16_t h[2] = {0, 0};
    if (!read_code(addr, h, 4)) read_code(addr, h, 2);
    return thumb::decode(h[0], h[1]);
}

// Code, literals and vectors the core reads itself: flash from its copy, SRAM
// from its bytes, the rest (the ROM) through the library.
bool InstructionCore::read_code(uint32_t addr, void* out, uint32_t n) {
    if (addr < kFlashSize && n <= kFlashSize - addr) {
        std::memcpy(out, flash_copy_.data() + addr, n);
        return true;
    }
    if (addr - kSramBase < kSramSize && n <= kSramSize - (addr - kSramBase)) {
        std::memcpy(out, sram_ + (addr - kSramBase), n);
        return true;
    }
    return uc_mem_read(uc_, addr, out, n) == UC_ERR_OK;
}

// The pipeline refill (and the flash's wait state) of a branch from the last
// instruction to `to`, whose timing is `d`.
Cycles InstructionCore::refill(uint32_t to, const thumb::Timing& d) const {
    Cycles p = t_.last_kind == thumb::kBranchImm ? 1 : 2;  // else a load or register write to the PC
    if (d.size == 4 && (to & 2u)) ++p;
    if (t_.flash_waits && to < kFlashSize && ((to ^ t_.last_addr) & ~7u) != 0) ++p;
    return p;
}

// Cycles of the instruction at `addr`, whose timing is `d`, about to run after the last one.
inline Cycles InstructionCore::insn_cycles(uint32_t addr, const thumb::Timing& d) {
    if (model_ == CycleModel::Simple) {
        const Cycles c = addr == t_.next_seq ? 1 : 2;
        t_.last_kind = d.kind;
        t_.next_seq = addr + d.size;
        return c;
    }
    Cycles c = d.cycles;
    if (addr != t_.next_seq) c += refill(addr, d);
    else if (t_.last_ls && (d.kind == thumb::kLoad || d.kind == thumb::kStore)) c -= 1;
    if (d.kind == thumb::kLiteral) {
        if (t_.flash_waits && addr < kFlashSize) c += 1;
    } else if (d.kind == thumb::kUdiv || d.kind == thumb::kSdiv) [[unlikely]] {
        c += divide_cycles(rd(kUcReg[d.regs >> 4]), rd(kUcReg[d.regs & 0xFu]), d.kind == thumb::kSdiv) - d.cycles;
    }
    t_.last_kind = d.kind;
    t_.last_ls = d.ls;
    t_.last_addr = addr;
    t_.next_seq = addr + d.size;
    return c;
}

// The block at `addr` of `size` bytes: its instructions and the cycles they take
// run straight through (divides at their longest).
const InstructionCore::BlockLength& InstructionCore::block_timing(uint32_t addr, uint32_t size) {
    BlockLength& e = block_len_[(addr >> 1) % kBlockCacheSize];
    if (e.addr == addr && e.size == size) return e;
    e = BlockLength{};
    e.addr = addr;
    e.size = size;
    bool last_ls = false;
    for (uint32_t at = addr; at < addr + size;) {
        const thumb::Timing d = timing_at(at);
        Cycles c = d.cycles;
        if (at == addr) e.first = d;
        else if (last_ls && (d.kind == thumb::kLoad || d.kind == thumb::kStore)) c -= 1;
        if (d.kind == thumb::kLiteral && t_.flash_waits && at < kFlashSize) c += 1;
        e.cycles += c;
        ++e.n;
        last_ls = d.ls;
        e.last_kind = d.kind;
        e.last_addr = at;
        e.masks = e.masks || d.kind == thumb::kMask;
        at += d.size;
    }
    e.last_ls = last_ls;
    return e;
}

void InstructionCore::hook_block(uc_struct*, uint64_t addr, uint32_t size, void* self) {
    auto* c = static_cast<InstructionCore*>(self);
    const uint32_t a = static_cast<uint32_t>(addr);
    c->watch_sram_code(a);
    if (c->precise_) return;
    c->pc_ = a;
    if (c->t_.last_kind == thumb::kMask) c->mask_changed();
    if (a == c->idle_.anchor) c->main_loop_pass();
    if (c->m_.now() >= c->check_at_ || c->slow_ || (a & 0xFF000000u) == kRomBase) {
        if (c->boundary(a)) return;
    }
    if (c->idle_ok_ && !c->slow_ && c->t_.last_addr == a + 2 && size == 4) {
        const thumb::Timing d = c->timing_at(a);
        if (d.delay) c->skip_delay(a, d);
    }
    const BlockLength& b = c->block_timing(a, size);
    c->instructions_ += b.n;
    Cycles cycles = b.cycles;
    if (c->model_ == CycleModel::Simple) cycles = b.n + (a == c->t_.next_seq ? 0 : 1);
    else if (a != c->t_.next_seq) cycles += c->refill(a, b.first);
    else if (c->t_.last_ls && (b.first.kind == thumb::kLoad || b.first.kind == thumb::kStore)) cycles -= 1;
    c->m_.sched().advance(cycles);
    c->t_.last_kind = b.masks ? thumb::kMask : b.last_kind;
    c->t_.last_ls = b.last_ls;
    c->t_.last_addr = b.last_addr;
    c->t_.next_seq = a + size;
}

void InstructionCore::update_mode() {
    const bool want = stepping_ || !breakpoints_.empty() || !watchpoints_.empty() || !probes_.empty() ||
                      inject_every_ != 0 || jitter_spread_ != 0 || force_precise_;
    update_slow();
    idle_ok_ = idle_skip_ && idle_.anchor != 0 && !stepping_ && breakpoints_.empty() && watchpoints_.empty() &&
               probes_.empty() && inject_every_ == 0 && jitter_spread_ == 0;
    if (!idle_ok_) idle_reset();
    if (want == precise_ || !uc_) return;
    if (want) {
        // The instruction hook does the block hook's work too: one callback an instruction.
        uc_hook_add(uc_, &code_hook_, UC_HOOK_CODE, reinterpret_cast<void*>(&InstructionCore::hook_code), this, 1, 0);
        uc_hook_del(uc_, block_hook_);
    } else {
        uc_hook_add(uc_, &block_hook_, UC_HOOK_BLOCK, reinterpret_cast<void*>(&InstructionCore::hook_block), this, 1,
                    0);
        uc_hook_del(uc_, code_hook_);
    }
    precise_ = want;
    drop_translations();  // hooks are compiled into the translated blocks
}

// Drops the translated blocks of every memory that holds code. A full flush of
// the library's translation cache would first clear its whole code buffer (1 GiB
// touched, seconds); dropping the blocks by address range costs microseconds.
void InstructionCore::drop_translations() {
    HostWrite host;
    block_len_.fill({});
    uc_ctl_remove_cache(uc_, kFlashBase, kFlashBase + kFlashSize);
    uc_ctl_remove_cache(uc_, kSramBase, kSramBase + kSramSize);
    uc_ctl_remove_cache(uc_, kRomBase, kRomBase + kRomSize);
}

void InstructionCore::set_precise(bool on) {
    force_precise_ = on;
    update_mode();
}

// Every instruction: most are plain flash code with nothing due at their
// boundary, whose cycles this leaf charges; the rest take hook_code_slow.
void InstructionCore::hook_code(uc_struct*, uint64_t addr, uint32_t, void* self) {
    auto* c = static_cast<InstructionCore*>(self);
    const uint32_t a = static_cast<uint32_t>(addr);
    Scheduler& sched = c->m_.sched();
    Timing& t = c->t_;
    if (a < kFlashSize && sched.now() < c->check_at_ && !c->slow_ && t.last_kind != thumb::kMask &&
        a != c->idle_.anchor && c->model_ == CycleModel::CortexM4) [[likely]] {
        const thumb::Timing& d = c->flash_insns_[a >> 1];
        if (d.cycles != 0 && !d.delay && d.kind != thumb::kUdiv && d.kind != thumb::kSdiv) [[likely]] {
            c->pc_ = a;
            Cycles cycles = d.cycles;  // as insn_cycles
            if (a != t.next_seq) cycles += c->refill(a, d);
            else if (t.last_ls && (d.kind == thumb::kLoad || d.kind == thumb::kStore)) cycles -= 1;
            if (d.kind == thumb::kLiteral && t.flash_waits) cycles += 1;
            t.last_kind = d.kind;
            t.last_ls = d.ls;
            t.last_addr = a;
            t.next_seq = a + d.size;
            ++c->instructions_;
            sched.advance(cycles);
            return;
        }
    }
    c->hook_code_slow(a);
}

void InstructionCore::hook_code_slow(uint32_t a) {
    InstructionCore* const c = this;
    c->pc_ = a;
    if (c->t_.last_kind == thumb::kMask) c->mask_changed();
    if (a == c->idle_.anchor) c->main_loop_pass();
    Scheduler& sched = c->m_.sched();
    if (sched.now() >= c->check_at_ || c->slow_ || a >= kFlashSize) [[unlikely]] {
        c->watch_sram_code(a);
        if ((sched.now() >= c->check_at_ || c->slow_ || (a & 0xFF000000u) == kRomBase) && c->boundary(a)) return;
    }
    const thumb::Timing* d = a < kFlashSize ? &c->flash_insns_[a >> 1] : nullptr;
    thumb::Timing other;
    if (!d || d->cycles == 0) [[unlikely]] {
        other = c->timing_at(a);
        d = &other;
    }
    if (d->delay && c->idle_ok_ && !c->slow_ && c->t_.last_addr == a + 2) c->skip_delay(a, *d);
    ++c->instructions_;
    sched.advance(c->insn_cycles(a, *d));
}

// At the head of a delay loop, reached from its own bne: the turns before the
// last, up to the next event, change nothing but the counter, the clock and
// the instruction count (the flags the last turn's subs sets anew).
void InstructionCore::skip_delay(uint32_t a, const thumb::Timing& d) {
    const int reg = kUcReg[d.regs];
    const uint32_t n = rd(reg);
    if (n < 2) return;
    // One turn, as the model charges it: subs reached by the taken bne, then the bne.
    const Cycles turn = model_ == CycleModel::Simple ? 3 : 2 + refill(a, d);
    const Cycles now = m_.now(), until = next_check();
    if (until <= now || until == kNever) return;
    // This boundary has been looked at already: the turns end before the next
    // event, which the next boundary that reaches it takes.
    const uint64_t k = std::min<uint64_t>(n - 1, (until - 1 - now) / turn);
    if (k == 0) return;
    wr(reg, static_cast<uint32_t>(n - k));
    m_.sched().advance(k * turn);
    instructions_ += 2 * k;
}

// The last instruction may have changed PRIMASK: look at it.
void InstructionCore::mask_changed() {
    t_.last_kind = thumb::kPlain;
    set_primask(rd(UC_ARM_REG_PRIMASK) & 1u);
}

void InstructionCore::set_primask(bool on) {
    if (on == t_.primask) return;
    const Cycles now = m_.now();
    t_.primask = on;
    if (on) {
        t_.mask_since = now;
        t_.mask_pc = pc_;
    } else {
        const Cycles since = std::max(t_.mask_since, t_.window_start);
        if (now - since > t_.longest_masked) {
            t_.longest_masked = now - since;
            t_.longest_masked_pc = t_.mask_pc;
        }
        check_at_ = 0;  // an interrupt held off may be taken now
    }
}

// Keeps the time at which each enabled interrupt became pending.
void InstructionCore::note_pending() {
    const Scs::State& s = m_.scs().state();
    const Cycles now = m_.now();
    for (unsigned w = 0; w < t_.pend_seen.size() && w < Scs::kWords; ++w) {
        uint32_t want = s.ready[w];
        for (uint32_t act = s.active_bits[w]; act != 0; act &= act - 1) {
            const unsigned irq = w * 32 + static_cast<unsigned>(__builtin_ctz(act));
            if (s.enable[irq] && (s.pend[irq] || s.line[irq])) want |= 1u << (irq % 32);
        }
        for (uint32_t fresh = want & ~t_.pend_seen[w]; fresh != 0; fresh &= fresh - 1) {
            const unsigned v = 16 + w * 32 + static_cast<unsigned>(__builtin_ctz(fresh));
            if (v < t_.pending_since.size()) t_.pending_since[v] = now;
        }
        t_.pend_seen[w] = want;
    }
    const bool st = s.systick_pending;
    if (st && !t_.systick_seen) t_.pending_since[15] = now;
    t_.systick_seen = st;
}

// The handler of `vector` is about to run its first instruction; its entry began at `started`.
void InstructionCore::entered(unsigned v, Cycles started) {
    const Cycles now = m_.now();
    if (v < t_.pending_since.size() && v >= 15) {
        // Pended and entered with no look in between (tail-chained on a return,
        // say): its stamp is an older pend's, so it counts from its entry.
        const unsigned w = v == 15 ? 0 : (v - 16) / 32;
        const bool seen = v == 15 ? t_.systick_seen
                                  : w < t_.pend_seen.size() && ((t_.pend_seen[w] >> ((v - 16) % 32)) & 1u);
        const Cycles since = std::max(seen ? t_.pending_since[v] : started, t_.window_start);
        const Cycles latency = now > since ? now - since : 0;
        if (latency > t_.worst_latency) {
            t_.worst_latency = latency;
            t_.worst_latency_vector = v;
        }
        if (v == 15) t_.systick_seen = false;
        else t_.pend_seen[(v - 16) / 32] &= ~(1u << ((v - 16) % 32));  // pending again from here on is new
    }
    if (!t_.in_handler) {
        t_.in_handler = true;
        t_.handler_since = started;
    }
}

void InstructionCore::update_clock() { t_.flash_waits = m_.sysclk_hz() > 40'000'000u; }

InstructionCore::Load InstructionCore::load() const {
    Load l;
    const Cycles now = m_.now();
    l.cycles = now - t_.window_start;
    l.handler_cycles = t_.handler_cycles + (t_.in_handler ? now - std::max(t_.handler_since, t_.window_start) : 0);
    l.sleep_cycles = t_.sleep_cycles;
    l.worst_latency = t_.worst_latency;
    l.worst_latency_vector = t_.worst_latency_vector;
    l.longest_masked = t_.longest_masked;
    l.longest_masked_pc = t_.longest_masked_pc;
    if (t_.primask) {
        const Cycles open = now - std::max(t_.mask_since, t_.window_start);
        if (open > l.longest_masked) {
            l.longest_masked = open;
            l.longest_masked_pc = t_.mask_pc;
        }
    }
    l.instructions = instructions_ - t_.window_instructions;
    l.exceptions = exceptions_ - t_.window_exceptions;
    l.skipped_passes = t_.skipped_passes;
    return l;
}

void InstructionCore::reset_counters() {
    t_.window_start = m_.now();
    t_.handler_cycles = t_.sleep_cycles = t_.worst_latency = t_.longest_masked = 0;
    t_.worst_latency_vector = 0;
    t_.longest_masked_pc = 0;
    t_.window_instructions = instructions_;
    t_.window_exceptions = exceptions_;
    t_.skipped_passes = 0;
}

// Idle passes -------------------------------------------------------------------
// At the main loop's first instruction: a pass that left everything as it found
// it, and read the same as the one before, repeats until something changes, and
// nothing changes before the next event: the passes up to it are skipped whole.
void InstructionCore::main_loop_pass() {
    const uint64_t skipped = idle_ok_ ? idle_pass() : 0;
    if (on_main_loop) on_main_loop(skipped, idle_.last_cycles);  // the pass just ended: the skipped ones' length
}

uint64_t InstructionCore::idle_pass() {
    IdleWatch& w = idle_;
    uint64_t skipped = 0;
    const Cycles now = m_.now();
    const uint64_t instr = instructions_ - w.start_instr;
    const Cycles cycles = now - w.start;
    const bool quiet = w.quiet && !t_.in_handler && instr > 0 && !m_.on_access;
    const bool same = quiet && w.last_quiet && instr == w.last_instr && cycles == w.last_cycles &&
                      w.reads == w.last_reads;
    if (same && w.snapshot && idle_state_repeats()) {
        const Cycles until = next_check();
        if (until > now && until != kNever) {
            const uint64_t k = (until - now) / cycles;
            skipped = k;
            m_.sched().advance(k * cycles);
            instructions_ += k * instr;
            t_.skipped_passes += k;
        }
    } else if (same) {
        // The state at this pass's start, to compare at its end.
        uint32_t* vals[19];
        void* ptrs[19];
        for (unsigned i = 0; i < 19; ++i) ptrs[i] = vals[i] = &w.regs[i];
        static int regs[19] = {UC_ARM_REG_R0,      UC_ARM_REG_R1,      UC_ARM_REG_R2,     UC_ARM_REG_R3,
                               UC_ARM_REG_R4,      UC_ARM_REG_R5,      UC_ARM_REG_R6,     UC_ARM_REG_R7,
                               UC_ARM_REG_R8,      UC_ARM_REG_R9,      UC_ARM_REG_R10,    UC_ARM_REG_R11,
                               UC_ARM_REG_R12,     UC_ARM_REG_SP,      UC_ARM_REG_LR,     UC_ARM_REG_XPSR,
                               UC_ARM_REG_PRIMASK, UC_ARM_REG_CONTROL, UC_ARM_REG_BASEPRI};
        uc_reg_read_batch(uc_, regs, ptrs, 19);
        w.sram.assign(sram_, sram_ + kSramSize);
        w.snapshot = (w.regs[17] & kControlFpca) == 0;  // FPU registers in use: not compared, no skipping
    } else {
        w.snapshot = false;
    }
    w.last_quiet = quiet;
    w.last_instr = instr;
    w.last_cycles = cycles;
    w.last_reads = w.reads;
    w.quiet = true;
    w.reads = 0;
    w.start_instr = instructions_;
    w.start = m_.now();
    return skipped;
}

bool InstructionCore::idle_state_repeats() {
    static int regs[19] = {UC_ARM_REG_R0,   UC_ARM_REG_R1,      UC_ARM_REG_R2,      UC_ARM_REG_R3,     UC_ARM_REG_R4,
                           UC_ARM_REG_R5,   UC_ARM_REG_R6,      UC_ARM_REG_R7,      UC_ARM_REG_R8,     UC_ARM_REG_R9,
                           UC_ARM_REG_R10,  UC_ARM_REG_R11,     UC_ARM_REG_R12,     UC_ARM_REG_SP,     UC_ARM_REG_LR,
                           UC_ARM_REG_XPSR, UC_ARM_REG_PRIMASK, UC_ARM_REG_CONTROL, UC_ARM_REG_BASEPRI};
    uint32_t now[19];
    void* ptrs[19];
    for (unsigned i = 0; i < 19; ++i) ptrs[i] = &now[i];
    uc_reg_read_batch(uc_, regs, ptrs, 19);
    return std::memcmp(now, idle_.regs.data(), sizeof now) == 0 &&
           std::memcmp(sram_, idle_.sram.data(), kSramSize) == 0;
}

void InstructionCore::set_idle_skip(bool on) {
    idle_skip_ = on;
    update_mode();
}

void InstructionCore::update_slow() {
    slow_ = poll_irqs_ || halt_requested_ || watch_pending_ || stepping_ || !breakpoints_.empty() ||
            skip_bp_ != kNoSkip || !probes_.empty();
}

// Instructions an IT instruction may still govern at `a`: an IT opcode (0xBFxy,
// mask y non-zero) in the 16 bytes before whose block, counted on from it (4 less
// the mask's trailing zeros, 16- and 32-bit instructions told apart), reaches `a`.
// Taking no exception there keeps the IT state out of the stacked xPSR; a false
// match (the pattern inside another instruction or data) only defers it.
bool InstructionCore::maybe_in_it_block(uint32_t a) {
    uint16_t h[8];
    const uint32_t from = a >= 16 ? a - 16 : 0;
    if (from >= a || !read_code(from, h, a - from)) return false;
    const uint32_t n = (a - from) / 2;
    for (uint32_t i = 0; i < n; ++i) {
        if ((h[i] & 0xFF00u) != 0xBF00u || (h[i] & 0x000Fu) == 0) continue;
        unsigned left = 4u - static_cast<unsigned>(__builtin_ctz(h[i] & 0xFu));
        uint32_t j = i + 1;
        for (; left != 0 && j < n; --left) j += (h[j] >> 11) >= 0x1Du ? 2 : 1;
        if (left != 0 || j > n) return true;  // `a` is in the block, or inside one of its instructions
    }
    return false;
}

// A run halted inside an IT block would start the block over when resumed and
// run its first instructions again: a halt waits for the block's end (four
// instructions at most; the look-back may also see a block already over).
bool InstructionCore::halt_waits_for_it_block(uint32_t a) {
    if (it_waits_ < 4 && maybe_in_it_block(a)) {
        ++it_waits_;
        return true;
    }
    it_waits_ = 0;
    return false;
}

bool InstructionCore::boundary(uint32_t a) {
    if (reason_ != StopReason::None || m_.stopped()) {  // already stopping: this one does not run
        uc_emu_stop(uc_);
        return true;
    }
    if ((a & 0xFF000000u) == kRomBase) {
        if (a == kCallReturn) {
            halt_here(StopReason::CallReturned);
            return true;
        }
        if (a == kRomUpdateUsb)
            m_.enter_boot_loader(rd(UC_ARM_REG_R0) ? "UpdateUSB with a descriptor table" : "UpdateUSB(0)");
        else fault("call of a ROM function that is not modelled, from " + hex(rd(UC_ARM_REG_LR) & ~1u));
        reason_ = StopReason::Stopped;
        uc_emu_stop(uc_);
        return true;
    }
    if (stepping_ && step_count_++ > 0) {
        // The step's instruction has run: an exception it pended, or that came due
        // meanwhile, is entered first, and the step ends at the handler's first instruction.
        if (step_count_ == 2 && step_takes_exception(a)) return true;
        halt_here(StopReason::Step);
        return true;
    }
    if (watch_pending_ && !halt_waits_for_it_block(a)) {
        watch_pending_ = false;
        update_slow();
        halt_here(StopReason::Watchpoint);
        return true;
    }
    if (halt_requested_ && !halt_waits_for_it_block(a)) {
        halt_requested_ = false;
        update_slow();
        halt_here(StopReason::HaltRequest);
        return true;
    }
    if (!probes_.empty()) {
        const auto probe = probes_.find(a);
        if (probe != probes_.end()) probe->second();
    }
    if (skip_bp_ == a) {
        skip_bp_ = kNoSkip;
        update_slow();
    } else if (!breakpoints_.empty() && breakpoints_.count(a)) {
        skip_bp_ = a;  // resuming runs this instruction
        update_slow();
        halt_here(StopReason::Breakpoint);
        return true;
    }
    const Cycles now = m_.now();
    if (now >= check_at_) {
        if (m_.sched().run_due()) idle_.quiet = false;
        note_pending();
        if (m_.stopped()) {
            reason_ = StopReason::Stopped;
            uc_emu_stop(uc_);
            return true;
        }
        if (inject_every_ && now >= inject_next_) {
            m_.scs().pend_irq(inject_irq_);
            inject_rng_ = inject_rng_ * 6364136223846793005ull + 1442695040888963407ull;
            inject_next_ = now + 1 + (inject_rng_ >> 33) % (2 * uint64_t{inject_every_});
        }
        if (now >= target_ && !stepping_ && !halt_waits_for_it_block(a)) {
            halt_here(StopReason::Target);
            return true;
        }
        check_at_ = next_check();
        if (take_exception(a)) return true;
    } else if (poll_irqs_ && take_exception(a)) {
        return true;
    }
    return false;
}

bool InstructionCore::step_takes_exception(uint32_t a) {
    if (m_.now() >= check_at_) {
        if (m_.sched().run_due()) idle_.quiet = false;
        check_at_ = next_check();
    }
    note_pending();
    if (m_.stopped()) {
        reason_ = StopReason::Stopped;
        uc_emu_stop(uc_);
        return true;
    }
    return take_exception(a);
}

bool InstructionCore::take_exception(uint32_t return_addr) {
    const bool primask = t_.primask;
    unsigned v = m_.scs().next_vector(primask);
    // PRIMASK is looked at when an instruction changes it; an IT block defers by one boundary.
    poll_irqs_ = v != 0 && maybe_in_it_block(return_addr);
    if (v != 0 && poll_irqs_) v = 0;  // inside an IT block: at the next boundary
    if (v != 0 && jitter_spread_ != 0 && (jitter_.irq < 0 || v == 16u + unsigned(jitter_.irq)) &&
        jitter_defers(return_addr)) {
        poll_irqs_ = true;  // look again at the next boundary
        // The exceptions the jitter does not move are taken as usual meanwhile.
        v = jitter_.irq < 0 ? 0 : m_.scs().next_vector(primask, jitter_.irq);
    }
    update_slow();
    if (v == 0) return false;
    exception_entry(v, return_addr, kEntryCycles);
    return true;
}

bool InstructionCore::jitter_defers(uint32_t addr) {
    const bool anywhere = jitter_.from == jitter_.to;
    const bool inside = addr >= jitter_.from && addr < jitter_.to;
    const bool waited_enough = ++jitter_waited_ >= jitter_.max_wait;
    if (!anywhere && !inside && !waited_enough) return true;
    if (jitter_wait_ < 0) {
        jitter_rng_ = jitter_rng_ * 6364136223846793005ull + 1442695040888963407ull;
        jitter_wait_ = static_cast<int64_t>((jitter_rng_ >> 33) % jitter_spread_);
    }
    if (jitter_wait_ > 0 && !waited_enough) {
        --jitter_wait_;
        return true;
    }
    if (!anywhere && inside) ++aimed_;
    jitter_wait_ = -1;
    jitter_waited_ = 0;
    return false;
}

void InstructionCore::exception_entry(unsigned v, uint32_t return_addr, Cycles entry_cycles) {
    const Cycles started = m_.now();
    const bool m4 = model_ == CycleModel::CortexM4;
    if (!m4) entry_cycles = kEntryCycles;
    // Late arrival: an exception of higher priority that becomes pending while
    // this one's frame is stacked is the one whose vector is fetched.
    const Cycles done = started + entry_cycles;
    const int held = jitter_spread_ != 0 ? jitter_.irq : -1;
    while (m4 && m_.sched().next_due() < done && !m_.stopped()) {
        m_.sched().advance_to(m_.sched().next_due());
        m_.sched().run_due();
        const unsigned late = jitter_spread_ != 0 && held < 0 ? 0 : m_.scs().next_vector(t_.primask, held);
        if (late != 0 && late != v && m_.scs().next_vector(t_.primask) == late) v = late;
    }
    if (m_.stopped()) return;
    m_.sched().advance_to(done);
    idle_.quiet = false;
    // CONTROL, IPSR, SP, xPSR, then the frame's r0-r3, r12, lr.
    static int kEntryRegs[] = {UC_ARM_REG_CONTROL, UC_ARM_REG_IPSR, UC_ARM_REG_SP, UC_ARM_REG_XPSR, UC_ARM_REG_R0,
                               UC_ARM_REG_R1,      UC_ARM_REG_R2,   UC_ARM_REG_R3, UC_ARM_REG_R12,  UC_ARM_REG_LR};
    uint32_t got[std::size(kEntryRegs)];
    read_regs(kEntryRegs, got, std::size(kEntryRegs));
    const uint32_t control = got[0];
    const uint32_t ipsr = got[1] & 0x1FFu;
    if (ipsr == 0 && (control & kControlSpsel)) {
        fault("exception entry from thread mode on the process stack, which this core does not model");
        return;
    }
    const bool fp = control & kControlFpca;
    const uint32_t frame = fp ? 0x68 : 0x20;
    uint32_t sp = got[2];
    const bool realign = sp & 4u;
    sp = (sp - frame) & ~7u;
    const uint32_t xpsr = got[3];
    const uint32_t words[8] = {got[4],
                               got[5],
                               got[6],
                               got[7],
                               got[8],
                               got[9],
                               return_addr & ~1u,
                               (xpsr & ~kXpsrAlign) | (realign ? kXpsrAlign : 0)};
    if (uint8_t* at = stack_bytes(sp, sizeof words)) std::memcpy(at, words, sizeof words);
    else
        for (unsigned i = 0; i < 8; ++i) store32(sp + 4 * i, words[i]);
    if (fp) {
        for (unsigned i = 0; i < 16; ++i) store32(sp + 0x20 + 4 * i, rd(UC_ARM_REG_S0 + static_cast<int>(i)));
        store32(sp + 0x60, rd(UC_ARM_REG_FPSCR));
    }
    if (m_.stopped()) return;
    const uint32_t entry = m_.scs().vtor() + 4 * v;
    uint32_t handler = 0;
    if (!read_code(entry, &handler, 4)) {
        fault("vector " + std::to_string(v) + " fetched outside memory at " + hex(entry));
        return;
    }
    if (!(handler & 1u)) {
        fault("vector " + std::to_string(v) + " at " + hex(entry) + " holds " + hex(handler) + ", not a Thumb handler");
        return;
    }
    const uint32_t lr = (fp ? 0xFFFFFFE1u : 0xFFFFFFF1u) | (ipsr == 0 ? 0x8u : 0u);
    const uint32_t new_xpsr = (xpsr & 0xF80F0000u) | kXpsrThumb | v;
    if (fp) {
        static int kSet[] = {UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_CONTROL, UC_ARM_REG_XPSR};
        const uint32_t set[] = {sp, lr, control & ~kControlFpca, new_xpsr};
        write_regs(kSet, set, 4);
    } else {
        static int kSet[] = {UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_XPSR};
        const uint32_t set[] = {sp, lr, new_xpsr};
        write_regs(kSet, set, 3);
    }
    m_.scs().enter(v);
    ++exceptions_;
    pc_ = handler & ~1u;
    if (m4) {
        // The vector fetch and the handler's first fetch, from flash past its prefetch buffer.
        if (t_.flash_waits && pc_ < kFlashSize) m_.sched().advance(1);
        t_.next_seq = pc_;
        t_.last_kind = thumb::kPlain;
        t_.last_ls = false;
    }
    check_at_ = m_.now();
    entered(v, started);
    note_pending();
    if (on_exception) on_exception(v, true);
    wr(UC_ARM_REG_PC, handler);
}

void InstructionCore::exception_return(uint32_t exc) {
    const unsigned kind = exc & 0xFu;
    if ((exc & 0xFFFFFFE0u) != 0xFFFFFFE0u || (kind != 1 && kind != 9 && kind != 0xD)) {
        fault("bad EXC_RETURN " + hex(exc));
        return;
    }
    if (kind == 0xD) {
        fault("exception return to the process stack, which this core does not model");
        return;
    }
    static int kReturnRegs[] = {UC_ARM_REG_IPSR, UC_ARM_REG_SP};
    uint32_t got[2];
    read_regs(kReturnRegs, got, 2);
    const unsigned v = got[0] & 0x1FFu;
    if (v == 0) {
        fault("exception return in thread mode");
        return;
    }
    const bool fp = !(exc & 0x10u);
    uint32_t sp = got[1];
    uint32_t w[8];
    if (const uint8_t* at = stack_bytes(sp, sizeof w)) std::memcpy(w, at, sizeof w);
    else
        for (unsigned i = 0; i < 8; ++i) w[i] = load32(sp + 4 * i);
    uint32_t s[17] = {};
    if (fp)
        for (unsigned i = 0; i < 17; ++i) s[i] = load32(sp + 0x20 + 4 * i);
    if (m_.stopped()) return;
    const unsigned to = w[7] & 0x1FFu;
    if ((kind == 9) != (to == 0)) {
        fault("EXC_RETURN " + hex(exc) + " does not match the stacked exception number " + std::to_string(to));
        return;
    }
    sp += (fp ? 0x68 : 0x20) + ((w[7] & kXpsrAlign) ? 4 : 0);
    m_.scs().leave(v);
    if (on_exception) on_exception(v, false);
    static int kFrame[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR};
    write_regs(kFrame, w, 6);
    if (fp) {
        for (unsigned i = 0; i < 16; ++i) wr(UC_ARM_REG_S0 + static_cast<int>(i), s[i]);
        wr(UC_ARM_REG_FPSCR, s[16]);
        wr(UC_ARM_REG_CONTROL, rd(UC_ARM_REG_CONTROL) | kControlFpca);
    }
    static int kSpXpsr[] = {UC_ARM_REG_SP, UC_ARM_REG_XPSR};
    const uint32_t last[] = {sp, (w[7] & ~kXpsrAlign) | kXpsrThumb};
    write_regs(kSpXpsr, last, 2);
    idle_.quiet = false;
    pc_ = w[6] & ~1u;
    // Tail-chaining: a pending exception that may run now is entered before
    // any instruction of the interrupted code, in 6 cycles instead of an
    // unstacking and a stacking (the frame is the same).
    const int held = jitter_spread_ != 0 ? jitter_.irq : -1;  // the jitter decides when that one comes
    const bool m4 = model_ == CycleModel::CortexM4;
    if (!m4) m_.sched().advance(kReturnCycles);
    const unsigned next = held < 0 && jitter_spread_ != 0 ? 0 : m_.scs().next_vector(t_.primask, held);
    if (next) {
        exception_entry(next, pc_, kTailChainCycles);
        return;
    }
    if (m4) {
        m_.sched().advance(kReturnCycles);
        if (t_.flash_waits && pc_ < kFlashSize) m_.sched().advance(1);  // the refetch of the interrupted code
        t_.next_seq = pc_;
        t_.last_kind = thumb::kPlain;
        t_.last_ls = false;
    }
    if (to == 0 && t_.in_handler) {
        t_.in_handler = false;
        t_.handler_cycles += m_.now() - std::max(t_.handler_since, t_.window_start);
    }
    check_at_ = m_.now();
    note_pending();
    wr(UC_ARM_REG_PC, pc_ | 1u);
}

void InstructionCore::hook_intr(uc_struct*, uint32_t intno, void* self) {
    auto* c = static_cast<InstructionCore*>(self);
    const uint32_t pc = c->rd(UC_ARM_REG_PC);
    switch (intno) {
        case kExcpExceptionExit: c->exception_return(pc | 1u); return;
        case kExcpBkpt:
            c->pc_ = pc;
            c->halt_here(StopReason::Breakpoint);
            return;
        case kExcpUdef:
            c->pc_ = pc;
            c->fault("undefined instruction");
            return;
        case kExcpNocp:
            c->pc_ = pc;
            c->fault("coprocessor instruction with the coprocessor off");
            return;
        case kExcpInvState:
            c->pc_ = pc;
            c->fault("invalid state (branch to an address without the Thumb bit)");
            return;
        case kExcpUnaligned:
            c->pc_ = pc;
            c->fault("unaligned access");
            return;
        case kExcpSwi:
            c->pc_ = pc;
            c->fault("SVC, which the firmware does not use");
            return;
        default:
            c->pc_ = pc;
            c->fault("processor exception " + std::to_string(intno));
            return;
    }
}

bool InstructionCore::hook_unmapped(uc_struct*, int type, uint64_t addr, int size, int64_t, void* self) {
    auto* c = static_cast<InstructionCore*>(self);
    const char* what = "access";
    switch (type) {
        case UC_MEM_READ_UNMAPPED:
        case UC_MEM_READ_PROT: what = "read"; break;
        case UC_MEM_WRITE_UNMAPPED: what = "write"; break;
        case UC_MEM_WRITE_PROT: what = "write of read-only memory"; break;
        case UC_MEM_FETCH_UNMAPPED:
        case UC_MEM_FETCH_PROT: what = "instruction fetch"; break;
        default: break;
    }
    char buf[128];
    std::snprintf(buf, sizeof buf, "bus fault: %d-bit %s at address 0x%08X", size * 8, what,
                  static_cast<uint32_t>(addr));
    c->fault(buf);
    return false;
}

// Peripherals -------------------------------------------------------------------

template <uint32_t Base>
uint64_t InstructionCore::mmio_read(uc_struct*, uint64_t off, unsigned size, void* self) {
    return static_cast<InstructionCore*>(self)->bus_read(Base + static_cast<uint32_t>(off), size);
}

template <uint32_t Base>
void InstructionCore::mmio_write(uc_struct*, uint64_t off, unsigned size, uint64_t value, void* self) {
    static_cast<InstructionCore*>(self)->bus_write(Base + static_cast<uint32_t>(off), static_cast<uint32_t>(value),
                                                   size);
}

uint64_t InstructionCore::bus_read(uint32_t addr, unsigned size) {
    m_.sched().advance(Machine::kAccessCycles - 1);
    check_at_ = 0;
    if (m_.stopped()) return 0;
    const Bus::Region* r = m_.bus().find(addr);
    if (!r || addr % size != 0 || (r->gate && !r->gate())) {
        fault(m_.bus().check(addr, size, false));
        return 0;
    }
    const uint32_t v = r->p->read(addr - r->base, size);
    idle_.reads = (idle_.reads ^ (uint64_t{addr} << 32 | v)) * 0x9E3779B97F4A7C15ull;
    if (m_.on_access) m_.on_access({m_.now(), addr, v, size, false});
    if (m_.stopped()) fault("stopped");
    return v;
}

void InstructionCore::bus_write(uint32_t addr, uint32_t value, unsigned size) {
    m_.sched().advance(Machine::kAccessCycles - 1);
    check_at_ = 0;
    if (m_.stopped()) return;
    const Bus::Region* r = m_.bus().find(addr);
    if (!r || addr % size != 0 || (r->gate && !r->gate())) {
        fault(m_.bus().check(addr, size, true));
        return;
    }
    r->p->write(addr - r->base, value, size);
    idle_.quiet = false;
    if (addr - SYSCTL_BASE < PERIPH_BLOCK_SIZE) update_clock();  // the clock follows the system control registers
    if (m_.on_access) m_.on_access({m_.now(), addr, value, size, true});
    if (m_.stopped()) fault("stopped");
}

// Debug interface -----------------------------------------------------------------

uint32_t InstructionCore::reg(unsigned n) {
    if (n >= kNumRegs || !uc_) return 0;
    if (n == PC) return pc_;
    return rd(kUcReg[n]);
}

void InstructionCore::set_reg(unsigned n, uint32_t value) {
    if (n >= kNumRegs || !uc_) return;
    idle_reset();
    if (n == PC) {
        pc_ = value & ~1u;
        return;
    }
    wr(kUcReg[n], value);
    if (n == PRIMASK) set_primask(value & 1u);
}

namespace {
bool inside(uint32_t addr, size_t n, uint32_t base, uint32_t size) {
    return addr >= base && uint64_t{addr} + n <= uint64_t{base} + size;
}
}  // namespace

bool InstructionCore::read_memory(uint32_t addr, void* out, size_t n) {
    if (!uc_) return false;
    if (!inside(addr, n, kFlashBase, kFlashSize) && !inside(addr, n, kSramBase, kSramSize) &&
        !inside(addr, n, kRomBase, kRomSize))
        return false;
    return uc_mem_read(uc_, addr, out, n) == UC_ERR_OK;
}

bool InstructionCore::write_memory(uint32_t addr, const void* in, size_t n) {
    if (!uc_) return false;
    if (!inside(addr, n, kFlashBase, kFlashSize) && !inside(addr, n, kSramBase, kSramSize)) return false;
    HostWrite host;
    if (uc_mem_write(uc_, addr, in, n) != UC_ERR_OK) return false;
    if (addr < kFlashSize) std::memcpy(flash_copy_.data() + addr, in, n);  // inside flash, checked above
    uc_ctl_remove_cache(uc_, addr, addr + n);  // the library keeps translations of what it overwrites
    block_len_.fill({});
    for (uint64_t a = addr & ~1u; a < uint64_t{addr} + n && a < kFlashSize; a += 2) flash_insns_[a >> 1] = {};
    if (addr >= 2 && addr - 2 < kFlashSize) flash_insns_[(addr - 2) >> 1] = {};  // a 32-bit one across the start
    idle_reset();
    return true;
}

void InstructionCore::add_breakpoint(uint32_t addr) {
    breakpoints_.insert(addr & ~1u);
    update_mode();
}

void InstructionCore::remove_breakpoint(uint32_t addr) {
    breakpoints_.erase(addr & ~1u);
    if (breakpoints_.empty()) skip_bp_ = kNoSkip;
    update_mode();
}

// The library calls a memory hook for accesses that start inside its range, so
// the range reaches three bytes lower and the overlap is checked here.
void InstructionCore::hook_watch(uc_struct*, int type, uint64_t addr, int size, int64_t, void* self) {
    auto* c = static_cast<InstructionCore*>(self);
    const bool write = type == UC_MEM_WRITE;
    for (const Watchpoint& w : c->watchpoints_) {
        if (addr + uint64_t(size) <= w.addr || addr >= uint64_t{w.addr} + w.len) continue;
        if ((w.kind == Watch::Write && !write) || (w.kind == Watch::Read && write)) continue;
        if (c->watch_pending_) return;  // the first access of the instruction is the one told
        c->watch_hit_ = {write ? Watch::Write : Watch::Read, static_cast<uint32_t>(addr)};
        c->watch_pending_ = true;
        c->update_slow();
        return;
    }
}

bool InstructionCore::add_watchpoint(uint32_t addr, uint32_t len, Watch kind) {
    if (!uc_ || len == 0 || (!inside(addr, len, kFlashBase, kFlashSize) && !inside(addr, len, kSramBase, kSramSize)))
        return false;
    for (const Watchpoint& w : watchpoints_)
        if (w.addr == addr && w.len == len && w.kind == kind) return true;
    const int types = kind == Watch::Write  ? UC_HOOK_MEM_WRITE
                      : kind == Watch::Read ? UC_HOOK_MEM_READ
                                            : UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE;
    size_t hook = 0;
    const uint64_t from = addr >= 3 ? addr - 3 : 0;
    if (uc_hook_add(uc_, &hook, types, reinterpret_cast<void*>(&InstructionCore::hook_watch), this, from,
                    uint64_t{addr} + len - 1) != UC_ERR_OK)
        return false;
    watchpoints_.push_back({addr, len, kind, hook});
    update_mode();
    drop_translations();  // memory hooks are compiled into the translated blocks
    return true;
}

bool InstructionCore::remove_watchpoint(uint32_t addr, uint32_t len, Watch kind) {
    for (auto w = watchpoints_.begin(); w != watchpoints_.end(); ++w) {
        if (w->addr != addr || w->len != len || w->kind != kind) continue;
        uc_hook_del(uc_, w->hook);
        watchpoints_.erase(w);
        update_mode();
        drop_translations();
        return true;
    }
    return false;
}

void InstructionCore::add_probe(uint32_t addr, std::function<void()> fn) {
    probes_[addr & ~1u] = std::move(fn);
    update_mode();
}

void InstructionCore::request_halt() {
    halt_requested_ = true;
    update_slow();
}

uint32_t InstructionCore::push_scratch(const void* bytes, size_t n) {
    if (!uc_) return 0;
    uint32_t below = scratch_sp_ ? scratch_sp_ : rd(UC_ARM_REG_SP) - 64;  // clear of what the paused code keeps
    below = static_cast<uint32_t>((below - n) & ~7u);
    HostWrite host;
    if (below < kSramBase || uc_mem_write(uc_, below, bytes, n) != UC_ERR_OK) return 0;
    scratch_sp_ = below;
    return below;
}

std::optional<uint32_t> InstructionCore::call(uint32_t function, const std::vector<uint32_t>& args, Cycles limit) {
    if (!uc_ || m_.stopped() || args.size() > 4) return std::nullopt;
    static constexpr int kSaved[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                     UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                     UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                     UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_XPSR};
    uint32_t saved[std::size(kSaved)];
    for (size_t i = 0; i < std::size(kSaved); ++i) saved[i] = rd(kSaved[i]);
    const uint32_t saved_pc = pc_;
    const uint32_t sp = (scratch_sp_ ? scratch_sp_ : saved[13] - 64) & ~7u;
    scratch_sp_ = 0;
    for (size_t i = 0; i < args.size(); ++i) wr(UC_ARM_REG_R0 + static_cast<int>(i), args[i]);
    wr(UC_ARM_REG_SP, sp);
    wr(UC_ARM_REG_LR, kCallReturn | 1u);
    pc_ = function & ~1u;
    t_.last_kind = thumb::kBranchReg;  // reached as by a BLX from the ROM
    t_.last_ls = false;
    t_.last_addr = kCallReturn;
    idle_reset();
    const Cycles end = m_.now() + limit;
    while (!m_.stopped() && m_.now() < end) {
        run_until(std::min(end, m_.now() + ms(1)));
        if (reason_ == StopReason::CallReturned) break;
    }
    const bool returned = reason_ == StopReason::CallReturned;
    const uint32_t result = rd(UC_ARM_REG_R0);
    for (size_t i = 0; i < std::size(kSaved); ++i) wr(kSaved[i], saved[i]);
    pc_ = saved_pc;
    t_.next_seq = pc_;
    idle_reset();
    if (!returned) return std::nullopt;
    return result;
}

void InstructionCore::set_jitter(const Jitter& j) {
    jitter_ = j;
    jitter_spread_ = j.spread;
    jitter_rng_ = j.seed * 2862933555777941757ull + 3037000493ull;
    jitter_wait_ = -1;
    jitter_waited_ = 0;
    update_mode();
}

void InstructionCore::inject(unsigned irq, uint32_t every, uint64_t seed) {
    inject_irq_ = irq;
    inject_every_ = every;
    inject_rng_ = seed * 2862933555777941757ull + 3037000493ull;
    inject_next_ = m_.now() + 1;
    check_at_ = 0;
    update_mode();
}

}  // namespace sim
