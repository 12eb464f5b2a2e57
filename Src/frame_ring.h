// Ring of whole records between one producer and one consumer that may run in
// different contexts (an interrupt handler and the main loop), over storage
// and BYTE indices owned by the port module.
//
// The write index names the slot the next record goes into, the read index the
// next record to take; the ring is empty when they are equal, so at most
// Size - 1 records wait. A record that finds the ring full is refused and the
// waiting ones stay intact.
#pragma once
#include <atomic>

#include "Type.h"

template <typename Record, BYTE Size>
struct FrameRing {
    static_assert(Size >= 2, "a ring holds Size - 1 records");

    Record* slots;  // Record[Size]
    volatile BYTE* in;
    volatile BYTE* out;

    static constexpr BYTE next(BYTE index) { return static_cast<BYTE>(index + 1 >= Size ? 0 : index + 1); }

    bool empty() const { return *in == *out; }
    BYTE pending() const {
        const BYTE i = *in, o = *out;
        return static_cast<BYTE>(i >= o ? i - o : Size - o + i);
    }
    bool full() const { return next(*in) == *out; }

    // Producer side. The slot is complete before the advanced index shows it.
    bool push(const Record& r) const {
        const BYTE i = *in;
        const BYTE after = next(i);
        if (after == *out) return false;
        slots[i] = r;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        *in = after;
        return true;
    }

    // Consumer side: the record at the read index; valid only while !empty().
    const Record& front() const {
        const BYTE o = *out;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        return slots[o];
    }
    // Copies the record out before the advanced index frees its slot.
    bool take(Record& r) const {
        const BYTE o = *out;
        if (o == *in) return false;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        r = slots[o];
        std::atomic_signal_fence(std::memory_order_seq_cst);
        *out = next(o);
        return true;
    }

    // Empties the ring; slot contents stay. The caller keeps the other side out.
    void clear() const {
        *in = 0;
        *out = 0;
    }
};
