// CAN controller registers (Bosch C_CAN; offsets from a controller base) and fields.
#pragma once
#include <cstdint>

#include "hw/memmap.h"

namespace hw::can {
inline constexpr uint32_t CTL = 0x000;
inline constexpr uint32_t STS = 0x004;
inline constexpr uint32_t ERR = 0x008;
inline constexpr uint32_t BIT = 0x00C;
// Holds INT_NONE, INT_STATUS or the number of the pending message object with the highest
// priority.
inline constexpr uint32_t INT = 0x010;
inline constexpr uint32_t TST = 0x014;
inline constexpr uint32_t BRPE = 0x018;

// Message interface register sets: IF1 at 0x020, IF2 at 0x080, same layout.
inline constexpr unsigned IF_COUNT = 2;
inline constexpr uint32_t IF_BASE[IF_COUNT] = {0x020, 0x080};
inline constexpr uint32_t IF_CRQ = 0x00;
inline constexpr uint32_t IF_CMSK = 0x04;
inline constexpr uint32_t IF_MSK1 = 0x08;
inline constexpr uint32_t IF_MSK2 = 0x0C;
inline constexpr uint32_t IF_ARB1 = 0x10;
inline constexpr uint32_t IF_ARB2 = 0x14;
inline constexpr uint32_t IF_MCTL = 0x18;
inline constexpr uint32_t IF_DA1 = 0x1C;
inline constexpr uint32_t IF_DA2 = 0x20;
inline constexpr uint32_t IF_DB1 = 0x24;
inline constexpr uint32_t IF_DB2 = 0x28;
inline constexpr uint32_t IF_SIZE = 0x2C;
constexpr uint32_t IF1(uint32_t reg) { return IF_BASE[0] + reg; }
constexpr uint32_t IF2(uint32_t reg) { return IF_BASE[1] + reg; }
inline constexpr uint32_t IF1CRQ = IF1(IF_CRQ), IF1CMSK = IF1(IF_CMSK), IF1MSK1 = IF1(IF_MSK1), IF1MSK2 = IF1(IF_MSK2),
                          IF1ARB1 = IF1(IF_ARB1), IF1ARB2 = IF1(IF_ARB2), IF1MCTL = IF1(IF_MCTL), IF1DA1 = IF1(IF_DA1),
                          IF1DA2 = IF1(IF_DA2), IF1DB1 = IF1(IF_DB1), IF1DB2 = IF1(IF_DB2);
inline constexpr uint32_t IF2CRQ = IF2(IF_CRQ), IF2CMSK = IF2(IF_CMSK), IF2MSK1 = IF2(IF_MSK1), IF2MSK2 = IF2(IF_MSK2),
                          IF2ARB1 = IF2(IF_ARB1), IF2ARB2 = IF2(IF_ARB2), IF2MCTL = IF2(IF_MCTL), IF2DA1 = IF2(IF_DA1),
                          IF2DA2 = IF2(IF_DA2), IF2DB1 = IF2(IF_DB1), IF2DB2 = IF2(IF_DB2);
static_assert(IF1CRQ == 0x020 && IF1DB2 == 0x048 && IF2CRQ == 0x080 && IF2ARB1 == 0x090 && IF2ARB2 == 0x094 &&
              IF2MCTL == 0x098 && IF2DB2 == 0x0A8);

// Message handler registers, read only: register 1 = objects 1-16 (bit k-1), 2 = objects 17-32.
inline constexpr uint32_t TXRQ1 = 0x100;
inline constexpr uint32_t TXRQ2 = 0x104;
inline constexpr uint32_t NWDA1 = 0x120;
inline constexpr uint32_t NWDA2 = 0x124;
inline constexpr uint32_t MSG1INT = 0x140;
inline constexpr uint32_t MSG2INT = 0x144;
inline constexpr uint32_t MSG1VAL = 0x160;
inline constexpr uint32_t MSG2VAL = 0x164;

// Objects are numbered from 1, so loops run 1 to 32 and bit positions use the number minus 1:
// object 20 is bit 3 of the second register of a pair.
inline constexpr unsigned MESSAGE_OBJECTS = 32;

// CTL (reset: INIT)
inline constexpr uint32_t CTL_INIT = 1u << 0;
// Gates the controller's interrupt line; SIE and EIE choose which status changes may raise it.
inline constexpr uint32_t CTL_IE = 1u << 1;
inline constexpr uint32_t CTL_SIE = 1u << 2;
inline constexpr uint32_t CTL_EIE = 1u << 3;
inline constexpr uint32_t CTL_DAR = 1u << 5;
// Bit timing can be changed only while both CCE and INIT are set.
inline constexpr uint32_t CTL_CCE = 1u << 6;
inline constexpr uint32_t CTL_TEST = 1u << 7;
// Evaluates to 0xEF; bit 4 is the gap.
inline constexpr uint32_t CTL_MASK = CTL_INIT | CTL_IE | CTL_SIE | CTL_EIE | CTL_DAR | CTL_CCE | CTL_TEST;
// The controller comes out of reset off the bus and stays there until INIT is cleared.
inline constexpr uint32_t CTL_RESET = CTL_INIT;

// STS
inline constexpr uint32_t STS_LEC_MASK = 7u << 0;
inline constexpr uint32_t STS_TXOK = 1u << 3;
inline constexpr uint32_t STS_RXOK = 1u << 4;
inline constexpr uint32_t STS_EPASS = 1u << 5;
inline constexpr uint32_t STS_EWARN = 1u << 6;
// Going bus-off also sets CTL_INIT in hardware; software has to clear it before the recovery
// sequence can run.
inline constexpr uint32_t STS_BOFF = 1u << 7;
// The software-writable part, 0x1F. EPASS, EWARN and BOFF follow the error counters.
inline constexpr uint32_t STS_WRITABLE = STS_LEC_MASK | STS_TXOK | STS_RXOK;

// Last error codes (STS.LEC)
inline constexpr uint32_t LEC_NONE = 0;
inline constexpr uint32_t LEC_STUFF = 1;
inline constexpr uint32_t LEC_FORM = 2;
inline constexpr uint32_t LEC_ACK = 3;
inline constexpr uint32_t LEC_BIT1 = 4;
inline constexpr uint32_t LEC_BIT0 = 5;
inline constexpr uint32_t LEC_CRC = 6;
// Software writes this code to STS; if it still reads 7 later, no bus event has occurred since.
inline constexpr uint32_t LEC_NOEVENT = 7;

// ERR
inline constexpr uint32_t ERR_TEC_MASK = 0xFFu;
inline constexpr uint32_t ERR_REC_SHIFT = 8;
// Seven bits, so the receive count reads at most 127; ERR_RP reports that the passive level was
// reached.
inline constexpr uint32_t ERR_REC_MASK = 0x7Fu << 8;
inline constexpr uint32_t ERR_RP = 1u << 15;

// BIT (reset 0x2301) and BRPE; every field holds its value - 1.
inline constexpr uint32_t BIT_BRP_MASK = 0x3Fu;
inline constexpr uint32_t BIT_SJW_SHIFT = 6;
inline constexpr uint32_t BIT_SJW_MASK = 3u << 6;
inline constexpr uint32_t BIT_TSEG1_SHIFT = 8;
inline constexpr uint32_t BIT_TSEG1_MASK = 0xFu << 8;
inline constexpr uint32_t BIT_TSEG2_SHIFT = 12;
inline constexpr uint32_t BIT_TSEG2_MASK = 7u << 12;
inline constexpr uint32_t BIT_MASK = BIT_BRP_MASK | BIT_SJW_MASK | BIT_TSEG1_MASK | BIT_TSEG2_MASK;
// Decodes to prescaler 2, SJW 1, TSEG1 4 and TSEG2 3. With the sync quantum a bit lasts 1 + 4 + 3
// = 8 quanta, so a 16 MHz clock gives 16 / 2 / 8 = 1 Mbit/s.
inline constexpr uint32_t BIT_RESET = 0x2301;
// Extends BRP to ten bits. For prescaler 100 the stored value is 99 = 0x63: BRPE takes 1 and
// BIT_BRP takes 0x23.
inline constexpr uint32_t BRPE_MASK = 0xFu;  // prescaler bits 9:6
inline constexpr uint32_t PRESCALER_MAX = 1024;

// INT
inline constexpr uint32_t INT_NONE = 0x0000;
// Status interrupt; reading STS clears it, whereas an object's interrupt goes away when its INTPND
// is cleared.
inline constexpr uint32_t INT_STATUS = 0x8000;

// TST (with CTL.TEST)
inline constexpr uint32_t TST_BASIC = 1u << 2;
inline constexpr uint32_t TST_SILENT = 1u << 3;
inline constexpr uint32_t TST_LBACK = 1u << 4;
inline constexpr uint32_t TST_TX_MASK = 3u << 5;
inline constexpr uint32_t TST_RX = 1u << 7;

// IFnCRQ
inline constexpr uint32_t CRQ_MNUM_MASK = 0x3Fu;
// Set while a transfer is running. Wait for it to clear before reading results from the set or
// loading it again.
inline constexpr uint32_t CRQ_BUSY = 1u << 15;

// IFnCMSK
inline constexpr uint32_t CMSK_DATAB = 1u << 0;
inline constexpr uint32_t CMSK_DATAA = 1u << 1;
inline constexpr uint32_t CMSK_NEWDAT = 1u << 2;  // read: clear NEWDAT
inline constexpr uint32_t CMSK_TXRQST = 1u << 2;  // write: set TXRQST
inline constexpr uint32_t CMSK_CLRINTPND = 1u << 3;
inline constexpr uint32_t CMSK_CONTROL = 1u << 4;
inline constexpr uint32_t CMSK_ARB = 1u << 5;
inline constexpr uint32_t CMSK_MASK = 1u << 6;
// Transfer direction: 1 copies the interface set into the object, 0 reads the object. It also
// decides which of the two meanings bit 2 has.
inline constexpr uint32_t CMSK_WRNRD = 1u << 7;
inline constexpr uint32_t CMSK_ALL = 0xFFu;

// IFnMSK2 (MSK1 holds mask bits 15:0 of the identifier; reset 0xFFFF both)
inline constexpr uint32_t MSK2_ID_MASK = 0x1FFFu;
inline constexpr uint32_t MSK2_MDIR = 1u << 14;
inline constexpr uint32_t MSK2_MXTD = 1u << 15;

// IFnARB2 (ARB1 holds identifier bits 15:0)
inline constexpr uint32_t ARB2_ID_MASK = 0x1FFFu;  // identifier bits 28:16; a standard one in 12:2
// Standard identifier 0x123 becomes 0x123 << 2 = 0x48C in ARB2; with MSGVAL set the register holds
// 0x848C.
inline constexpr uint32_t ARB2_STD_SHIFT = 2;
inline constexpr uint32_t ARB2_DIR = 1u << 13;
inline constexpr uint32_t ARB2_XTD = 1u << 14;
// The controller ignores an object while this is 0, so unused objects must have it cleared before
// INIT is released.
inline constexpr uint32_t ARB2_MSGVAL = 1u << 15;

// IFnMCTL
inline constexpr uint32_t MCTL_DLC_MASK = 0xFu;
// Set for a stand-alone object. In a FIFO chain only the last object has it, otherwise the chain
// ends early.
inline constexpr uint32_t MCTL_EOB = 1u << 7;
inline constexpr uint32_t MCTL_TXRQST = 1u << 8;
inline constexpr uint32_t MCTL_RMTEN = 1u << 9;
inline constexpr uint32_t MCTL_RXIE = 1u << 10;
inline constexpr uint32_t MCTL_TXIE = 1u << 11;
inline constexpr uint32_t MCTL_UMASK = 1u << 12;
inline constexpr uint32_t MCTL_INTPND = 1u << 13;
// A new message was stored while NEWDAT was still set, so the earlier one was overwritten.
inline constexpr uint32_t MCTL_MSGLST = 1u << 14;
inline constexpr uint32_t MCTL_NEWDAT = 1u << 15;
inline constexpr uint32_t MCTL_WRITABLE = 0xFF8Fu;  // bits 6:4 reserved

inline constexpr uint32_t ID_STD_MASK = 0x7FFu;
// Split over two registers: 0x18DAF110 puts 0xF110 in ARB1 and 0x18DA in ARB2.
inline constexpr uint32_t ID_EXT_MASK = 0x1FFFFFFFu;

// Error confinement
inline constexpr unsigned ERROR_WARNING_LEVEL = 96;
inline constexpr unsigned ERROR_PASSIVE_LEVEL = 128;
// One more than the 8-bit transmit counter can show, so bus-off is detected through STS_BOFF, not
// by comparing the count.
inline constexpr unsigned BUS_OFF_LEVEL = 256;
inline constexpr unsigned BUS_OFF_RECOVERY_SEQUENCES = 128;  // of 11 recessive bits

// Controllers CAN0-1: base address, vector number, clock-gate bit.
inline constexpr unsigned CONTROLLERS = 2;
// BASE and VECTOR are parallel: the same index selects one controller in both.
inline constexpr uint32_t BASE[CONTROLLERS] = {CAN0_BASE, CAN1_BASE};
inline constexpr uint32_t VECTOR[CONTROLLERS] = {INT_CAN0, INT_CAN1};
// Linear search for an exact base address. Any other value, even a register address inside a
// controller, returns CONTROLLERS, which is past the end of BASE and VECTOR; check for it before
// indexing.
constexpr unsigned index_of(uint32_t base) {
    for (unsigned i = 0; i < CONTROLLERS; ++i)
        if (BASE[i] == base) return i;
    return CONTROLLERS;
}
static_assert(VECTOR[0] == 55 && index_of(CAN1_BASE) == 1);
}  // namespace hw::can
