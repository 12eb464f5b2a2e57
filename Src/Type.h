// Integer types and bit-view unions shared by every firmware module.
#pragma once
#include <cstdint>

typedef uint8_t BYTE;
typedef uint16_t DBYTE;
typedef uint32_t QBYTE;
typedef uint64_t QWORD;
typedef int8_t sBYTE;
typedef int16_t sDBYTE;
typedef int32_t sQBYTE;
typedef int64_t sQWORD;
typedef uint32_t BOOL;

struct Bits8 {
    BYTE _bit0 : 1, _bit1 : 1, _bit2 : 1, _bit3 : 1, _bit4 : 1, _bit5 : 1, _bit6 : 1, _bit7 : 1;
};

// Index 0 is always the least significant part (little-endian, as on the chip).
union byte {
    BYTE b;
    Bits8 Bits;
};
union Dbyte {
    DBYTE w;
    BYTE b[2];
    struct {
        Bits8 lo, hi;
    } Bits;
};
union Qbyte {
    QBYTE l;
    DBYTE w[2];
    BYTE b[4];
};
union Ebyte {
    QWORD e;
    QBYTE l[2];
    DBYTE w[4];
    BYTE b[8];
};

static_assert(sizeof(byte) == 1 && sizeof(Dbyte) == 2 && sizeof(Qbyte) == 4 && sizeof(Ebyte) == 8);
