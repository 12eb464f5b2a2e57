// Internal EEPROM: initialisation with the interrupted-write recovery, word
// reads and programs at byte addresses, mass erase.
#pragma once
#include <cstdint>

#include "hw/regs_eeprom.h"

// EEPROMInit results
inline constexpr uint32_t EEPROM_INIT_OK = 0;
inline constexpr uint32_t EEPROM_INIT_ERROR = 2;

// EEPROMProgram / EEPROMMassErase results: 0, or EEDONE's failure bits, or
// one of the bits above them.
inline constexpr uint32_t EEPROM_RC_WORKING = hw::eeprom::EEDONE_WORKING;  // still busy at the end of the wait
inline constexpr uint32_t EEPROM_RC_NOPERM = hw::eeprom::EEDONE_NOPERM;    // block not writable
inline constexpr uint32_t EEPROM_RC_WRBUSY = hw::eeprom::EEDONE_WRBUSY;    // write while busy
inline constexpr uint32_t EEPROM_RC_RETRY = 1u << 16;                      // interrupted write not recovered
inline constexpr uint32_t EEPROM_RC_RANGE = 1u << 17;                      // address, count or alignment refused

// Waits for the power-on initialisation, resets the module (which recovers a
// program or erase cut short by a power loss), and reports EEPROM_INIT_ERROR
// when the module stays busy or the interrupted operation is not recovered.
// The module must be clocked (SysCtlPeripheralEnable(SYSCTL_PERIPH_EEPROM0)).
uint32_t EEPROMInit(void);
// Size in bytes and number of 16-word blocks, from EESIZE.
uint32_t EEPROMSizeGet(void);
uint32_t EEPROMBlockCountGet(void);

// Addresses and counts are in bytes. Only whole words inside the EEPROM are
// moved: a byte address that is not a multiple of 4 moves nothing, a count is
// taken down to a multiple of 4, and words past the end are not touched (on a
// read, their places in the buffer keep what they held; a module still busy
// after the bounded wait leaves the whole buffer as it was).
void EEPROMRead(uint32_t* pui32Data, uint32_t ui32Address, uint32_t ui32Count);
// Programs the words one at a time, waiting for each; stops at the first
// failure and returns it (EEPROM_RC_RANGE when anything asked for was refused).
uint32_t EEPROMProgram(uint32_t* pui32Data, uint32_t ui32Address, uint32_t ui32Count);
// Erases every word to 0xFFFFFFFF.
uint32_t EEPROMMassErase(void);
