#include "driverlib/can.h"

#include "driverlib/interrupt.h"
#include "hw/port.h"

using namespace hw::can;

namespace {

constexpr uint32_t kIf1 = IF_BASE[0];  // configuration by the caller (CANMessageSet, CANMessageClear)
constexpr uint32_t kIf2 = IF_BASE[1];  // read-out and interrupt clearing (the interrupt handler's side)

// Time quanta a bit can have: 1 (sync) + TSEG1 (1..16) + TSEG2 (1..8); 4 at least for a usable
// sample point. Tried from 16 outwards, so an exact timing keeps the bit near 16 quanta.
constexpr unsigned kQuantaOrder[] = {16, 15, 17, 14, 18, 13, 19, 12, 20, 11, 21, 10, 22, 9, 23, 8, 24, 7, 25, 6, 5, 4};
constexpr unsigned kQuantaMin = 4, kQuantaMax = 25;

// BIT/BRPE for `quanta` quanta a bit with a prescaler of `prescaler`: the sample point near
// 87.5 % (phase 2 is an eighth of the bit, 1..8 quanta, phase 1 the rest, at most 16), SJW 1.
struct Timing {
    uint32_t bit, brpe;
};
constexpr Timing timing_for(unsigned prescaler, unsigned quanta) {
    unsigned tseg2 = (quanta + 4) / 8;
    if (tseg2 < 1) tseg2 = 1;
    if (quanta - 1 - tseg2 > 16) tseg2 = quanta - 1 - 16;
    const unsigned tseg1 = quanta - 1 - tseg2;
    const unsigned brp = prescaler - 1;
    return {((tseg2 - 1) << BIT_TSEG2_SHIFT) | ((tseg1 - 1) << BIT_TSEG1_SHIFT) | (brp & BIT_BRP_MASK),
            (brp >> 6) & BRPE_MASK};
}
static_assert(timing_for(5, 16).bit == 0x1C04 && timing_for(10, 16).bit == 0x1C09);
static_assert(timing_for(20, 16).bit == 0x1C13 && timing_for(40, 16).bit == 0x1C27);
static_assert(timing_for(1024, 25).bit == 0x7F3F && timing_for(1024, 25).brpe == 0xF);
static_assert(timing_for(1, 4).bit == 0x0100);

constexpr uint32_t rate_of(uint32_t clock, unsigned prescaler, unsigned quanta) { return clock / (prescaler * quanta); }

void wait_idle(uint32_t base, uint32_t iface) {
    while (HWREG(base + iface + IF_CRQ) & CRQ_BUSY) {
    }
}

// Starts the transfer between the interface registers and the object and waits until it is done.
void transfer(uint32_t base, uint32_t iface, uint32_t obj) {
    HWREG(base + iface + IF_CRQ) = obj & CRQ_MNUM_MASK;
    wait_idle(base, iface);
}

bool valid_object(uint32_t obj) { return obj >= 1 && obj <= MESSAGE_OBJECTS; }

}  // namespace

void CANInit(uint32_t base) {
    HWREG(base + CTL) = CTL_INIT;
    // Interface transfers run with interrupts masked: a handler that uses the same
    // interface in between would overwrite the registers of a half-done transfer.
    // One object at a time, its registers written anew, so that the other
    // interrupts run between the objects.
    for (uint32_t obj = 1; obj <= MESSAGE_OBJECTS; ++obj) {
        hw::IrqLock lock;
        wait_idle(base, kIf1);
        HWREG(base + kIf1 + IF_CMSK) = CMSK_WRNRD | CMSK_ARB | CMSK_CONTROL;
        HWREG(base + kIf1 + IF_ARB1) = 0;
        HWREG(base + kIf1 + IF_ARB2) = 0;  // MSGVAL = 0
        HWREG(base + kIf1 + IF_MCTL) = 0;  // no TXRQST, NEWDAT, INTPND
        transfer(base, kIf1, obj);
    }
    // The read clears a status interrupt left from before.
    (void)hw::read<uint32_t>(base + STS);
}

void CANEnable(uint32_t base) { HWREG(base + CTL) &= ~CTL_INIT; }

void CANDisable(uint32_t base) { HWREG(base + CTL) |= CTL_INIT; }

uint32_t CANBitRateSet(uint32_t base, uint32_t clock, uint32_t rate) {
    if (rate == 0 || uint64_t(rate) * kQuantaMin > clock || uint64_t(rate) * PRESCALER_MAX * kQuantaMax < clock)
        return 0;
    unsigned best_p = 0, best_q = 0;
    for (unsigned q : kQuantaOrder) {
        const uint64_t per_bit = uint64_t(rate) * q;
        if (clock % per_bit == 0 && clock / per_bit >= 1 && clock / per_bit <= PRESCALER_MAX) {
            best_p = static_cast<unsigned>(clock / per_bit);
            best_q = q;
            break;
        }
    }
    // No exact timing: the nearest rate, from the two prescalers around the ideal one.
    if (best_p == 0) {
        uint32_t best_err = UINT32_MAX;
        for (unsigned q : kQuantaOrder) {
            const uint64_t ideal = clock / (uint64_t(rate) * q);
            for (uint64_t p = ideal; p <= ideal + 1; ++p) {
                if (p < 1 || p > PRESCALER_MAX) continue;
                const uint32_t got = rate_of(clock, static_cast<unsigned>(p), q);
                const uint32_t err = got > rate ? got - rate : rate - got;
                if (err < best_err) {
                    best_err = err;
                    best_p = static_cast<unsigned>(p);
                    best_q = q;
                }
            }
        }
    }
    if (best_p == 0) return 0;
    const Timing t = timing_for(best_p, best_q);
    // BIT and BRPE take writes only with INIT and CCE set; the previous INIT state comes back after.
    const uint32_t ctl = HWREG(base + CTL);
    HWREG(base + CTL) = ctl | CTL_INIT | CTL_CCE;
    HWREG(base + BIT) = t.bit;
    HWREG(base + BRPE) = t.brpe;
    HWREG(base + CTL) = ctl & ~CTL_CCE;
    return rate_of(clock, best_p, best_q);
}

uint32_t CANBitRateGet(uint32_t base, uint32_t clock) {
    const uint32_t bit = HWREG(base + BIT);
    const uint32_t prescaler = (((HWREG(base + BRPE) & BRPE_MASK) << 6) | (bit & BIT_BRP_MASK)) + 1;
    const uint32_t quanta = 3 + ((bit & BIT_TSEG1_MASK) >> BIT_TSEG1_SHIFT) +
                            ((bit & BIT_TSEG2_MASK) >> BIT_TSEG2_SHIFT);
    return rate_of(clock, prescaler, quanta);
}

void CANIntEnable(uint32_t base, uint32_t flags) { HWREG(base + CTL) |= flags & (CTL_IE | CTL_SIE | CTL_EIE); }

void CANIntDisable(uint32_t base, uint32_t flags) { HWREG(base + CTL) &= ~(flags & (CTL_IE | CTL_SIE | CTL_EIE)); }

void CANIntRegister(uint32_t base, void (*handler)(void)) {
    const unsigned i = index_of(base);
    if (i >= CONTROLLERS) return;
    IntRegister(VECTOR[i], handler);
    IntEnable(VECTOR[i]);
}

void CANIntUnregister(uint32_t base) {
    const unsigned i = index_of(base);
    if (i >= CONTROLLERS) return;
    IntDisable(VECTOR[i]);
    IntUnregister(VECTOR[i]);
}

void CANIntClear(uint32_t base, uint32_t cause) {
    if (cause == INT_STATUS) {
        (void)hw::read<uint32_t>(base + STS);  // the read clears the status interrupt
        return;
    }
    if (!valid_object(cause)) return;
    hw::IrqLock lock;
    wait_idle(base, kIf2);
    HWREG(base + kIf2 + IF_CMSK) = CMSK_CLRINTPND;
    transfer(base, kIf2, cause);
}

bool CANErrCntrGet(uint32_t base, uint32_t* rx, uint32_t* tx) {
    const uint32_t err = HWREG(base + ERR);
    if (rx) *rx = (err & ERR_REC_MASK) >> ERR_REC_SHIFT;
    if (tx) *tx = err & ERR_TEC_MASK;
    return (err & ERR_RP) != 0;
}

void CANRetrySet(uint32_t base, bool retry) {
    if (retry) HWREG(base + CTL) &= ~CTL_DAR;
    else HWREG(base + CTL) |= CTL_DAR;
}

bool CANRetryGet(uint32_t base) { return (HWREG(base + CTL) & CTL_DAR) == 0; }

void CANMessageSet(uint32_t base, uint32_t obj, tCANMsgObject* msg, tMsgObjType type) {
    if (!valid_object(obj) || !msg) return;
    const uint32_t flags = msg->ui32Flags;
    const bool ext = (flags & MSG_OBJ_EXTENDED_ID) != 0;

    uint32_t arb2 = ARB2_MSGVAL, mctl = 0;
    bool umask = (flags & MSG_OBJ_USE_ID_FILTER) != 0;
    switch (type) {
        case MSG_OBJ_TYPE_TX:
            arb2 |= ARB2_DIR;
            mctl |= MCTL_TXRQST;
            break;
        case MSG_OBJ_TYPE_TX_REMOTE: mctl |= MCTL_TXRQST; break;
        case MSG_OBJ_TYPE_RX: break;
        // A transmit object without automatic answer stores a matching remote frame when its
        // mask is in use; without a filter flag it takes the exact identifier only.
        case MSG_OBJ_TYPE_RX_REMOTE:
            arb2 |= ARB2_DIR;
            umask = true;
            break;
        case MSG_OBJ_TYPE_RXTX_REMOTE:
            arb2 |= ARB2_DIR;
            mctl |= MCTL_RMTEN;
            break;
    }

    uint32_t arb1 = 0, msk1 = 0xFFFF, msk2 = MSK2_ID_MASK;
    if (ext) {
        const uint32_t id = msg->ui32MsgID & ID_EXT_MASK;
        arb1 = id & 0xFFFF;
        arb2 |= ARB2_XTD | (id >> 16);
        if (flags & MSG_OBJ_USE_ID_FILTER) {
            const uint32_t m = msg->ui32MsgIDMask & ID_EXT_MASK;
            msk1 = m & 0xFFFF;
            msk2 = m >> 16;
        }
    } else {
        arb2 |= (msg->ui32MsgID & ID_STD_MASK) << ARB2_STD_SHIFT;
        if (flags & MSG_OBJ_USE_ID_FILTER) {
            msk1 = 0;
            msk2 = (msg->ui32MsgIDMask & ID_STD_MASK) << ARB2_STD_SHIFT;
        }
    }
    if (flags & (MSG_OBJ_USE_EXT_FILTER & ~MSG_OBJ_USE_ID_FILTER)) msk2 |= MSK2_MXTD;
    if (flags & (MSG_OBJ_USE_DIR_FILTER & ~MSG_OBJ_USE_ID_FILTER)) msk2 |= MSK2_MDIR;
    if (type == MSG_OBJ_TYPE_RX_REMOTE && !(flags & MSG_OBJ_USE_ID_FILTER)) msk2 |= MSK2_MDIR;
    if (umask) mctl |= MCTL_UMASK;

    // Length codes 9-15 are legal on the bus and carry 8 bytes; beyond 15 the frame carries 8.
    const uint32_t len = msg->ui32MsgLen <= 15 ? msg->ui32MsgLen : 8;
    mctl |= len;
    if (flags & MSG_OBJ_TX_INT_ENABLE) mctl |= MCTL_TXIE;
    if (flags & MSG_OBJ_RX_INT_ENABLE) mctl |= MCTL_RXIE;
    if (!(flags & MSG_OBJ_FIFO)) mctl |= MCTL_EOB;

    uint8_t d[8] = {};
    if (msg->pui8MsgData)
        for (uint32_t i = 0; i < len && i < 8; ++i) d[i] = msg->pui8MsgData[i];

    hw::IrqLock lock;
    wait_idle(base, kIf1);
    HWREG(base + kIf1 + IF_CMSK) = CMSK_WRNRD | CMSK_MASK | CMSK_ARB | CMSK_CONTROL | CMSK_DATAA | CMSK_DATAB;
    HWREG(base + kIf1 + IF_MSK1) = msk1;
    HWREG(base + kIf1 + IF_MSK2) = msk2;
    HWREG(base + kIf1 + IF_ARB1) = arb1;
    HWREG(base + kIf1 + IF_ARB2) = arb2;
    HWREG(base + kIf1 + IF_DA1) = d[0] | (d[1] << 8);
    HWREG(base + kIf1 + IF_DA2) = d[2] | (d[3] << 8);
    HWREG(base + kIf1 + IF_DB1) = d[4] | (d[5] << 8);
    HWREG(base + kIf1 + IF_DB2) = d[6] | (d[7] << 8);
    HWREG(base + kIf1 + IF_MCTL) = mctl;
    transfer(base, kIf1, obj);
}

void CANMessageGet(uint32_t base, uint32_t obj, tCANMsgObject* msg, bool clear_pending) {
    if (!valid_object(obj) || !msg) return;
    // Only the interface transfer and the register reads hold the other
    // contexts off; the decoding runs after.
    uint32_t arb1, arb2, msk1, msk2, mctl;
    uint32_t words[4];  // read only with NEWDAT, and used only then
    {
        hw::IrqLock lock;
        wait_idle(base, kIf2);
        HWREG(base + kIf2 + IF_CMSK) = CMSK_MASK | CMSK_ARB | CMSK_CONTROL | CMSK_DATAA | CMSK_DATAB | CMSK_NEWDAT |
                                       (clear_pending ? CMSK_CLRINTPND : 0);
        transfer(base, kIf2, obj);
        arb1 = HWREG(base + kIf2 + IF_ARB1) & 0xFFFF;
        arb2 = HWREG(base + kIf2 + IF_ARB2) & 0xFFFF;
        msk1 = HWREG(base + kIf2 + IF_MSK1) & 0xFFFF;
        msk2 = HWREG(base + kIf2 + IF_MSK2) & 0xFFFF;
        mctl = HWREG(base + kIf2 + IF_MCTL) & 0xFFFF;
        if (mctl & MCTL_NEWDAT) {
            words[0] = HWREG(base + kIf2 + IF_DA1);
            words[1] = HWREG(base + kIf2 + IF_DA2);
            words[2] = HWREG(base + kIf2 + IF_DB1);
            words[3] = HWREG(base + kIf2 + IF_DB2);
        }
        if (mctl & MCTL_MSGLST) {
            // Clear MSGLST; NEWDAT (and INTPND when asked) were cleared by the read.
            uint32_t back = mctl & ~(MCTL_MSGLST | MCTL_NEWDAT);
            if (clear_pending) back &= ~MCTL_INTPND;
            HWREG(base + kIf2 + IF_CMSK) = CMSK_WRNRD | CMSK_CONTROL;
            HWREG(base + kIf2 + IF_MCTL) = back;
            transfer(base, kIf2, obj);
        }
    }

    uint32_t flags = 0;
    if (arb2 & ARB2_XTD) {
        flags |= MSG_OBJ_EXTENDED_ID;
        msg->ui32MsgID = ((arb2 & ARB2_ID_MASK) << 16) | arb1;
    } else {
        msg->ui32MsgID = (arb2 & ARB2_ID_MASK) >> ARB2_STD_SHIFT;
    }
    if (mctl & MCTL_UMASK) {
        flags |= MSG_OBJ_USE_ID_FILTER;
        if (msk2 & MSK2_MXTD) flags |= MSG_OBJ_USE_EXT_FILTER;
        if (msk2 & MSK2_MDIR) flags |= MSG_OBJ_USE_DIR_FILTER;
        msg->ui32MsgIDMask = (arb2 & ARB2_XTD) ? (((msk2 & MSK2_ID_MASK) << 16) | msk1)
                                               : (msk2 & MSK2_ID_MASK) >> ARB2_STD_SHIFT;
    } else {
        msg->ui32MsgIDMask = 0;
    }
    if (mctl & MCTL_TXIE) flags |= MSG_OBJ_TX_INT_ENABLE;
    if (mctl & MCTL_RXIE) flags |= MSG_OBJ_RX_INT_ENABLE;
    if ((arb2 & ARB2_DIR) && (mctl & MCTL_UMASK) && !(mctl & MCTL_RMTEN)) flags |= MSG_OBJ_REMOTE_FRAME;
    if (!(mctl & MCTL_EOB)) flags |= MSG_OBJ_FIFO;

    msg->ui32MsgLen = mctl & MCTL_DLC_MASK;
    if (mctl & MCTL_NEWDAT) {
        flags |= MSG_OBJ_NEW_DATA;
        if (msg->pui8MsgData)
            for (uint32_t i = 0; i < msg->ui32MsgLen && i < 8; ++i)
                msg->pui8MsgData[i] = static_cast<uint8_t>(words[i / 2] >> (8 * (i % 2)));
    }
    if (mctl & MCTL_MSGLST) flags |= MSG_OBJ_DATA_LOST;
    msg->ui32Flags = flags;
}

void CANMessageClear(uint32_t base, uint32_t obj) {
    if (!valid_object(obj)) return;
    hw::IrqLock lock;
    wait_idle(base, kIf1);
    HWREG(base + kIf1 + IF_CMSK) = CMSK_WRNRD | CMSK_ARB;
    HWREG(base + kIf1 + IF_ARB1) = 0;
    HWREG(base + kIf1 + IF_ARB2) = 0;
    transfer(base, kIf1, obj);
}
