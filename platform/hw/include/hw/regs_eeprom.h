// EEPROM module registers (offsets from EEPROM_BASE), fields and geometry.
#pragma once
#include <cstdint>

namespace hw::eeprom {
inline constexpr uint32_t EESIZE = 0x000;
inline constexpr uint32_t EEBLOCK = 0x004;
inline constexpr uint32_t EEOFFSET = 0x008;
inline constexpr uint32_t EERDWR = 0x010;
inline constexpr uint32_t EERDWRINC = 0x014;
inline constexpr uint32_t EEDONE = 0x018;
inline constexpr uint32_t EESUPP = 0x01C;
inline constexpr uint32_t EEUNLOCK = 0x020;
inline constexpr uint32_t EEPROT = 0x030;
inline constexpr uint32_t EEPASS0 = 0x034;
inline constexpr uint32_t EEPASS1 = 0x038;
inline constexpr uint32_t EEPASS2 = 0x03C;
inline constexpr uint32_t EEINT = 0x040;
inline constexpr uint32_t EEHIDE = 0x050;
inline constexpr uint32_t EEDBGME = 0x080;
inline constexpr uint32_t PP = 0xFC0;

// Geometry of the TM4C123GH6PM: 2 KiB, 32 blocks of 16 words.
inline constexpr uint32_t WORDS = 512;
inline constexpr uint32_t BLOCK_WORDS = 16;
inline constexpr uint32_t BLOCKS = WORDS / BLOCK_WORDS;
inline constexpr uint32_t BYTES = WORDS * 4;
inline constexpr uint32_t ERASED_WORD = 0xFFFFFFFFu;

// EESIZE
inline constexpr uint32_t EESIZE_WORDCNT_MASK = 0xFFFFu;
inline constexpr uint32_t EESIZE_BLKCNT_SHIFT = 16, EESIZE_BLKCNT_MASK = 0x7FFu << 16;
inline constexpr uint32_t EESIZE_VALUE = (BLOCKS << EESIZE_BLKCNT_SHIFT) | WORDS;
// EEBLOCK / EEOFFSET
inline constexpr uint32_t EEBLOCK_BLOCK_MASK = 0xFFFFu;
inline constexpr uint32_t EEOFFSET_OFFSET_MASK = 0xFu;
// EEDONE
inline constexpr uint32_t EEDONE_WORKING = 1u << 0;
inline constexpr uint32_t EEDONE_WKERASE = 1u << 2;
inline constexpr uint32_t EEDONE_WKCOPY = 1u << 3;
inline constexpr uint32_t EEDONE_NOPERM = 1u << 4;
inline constexpr uint32_t EEDONE_WRBUSY = 1u << 5;
// EESUPP: a program (PRETRY) or erase (ERETRY) was interrupted and must be recovered.
inline constexpr uint32_t EESUPP_ERETRY = 1u << 2;
inline constexpr uint32_t EESUPP_PRETRY = 1u << 3;
// EEPROT
inline constexpr uint32_t EEPROT_PROT_MASK = 0x7u;
inline constexpr uint32_t EEPROT_PROT_RW = 0x0u;  // readable and writable without a password
inline constexpr uint32_t EEPROT_PROT_RO = 0x2u;  // readable, never writable
inline constexpr uint32_t EEPROT_ACC = 1u << 3;   // master (bus) access only
// EEINT
inline constexpr uint32_t EEINT_INT = 1u << 0;
// EEDBGME: mass erase, with its key in the upper half
inline constexpr uint32_t EEDBGME_ME = 1u << 0;
inline constexpr uint32_t EEDBGME_KEY = 0xE37Bu << 16;
inline constexpr uint32_t EEDBGME_KEY_MASK = 0xFFFFu << 16;
// EEUNLOCK reads 1 while the module is unlocked (no password set)
inline constexpr uint32_t EEUNLOCK_UNLOCKED = 1u << 0;

// Block and offset of a word index
constexpr uint32_t block_of(uint32_t word) { return word / BLOCK_WORDS; }
constexpr uint32_t offset_of(uint32_t word) { return word % BLOCK_WORDS; }
static_assert(block_of(WORDS - 1) == BLOCKS - 1 && offset_of(WORDS - 1) == BLOCK_WORDS - 1);
}  // namespace hw::eeprom
