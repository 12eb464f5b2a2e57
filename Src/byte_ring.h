// Byte ring between one producer and one consumer that may run in different
// contexts, over storage and DBYTE indices owned by the port module: index
// arithmetic and block copies, for rings of any size up to 65535 bytes.
//
// As in FrameRing, the write index names the next free byte and the read index
// the next byte to take; the ring is empty when they are equal, so at most
// size - 1 bytes wait.
#pragma once
#include <cstring>

#include "Type.h"

namespace byte_ring {

constexpr DBYTE next(DBYTE index, DBYTE size) { return static_cast<DBYTE>(index + 1 == size ? 0 : index + 1); }

// `n` at most `size`.
constexpr DBYTE advance(DBYTE index, DBYTE n, DBYTE size) {
    const unsigned i = static_cast<unsigned>(index) + n;
    return static_cast<DBYTE>(i >= size ? i - size : i);
}

constexpr DBYTE pending(DBYTE in, DBYTE out, DBYTE size) {
    return static_cast<DBYTE>(in >= out ? in - out : size - out + in);
}

constexpr DBYTE room(DBYTE in, DBYTE out, DBYTE size) { return static_cast<DBYTE>(size - 1 - pending(in, out, size)); }

// Of `n` bytes from `index` on, those before the end of the storage.
constexpr DBYTE run(DBYTE index, DBYTE n, DBYTE size) {
    return static_cast<DBYTE>(n < size - index ? n : size - index);
}

static_assert(next(2047, 2048) == 0 && pending(0, 2047, 2048) == 1 && pending(2047, 0, 2048) == 2047);
static_assert(room(5, 5, 16) == 15 && room(4, 5, 16) == 0 && advance(14, 5, 16) == 3 && run(14, 5, 16) == 2);

// Copies `n` bytes in from `index` on, wrapping at the end of the storage. The
// caller owns those bytes (the free space, for the producer): the storage is
// plain memory to it.
inline void copy_in(volatile BYTE* ring, DBYTE size, DBYTE index, const BYTE* src, DBYTE n) {
    BYTE* storage = const_cast<BYTE*>(ring);
    const DBYTE first = run(index, n, size);
    std::memcpy(storage + index, src, first);
    if (first != n) std::memcpy(storage, src + first, n - first);
}

}  // namespace byte_ring
