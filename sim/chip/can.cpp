/*
 * Models a CAN controller at the level of registers, message objects and error counters. Register
 * writes fill an interface set, and a write to its CRQ schedules a transfer that copies between
 * that set and a message object. For sending, tx_pending() picks an object and remembers it in
 * s_.tx_obj, tx_started() marks the start, and tx_done() or tx_lost() closes the attempt. Received
 * frames and errors enter through rx_frame() and rx_error(). These paths share s_, and a change to
 * an interrupt source or enable must be followed by update_irq(), directly or through
 * status_event() or error_state_changed().
 */
#include "sim/can.h"

#include <cstdio>

#include "hw/regs_can.h"

namespace sim {

using namespace hw::can;

namespace {
constexpr unsigned kJoinBits = 11;  // recessive bits seen before taking part
constexpr unsigned kRecessiveSequence = 11;
constexpr uint32_t kId29 = ID_EXT_MASK;
// Puts an 11-bit identifier where the ARB registers hold it, so both formats compare in one 29-bit
// space: 0x123 becomes 0x048C0000.
constexpr uint32_t kStdInId29 = ID_STD_MASK << 18;  // a standard identifier is ID[28:18]

// Joins the two 16-bit arbitration registers. The ARB2 part is widened before the shift, and the
// mask drops the flag bits that share that register.
uint32_t obj_id29(const CanController::MsgObject& o) { return (uint32_t(o.arb2 & ARB2_ID_MASK) << 16) | o.arb1; }
}  // namespace

// Pins the register reset values at compile time, so an edit of the constants that changes them
// stops the build here.
static_assert(CTL_RESET == 0x0001 && BIT_RESET == 0x2301);

// The modulo keeps the vector lookup in range, while the name shows the index as given.
CanController::CanController(Machine& m, unsigned index) : Peripheral(m), irq_(m, VECTOR[index % CONTROLLERS]) {
    std::snprintf(name_, sizeof name_, "CAN%u", index);
}

// The scheduled callbacks capture this, so none may remain queued once the object is gone.
CanController::~CanController() { cancel_events(); }

void CanController::cancel_events() {
    m_.sched().cancel(s_.join_event);
    m_.sched().cancel(s_.recovery_event);
    for (auto& i : s_.ifs) m_.sched().cancel(i.busy);
}

// The events are cancelled before s_ is replaced, because the new state no longer holds their
// handles. A transfer or join left in the queue would run against the fresh state.
void CanController::reset() {
    cancel_events();
    s_ = State{};
    irq_.set(false);
}

const char* CanController::reg_name(uint32_t off) const {
    switch (off) {
        case CTL: return "CANCTL";
        case STS: return "CANSTS";
        case ERR: return "CANERR";
        case BIT: return "CANBIT";
        case INT: return "CANINT";
        case TST: return "CANTST";
        case BRPE: return "CANBRPE";
        case TXRQ1: return "CANTXRQ1";
        case TXRQ2: return "CANTXRQ2";
        case NWDA1: return "CANNWDA1";
        case NWDA2: return "CANNWDA2";
        case MSG1INT: return "CANMSG1INT";
        case MSG2INT: return "CANMSG2INT";
        case MSG1VAL: return "CANMSG1VAL";
        case MSG2VAL: return "CANMSG2VAL";
        default: break;
    }
    // Ordered by register offset, one name per 4 bytes, since the lookup below indexes by (offset
    // - base) / 4. Offset 8 in a set gives entry 2, the MSK1 name. IF_SIZE must not span more than
    // these 11 entries.
    static const char* const kIfNames[2][11] = {
        {"CANIF1CRQ", "CANIF1CMSK", "CANIF1MSK1", "CANIF1MSK2", "CANIF1ARB1", "CANIF1ARB2", "CANIF1MCTL", "CANIF1DA1",
         "CANIF1DA2", "CANIF1DB1", "CANIF1DB2"},
        {"CANIF2CRQ", "CANIF2CMSK", "CANIF2MSK1", "CANIF2MSK2", "CANIF2ARB1", "CANIF2ARB2", "CANIF2MCTL", "CANIF2DA1",
         "CANIF2DA2", "CANIF2DB1", "CANIF2DB2"}};
    for (unsigned i = 0; i < IF_COUNT; ++i)
        if (off >= IF_BASE[i] && off < IF_BASE[i] + IF_SIZE && (off & 3) == 0)
            return kIfNames[i][(off - IF_BASE[i]) / 4];
    return nullptr;
}

// Bit rate -----------------------------------------------------------------------

Cycles CanController::bit_cycles() const {
    // BRPE supplies the prescaler bits above the six of BRP, and the stored value is one less than
    // the divider. The 3 quanta are the sync quantum plus one for each TSEG field, also stored
    // less one. BRP 1, BRPE 0, TSEG1 3 and TSEG2 2 give a prescaler of 2 and 8 quanta, so 16
    // system clocks per bit.
    const uint64_t prescaler = (((s_.brpe & BRPE_MASK) << 6) | (s_.bit & BIT_BRP_MASK)) + 1;
    const uint64_t quanta = 3 + ((s_.bit & BIT_TSEG1_MASK) >> BIT_TSEG1_SHIFT) +
                            ((s_.bit & BIT_TSEG2_MASK) >> BIT_TSEG2_SHIFT);
    const uint64_t hz = m_.sysclk_hz();
    // Converts system clocks to scheduler cycles; adding hz / 2 rounds to the nearest. A stopped
    // clock would divide by zero, so it yields 1, and a result of 0 is raised to 1 so that a delay
    // built from bit times has a length.
    const Cycles c = hz ? (prescaler * quanta * kCyclesPerSecond + hz / 2) / hz : 1;
    return c ? c : 1;
}

uint32_t CanController::bit_rate() const {
    const uint64_t prescaler = (((s_.brpe & BRPE_MASK) << 6) | (s_.bit & BIT_BRP_MASK)) + 1;
    const uint64_t quanta = 3 + ((s_.bit & BIT_TSEG1_MASK) >> BIT_TSEG1_SHIFT) +
                            ((s_.bit & BIT_TSEG2_MASK) >> BIT_TSEG2_SHIFT);
    // Rounds down. The divisor is at least 3, as the prescaler is at least 1 and there are at
    // least 3 quanta. A clock of 0 Hz gives a rate of 0.
    return static_cast<uint32_t>(m_.sysclk_hz() / (prescaler * quanta));
}

// The TST bits count only while CTL_TEST is set. Clearing CTL_TEST leaves s_.tst as it was, so an
// earlier setting takes effect again when test mode is re-entered.
bool CanController::silent() const { return (s_.ctl & CTL_TEST) && (s_.tst & TST_SILENT); }
bool CanController::loopback() const { return (s_.ctl & CTL_TEST) && (s_.tst & TST_LBACK); }

// Status, error state, interrupts ----------------------------------------------------

bool CanController::error_passive() const { return s_.tec >= ERROR_PASSIVE_LEVEL || s_.rec >= ERROR_PASSIVE_LEVEL; }

// The error flags are worked out from the counters and boff on each call, so they cannot go stale.
// The call has no side effects; clearing the status interrupt is left to read().
uint32_t CanController::sts() const {
    uint32_t s = s_.sts & STS_WRITABLE;
    if (error_passive()) s |= STS_EPASS;
    if (s_.tec >= ERROR_WARNING_LEVEL || s_.rec >= ERROR_WARNING_LEVEL) s |= STS_EWARN;
    if (s_.boff) s |= STS_BOFF;
    return s;
}

// The status interrupt comes first, then the lowest-numbered object. Numbers are 1-based, so
// objects[0] reports 1. A pending object stays hidden here until the sources before it are
// cleared.
uint32_t CanController::interrupt_id() const {
    if (s_.status_int) return INT_STATUS;
    for (unsigned n = 0; n < MESSAGE_OBJECTS; ++n)
        if (s_.objects[n].mctl & MCTL_INTPND) return n + 1;
    return INT_NONE;
}

// CTL_IE gates just the line to the core; the INT register shows the pending source even with IE
// clear.
bool CanController::line() const { return (s_.ctl & CTL_IE) && interrupt_id() != INT_NONE; }

void CanController::update_irq() { irq_.set(line()); }

// The line is refreshed even when SIE is clear, because callers such as rx_frame() and tx_done()
// may have set INTPND on an object just before.
void CanController::status_event() {
    if (s_.ctl & CTL_SIE) s_.status_int = true;
    update_irq();
}

// Callers sample the warning flag and boff before they touch the counters and pass the old values
// in. An interrupt arises on a change in either direction, not while a state merely persists.
void CanController::error_state_changed(bool ewarn_before, bool boff_before) {
    const bool ewarn = (sts() & STS_EWARN) != 0;
    if ((s_.ctl & CTL_EIE) && (ewarn != ewarn_before || s_.boff != boff_before)) s_.status_int = true;
    update_irq();
}

void CanController::add_tec(unsigned n) {
    // Taken before the count moves, for the comparison in error_state_changed().
    const bool ewarn = (sts() & STS_EWARN) != 0, boff = s_.boff;
    s_.tec += n;
    if (s_.tec >= BUS_OFF_LEVEL) {
        // Bus-off: the controller leaves the bus and sets INIT itself.
        s_.tec = BUS_OFF_LEVEL - 1;
        // From here boff carries the state, and the counter rests one below the limit. INIT is set
        // directly rather than through init_changed(): recovery starts later, when software clears
        // INIT and init_changed() finds boff set.
        s_.boff = true;
        s_.joined = false;
        s_.ctl |= CTL_INIT;
        m_.sched().cancel(s_.join_event);
        s_.join_event = 0;
        s_.recovery_count = 0;
    }
    error_state_changed(ewarn, boff);
}

// Initialisation and joining the bus ------------------------------------------------

void CanController::schedule_join() {
    // Replaces a join already under way, so the 11 bit times start afresh.
    m_.sched().cancel(s_.join_event);
    s_.join_event = m_.sched().after(kJoinBits * bit_cycles(), [this] {
        s_.join_event = 0;
        s_.joined = true;
        // Requests made while off the bus just wait in their objects, since tx_pending() returns
        // null until joined. This call announces that they can now be fetched.
        if (on_tx_request) on_tx_request();
    });
}

// The bus-off recovery counts 11-bit recessive sequences only while INIT is clear;
// setting INIT pauses the count, it does not restart or shorten it.
void CanController::recovery_step() {
    s_.recovery_event = 0;
    ++s_.recovery_count;
    // Each completed sequence is reported as LEC_BIT0 with a status event, which lets software
    // follow the recovery.
    s_.sts = (s_.sts & ~STS_LEC_MASK) | LEC_BIT0;
    if (s_.recovery_count >= BUS_OFF_RECOVERY_SEQUENCES) {
        // Sampled before the counters are zeroed, so the fall of the warning flag is seen as a
        // change.
        const bool ewarn = (sts() & STS_EWARN) != 0;
        s_.boff = false;
        s_.tec = s_.rec = 0;
        s_.recovery_count = 0;
        // No separate join wait follows, because the recovery has already counted recessive
        // sequences.
        s_.joined = true;
        status_event();
        // The literal true is the old boff, which was set throughout the recovery.
        error_state_changed(ewarn, true);
        if (on_tx_request) on_tx_request();
        return;
    }
    status_event();
    s_.recovery_event = m_.sched().after(kRecessiveSequence * bit_cycles(), [this] { recovery_step(); });
}

void CanController::init_changed(bool init_before) {
    const bool init = (s_.ctl & CTL_INIT) != 0;
    // Only an edge of INIT acts. A CTL write that leaves INIT alone must not restart the join or
    // the recovery timer.
    if (init == init_before) return;
    if (init) {
        // INIT stops every transfer at once: a frame being sent is abandoned, its
        // object keeps its request.
        s_.tx_obj = 0;
        // Clearing tx_obj above makes a later tx_done() or tx_lost() for the abandoned frame do
        // nothing. recovery_count is kept, so just the sequence in progress is lost when the
        // recovery is paused.
        s_.joined = false;
        m_.sched().cancel(s_.join_event);
        m_.sched().cancel(s_.recovery_event);
        s_.join_event = s_.recovery_event = 0;
    } else if (s_.boff) {
        // A bus-off controller has to go through the whole recovery count; the short join wait is
        // for a normal start.
        s_.recovery_event = m_.sched().after(kRecessiveSequence * bit_cycles(), [this] { recovery_step(); });
    } else {
        schedule_join();
    }
}

// Message interface transfers ------------------------------------------------------

void CanController::run_transfer(unsigned i) {
    Interface& f = s_.ifs[i];
    // Marks the interface free, so CRQ stops reading busy and a new request is accepted. The
    // command mask and data are used as they stand now, at the end of the delay, not as they stood
    // at the CRQ write.
    f.busy = 0;
    // Message numbers start at 1. write() refuses numbers outside 1 to 32, which keeps this index
    // in range.
    MsgObject& o = s_.objects[(f.crq & CRQ_MNUM_MASK) - 1];
    if (f.cmsk & CMSK_WRNRD) {
        if (f.cmsk & CMSK_MASK) {
            o.msk1 = f.msk1;
            o.msk2 = f.msk2;
        }
        if (f.cmsk & CMSK_ARB) {
            o.arb1 = f.arb1;
            o.arb2 = f.arb2;
        }
        // Replaces the whole control word, flags included, so it must come before the TXRQST step
        // below, whose bit it would otherwise overwrite.
        if (f.cmsk & CMSK_CONTROL) o.mctl = static_cast<uint16_t>(f.mctl & MCTL_WRITABLE);
        // Each 16-bit data register holds two bytes, low byte first: 0x2211 in DA1 gives data[0] =
        // 0x11 and data[1] = 0x22.
        if (f.cmsk & CMSK_DATAA)
            for (unsigned b = 0; b < 4; ++b) o.data[b] = static_cast<uint8_t>(f.data[b / 2] >> (8 * (b % 2)));
        if (f.cmsk & CMSK_DATAB)
            for (unsigned b = 4; b < 8; ++b) o.data[b] = static_cast<uint8_t>(f.data[b / 2] >> (8 * (b % 2)));
        if (f.cmsk & CMSK_TXRQST) o.mctl |= MCTL_TXRQST;
        // An object that is not valid may hold a request, but it is not announced, and
        // tx_pending() skips it.
        if ((o.mctl & MCTL_TXRQST) && (o.arb2 & ARB2_MSGVAL) && on_tx_request) on_tx_request();
    } else {
        if (f.cmsk & CMSK_MASK) {
            f.msk1 = o.msk1;
            f.msk2 = o.msk2;
        }
        if (f.cmsk & CMSK_ARB) {
            f.arb1 = o.arb1;
            f.arb2 = o.arb2;
        }
        if (f.cmsk & CMSK_CONTROL) f.mctl = o.mctl;
        if (f.cmsk & CMSK_DATAA) {
            f.data[0] = o.data[0] | o.data[1] << 8;
            f.data[1] = o.data[2] | o.data[3] << 8;
        }
        if (f.cmsk & CMSK_DATAB) {
            f.data[2] = o.data[4] | o.data[5] << 8;
            f.data[3] = o.data[6] | o.data[7] << 8;
        }
        // The interface shows the flags as they were; the object's are cleared.
        if (f.cmsk & CMSK_NEWDAT) o.mctl &= ~MCTL_NEWDAT;
        if (f.cmsk & CMSK_CLRINTPND) o.mctl &= ~MCTL_INTPND;
    }
    // Both directions can alter INTPND, so the line is worked out again.
    update_irq();
}

// Registers ------------------------------------------------------------------------

uint32_t CanController::read(uint32_t off, unsigned size) {
    if (!size_ok(off, size, kAccess16 | kAccess32, false)) return 0;
    switch (off) {
        case CTL: return s_.ctl;
        case STS: {
            const uint32_t s = sts();
            s_.status_int = false;  // the read clears the status interrupt
            update_irq();
            return s;
        }
        case ERR: {
            // The receive count runs up to 255 but its field ends at 127. A count of 130 reads as
            // 127, with ERR_RP telling that the passive level was reached.
            const unsigned rec = s_.rec > 127 ? 127 : s_.rec;
            return (s_.tec & ERR_TEC_MASK) | (rec << ERR_REC_SHIFT) | (s_.rec >= ERROR_PASSIVE_LEVEL ? ERR_RP : 0);
        }
        case BIT: return s_.bit;
        case INT: return interrupt_id();
        case TST: return (s_.ctl & CTL_TEST) ? (s_.tst | TST_RX) : 0;
        case BRPE: return s_.brpe;
        case TXRQ1:
        case TXRQ2:
        case NWDA1:
        case NWDA2:
        case MSG1INT:
        case MSG2INT:
        case MSG1VAL:
        case MSG2VAL: {
            // Each of these registers comes as a pair, 4 bytes apart, for 16 objects each. Bit 3
            // of the second register is objects[19], message number 20.
            const unsigned first = (off & 4) ? 16 : 0;
            // The comparisons rely on the pairs lying in the address order TXRQ, NWDA, MSGINT,
            // MSGVAL. A result of 0 stands for the valid flag, which lives in arb2 rather than in
            // mctl.
            const uint16_t bit = (off < NWDA1)     ? MCTL_TXRQST
                                 : (off < MSG1INT) ? MCTL_NEWDAT
                                 : (off < MSG1VAL) ? MCTL_INTPND
                                                   : 0;
            uint32_t v = 0;
            for (unsigned k = 0; k < 16; ++k) {
                const MsgObject& o = s_.objects[first + k];
                if (bit ? (o.mctl & bit) != 0 : (o.arb2 & ARB2_MSGVAL) != 0) v |= 1u << k;
            }
            return v;
        }
        default: break;
    }
    for (unsigned i = 0; i < IF_COUNT; ++i) {
        if (off < IF_BASE[i] || off >= IF_BASE[i] + IF_SIZE) continue;
        const Interface& f = s_.ifs[i];
        switch (off - IF_BASE[i]) {
            // BUSY is not stored in crq; it follows from whether a transfer event is outstanding.
            case IF_CRQ: return f.crq | (f.busy ? CRQ_BUSY : 0);
            case IF_CMSK: return f.cmsk;
            case IF_MSK1: return f.msk1;
            case IF_MSK2: return f.msk2;
            case IF_ARB1: return f.arb1;
            case IF_ARB2: return f.arb2;
            case IF_MCTL: return f.mctl;
            case IF_DA1: return f.data[0];
            case IF_DA2: return f.data[1];
            case IF_DB1: return f.data[2];
            case IF_DB2: return f.data[3];
            default: break;
        }
    }
    return no_register(off, size, false);
}

void CanController::write(uint32_t off, uint32_t v, unsigned size) {
    if (!size_ok(off, size, kAccess16 | kAccess32, true)) return;
    switch (off) {
        case CTL: {
            // Both old flags are read before CTL is overwritten, because the steps below act on
            // their edges.
            const bool init_before = (s_.ctl & CTL_INIT) != 0;
            const bool test_before = (s_.ctl & CTL_TEST) != 0;
            s_.ctl = v & CTL_MASK;
            init_changed(init_before);
            update_irq();
            // Leaving a test mode may free a waiting request.
            if (test_before && !(s_.ctl & CTL_TEST) && s_.joined && on_tx_request) on_tx_request();
            return;
        }
        case STS:
            // LEC takes any value; TXOK and RXOK only clear. No write makes an interrupt.
            s_.sts = (v & STS_LEC_MASK) | (s_.sts & v & (STS_TXOK | STS_RXOK));
            return;
        case BIT:
            // Bit timing can change only with INIT and CCE both set; otherwise the write is
            // silently dropped. As INIT also stops the join and recovery timers, their bit times
            // do not change under them through these registers.
            if ((s_.ctl & CTL_INIT) && (s_.ctl & CTL_CCE)) s_.bit = v & BIT_MASK;
            return;
        case BRPE:
            if ((s_.ctl & CTL_INIT) && (s_.ctl & CTL_CCE)) s_.brpe = v & BRPE_MASK;
            return;
        case TST:
            if (s_.ctl & CTL_TEST) s_.tst = v & (TST_BASIC | TST_SILENT | TST_LBACK | TST_TX_MASK);
            // A change of silent or loopback mode may alter what can be sent, so waiting requests
            // are announced again.
            if (s_.joined && on_tx_request) on_tx_request();
            return;
        case ERR:
        case INT:
        case TXRQ1:
        case TXRQ2:
        case NWDA1:
        case NWDA2:
        case MSG1INT:
        case MSG2INT:
        case MSG1VAL:
        case MSG2VAL: return;  // read only
        default: break;
    }
    for (unsigned i = 0; i < IF_COUNT; ++i) {
        if (off < IF_BASE[i] || off >= IF_BASE[i] + IF_SIZE) continue;
        Interface& f = s_.ifs[i];
        const uint16_t h = static_cast<uint16_t>(v);
        switch (off - IF_BASE[i]) {
            case IF_CRQ: {
                const unsigned mnum = v & CRQ_MNUM_MASK;
                // Number 0 or one above 32 stops the simulated core with a message. Letting it
                // through would make run_transfer() index outside the objects.
                if (mnum < 1 || mnum > MESSAGE_OBJECTS) {
                    char buf[96];
                    std::snprintf(buf, sizeof buf, "%s: CANIF%uCRQ written with message number %u (valid: 1-32)", name_,
                                  i + 1, mnum);
                    m_.stop_core(buf);
                    return;
                }
                if (f.busy) return;  // a request while one runs is ignored
                f.crq = static_cast<uint16_t>(mnum);
                // The loop index is captured by value, since the callback runs after this loop has
                // ended. The handle doubles as the busy flag.
                f.busy = m_.sched().after(kTransferCycles, [this, i] { run_transfer(i); });
                return;
            }
            case IF_CMSK: f.cmsk = h & 0xFF; return;
            case IF_MSK1: f.msk1 = h; return;
            case IF_MSK2: f.msk2 = h & (MSK2_MXTD | MSK2_MDIR | MSK2_ID_MASK); return;
            case IF_ARB1: f.arb1 = h; return;
            case IF_ARB2: f.arb2 = h; return;
            case IF_MCTL: f.mctl = h & MCTL_WRITABLE; return;
            case IF_DA1: f.data[0] = h; return;
            case IF_DA2: f.data[1] = h; return;
            case IF_DB1: f.data[2] = h; return;
            case IF_DB2: f.data[3] = h; return;
            default: break;
        }
    }
    no_register(off, size, true);
}

// Message handler ------------------------------------------------------------------

// Identifier, format and direction compared under the object's mask (UMASK).
bool CanController::matches(const MsgObject& o, const CanFrame& f) const {
    // An object without MSGVAL matches nothing, whatever its other fields hold.
    if (!(o.arb2 & ARB2_MSGVAL)) return false;
    const bool umask = (o.mctl & MCTL_UMASK) != 0;
    const bool obj_ext = (o.arb2 & ARB2_XTD) != 0;
    // Without UMASK, format and direction must both agree. With it, each is compared only when
    // MXTD or MDIR asks for it.
    if ((!umask || (o.msk2 & MSK2_MXTD)) && obj_ext != f.extended) return false;
    const bool obj_tx = (o.arb2 & ARB2_DIR) != 0;
    // A transmit object pairs with remote frames, a receive object with data frames.
    if ((!umask || (o.msk2 & MSK2_MDIR)) && obj_tx != f.remote) return false;
    uint32_t mask = umask ? ((uint32_t(o.msk2 & MSK2_ID_MASK) << 16) | o.msk1) : kId29;
    uint32_t id = f.extended ? (f.id & kId29) : ((f.id & ID_STD_MASK) << 18);
    // A standard frame has no low 18 bits, so they are left out of the comparison. With object
    // identifier 0x120 and mask 0x7F0, both placed at ID[28:18], standard frames 0x120 to 0x12F
    // match.
    if (!f.extended) mask &= kStdInId29;
    return ((id ^ obj_id29(o)) & mask) == 0;
}

void CanController::store(MsgObject& o, const CanFrame& f, bool keep_data) {
    // The received identifier replaces the object's own, so software using a mask can see which of
    // the accepted identifiers arrived.
    if (f.extended) {
        o.arb1 = static_cast<uint16_t>(f.id & 0xFFFF);
        o.arb2 = static_cast<uint16_t>((o.arb2 & ~ARB2_ID_MASK) | ARB2_XTD | ((f.id >> 16) & ARB2_ID_MASK));
    } else {
        // ID[17:0] are not on the wire and keep their value.
        o.arb2 = static_cast<uint16_t>((o.arb2 & ~(ARB2_XTD | (ID_STD_MASK << ARB2_STD_SHIFT))) |
                                       ((f.id & ID_STD_MASK) << ARB2_STD_SHIFT));
    }
    // Bytes beyond the frame's size keep their old contents. Remote frames carry no data, so their
    // callers pass keep_data.
    if (!keep_data)
        for (unsigned b = 0; b < f.size(); ++b) o.data[b] = f.data[b];
    uint16_t mctl = static_cast<uint16_t>((o.mctl & ~MCTL_DLC_MASK) | (f.dlc & MCTL_DLC_MASK));
    // Tests the old NEWDAT, so it must precede the line that sets it. A flag still set means an
    // unread message is being overwritten, which MSGLST records.
    if (mctl & MCTL_NEWDAT) mctl |= MCTL_MSGLST;
    mctl |= MCTL_NEWDAT;
    if (mctl & MCTL_RXIE) mctl |= MCTL_INTPND;
    o.mctl = mctl;
}

void CanController::rx_frame(const CanFrame& f) {
    const bool ewarn = (sts() & STS_EWARN) != 0;
    s_.sts = (s_.sts & ~STS_LEC_MASK) | STS_RXOK | LEC_NONE;
    // A count above 127 falls straight to 127, which ends the passive state on the receive side;
    // below that it drops by one. So 135 becomes 127, and 127 becomes 126.
    if (s_.rec > ERROR_PASSIVE_LEVEL - 1) s_.rec = ERROR_PASSIVE_LEVEL - 1;
    else if (s_.rec > 0) --s_.rec;
    error_state_changed(ewarn, s_.boff);
    // Objects are tried from the lowest number up, and the first that takes the frame ends the
    // search.
    for (unsigned n = 0; n < MESSAGE_OBJECTS; ++n) {
        MsgObject& o = s_.objects[n];
        if (!matches(o, f)) continue;
        const bool obj_tx = (o.arb2 & ARB2_DIR) != 0;
        if (f.remote && obj_tx) {
            // A remote frame for a transmit object: the automatic answer, or stored
            // like a received frame by an object that uses its mask.
            if (o.mctl & MCTL_RMTEN) {
                // Sets the request without a transfer by software; the object's stored data
                // becomes the answer once tx_pending() picks it.
                o.mctl |= MCTL_TXRQST;
                if (on_tx_request) on_tx_request();
            } else if (o.mctl & MCTL_UMASK) {
                store(o, f, true);
            }
            break;
        }
        // FIFO chain: a full object that is not the last passes the frame on.
        if (!(o.mctl & MCTL_EOB) && (o.mctl & MCTL_NEWDAT)) continue;
        // A remote frame reaches this line only through a mask that ignores direction, and it
        // leaves the data untouched. In a chain of objects 1 to 3 with EOB on 3, a frame goes to 2
        // when 1 is full, and to 3 with MSGLST when all are full.
        store(o, f, f.remote);
        if (!f.remote) o.mctl &= ~MCTL_TXRQST;  // the answer to this object's remote frame
        break;
    }
    // Comes after the storing, so the line also reflects an INTPND set there. A frame that matched
    // no object still counts as a status event.
    status_event();
}

void CanController::rx_error(unsigned lec) {
    const bool ewarn = (sts() & STS_EWARN) != 0;
    s_.sts = (s_.sts & ~STS_LEC_MASK) | (lec & STS_LEC_MASK);
    // Saturates at 255; receive errors alone do not lead to bus-off.
    if (s_.rec < 255) ++s_.rec;
    status_event();
    error_state_changed(ewarn, s_.boff);
}

const CanFrame* CanController::tx_pending() {
    // Nothing is offered during initialisation, before joining or during bus-off recovery.
    if (!s_.joined || (s_.ctl & CTL_INIT)) return nullptr;
    // The lowest-numbered valid object with a request wins, whatever its identifier.
    for (unsigned n = 0; n < MESSAGE_OBJECTS; ++n) {
        const MsgObject& o = s_.objects[n];
        if (!(o.arb2 & ARB2_MSGVAL) || !(o.mctl & MCTL_TXRQST)) continue;
        CanFrame f;
        f.extended = (o.arb2 & ARB2_XTD) != 0;
        f.id = f.extended ? obj_id29(o) : (o.arb2 >> ARB2_STD_SHIFT) & ID_STD_MASK;
        // A receive object with a request sends a remote frame, to ask for the data it wants to
        // receive.
        f.remote = (o.arb2 & ARB2_DIR) == 0;
        f.dlc = static_cast<uint8_t>(o.mctl & MCTL_DLC_MASK);
        if (!f.remote) f.data = o.data;
        s_.tx_frame = f;
        // Stored as number plus one, so 0 can mean that no frame is selected. The returned pointer
        // refers to tx_frame, which the next successful call overwrites.
        s_.tx_obj = n + 1;
        return &s_.tx_frame;
    }
    s_.tx_obj = 0;
    return nullptr;
}

void CanController::tx_started() {
    // Cleared at the start, so a NEWDAT found set later shows that the object was written again in
    // the meantime.
    if (s_.tx_obj) s_.objects[s_.tx_obj - 1].mctl &= ~MCTL_NEWDAT;
}

void CanController::tx_done(unsigned lec) {
    // Zero here means the frame was abandoned, for example by INIT, so its result is ignored.
    if (s_.tx_obj == 0) return;
    MsgObject& o = s_.objects[s_.tx_obj - 1];
    s_.tx_obj = 0;
    if (lec == LEC_NONE) {
        o.mctl &= ~MCTL_TXRQST;
        if (o.mctl & MCTL_TXIE) o.mctl |= MCTL_INTPND;
        s_.sts = (s_.sts & ~STS_LEC_MASK) | STS_TXOK | LEC_NONE;
        // Sampled before the decrement, so that leaving the warning level can raise the error
        // interrupt.
        const bool ewarn = (sts() & STS_EWARN) != 0;
        if (s_.tec > 0) --s_.tec;
        status_event();
        error_state_changed(ewarn, s_.boff);
        return;
    }
    // With DAR set a failed frame is not retried. Otherwise TXRQST stays, and tx_pending() offers
    // the object again.
    if (s_.ctl & CTL_DAR) o.mctl &= ~MCTL_TXRQST;
    s_.sts = (s_.sts & ~STS_LEC_MASK) | (lec & STS_LEC_MASK);
    status_event();
    // An error-passive transmitter whose only fault is a missing acknowledgement
    // keeps its count: alone on the bus it stays at 128 and never goes bus-off.
    if (!(lec == LEC_ACK && error_passive())) add_tec(8);
}

void CanController::tx_lost() {
    if (s_.tx_obj == 0) return;
    // Lost arbitration is not an error: counters, LEC and interrupts stay as they are. The request
    // survives unless DAR forbids a retry.
    if (s_.ctl & CTL_DAR) s_.objects[s_.tx_obj - 1].mctl &= ~MCTL_TXRQST;
    s_.tx_obj = 0;
}

}  // namespace sim
