#include "driverlib/uart.h"

#include "driverlib/interrupt.h"
#include "hw/port.h"

using namespace hw::uart;

namespace {

// Divisor in 1/64 steps: IBRD in bits 6-21, FBRD in bits 0-5.
constexpr uint32_t kMinDivisor64 = 1u << 6;
constexpr uint32_t kMaxDivisor64 = (IBRD_MASK << 6) | FBRD_MASK;

// Works in 64 bits because clock * 128 overflows 32 bits at 80 MHz. For 115200 baud the doubled
// quotient is 5555, which rounds to 2778: 43 whole and 26/64. A zero baud gives the slowest rate
// rather than a division by zero.
constexpr uint32_t divisor64(uint32_t clock, uint32_t baud, uint32_t clk_div) {
    if (baud == 0) return kMaxDivisor64;
    // clock * 64 / (clk_div * baud), rounded to the nearest 1/64
    const uint64_t twice = (uint64_t(clock) * 128u) / (uint64_t(clk_div) * baud);
    const uint64_t d = (twice + 1) / 2;
    return d < kMinDivisor64 ? kMinDivisor64 : d > kMaxDivisor64 ? kMaxDivisor64 : static_cast<uint32_t>(d);
}
static_assert(divisor64(80'000'000, 115200, 16) == (43u << 6 | 26u));
static_assert(divisor64(80'000'000, 9600, 16) == (520u << 6 | 53u));
static_assert(divisor64(80'000'000, 230400, 16) == (21u << 6 | 45u));
static_assert(divisor64(80'000'000, 921600, 16) == (5u << 6 | 27u));
static_assert(divisor64(80'000'000, 1'000'000, 16) == (5u << 6 | 0u));

}  // namespace

void UARTEnable(uint32_t base) {
    HWREG(base + LCRH) |= LCRH_FEN;
    HWREG(base + CTL) |= CTL_UARTEN | CTL_TXE | CTL_RXE;
}

void UARTDisable(uint32_t base) {
    // A port that is off shifts nothing, so BUSY would never fall.
    if (HWREG(base + CTL) & CTL_UARTEN) {
        while (HWREG(base + FR) & FR_BUSY) {
        }
    }
    HWREG(base + LCRH) &= ~LCRH_FEN;
    HWREG(base + CTL) &= ~(CTL_UARTEN | CTL_TXE | CTL_RXE);
}

void UARTConfigSetExpClk(uint32_t base, uint32_t clock, uint32_t baud, uint32_t config) {
    UARTDisable(base);
    // Sixteen samples per bit need a clock of at least 16 times the baud rate. At 80 MHz that
    // holds up to 5000000 baud; above it, 8 samples are used.
    const bool hse = uint64_t(baud) * 16u > clock;
    if (hse) HWREG(base + CTL) |= CTL_HSE;
    else HWREG(base + CTL) &= ~CTL_HSE;
    const uint32_t d = divisor64(clock, baud, hse ? 8 : 16);
    HWREG(base + IBRD) = d >> 6;
    HWREG(base + FBRD) = d & FBRD_MASK;
    // The divisors take effect with this write.
    HWREG(base + LCRH) = config & UART_CONFIG_MASK;
    UARTEnable(base);
}

void UARTConfigGetExpClk(uint32_t base, uint32_t clock, uint32_t* baud, uint32_t* config) {
    const uint32_t d = (HWREG(base + IBRD) << 6) | (HWREG(base + FBRD) & FBRD_MASK);
    const uint32_t clk_div = (HWREG(base + CTL) & CTL_HSE) ? 8 : 16;
    // The result is the rate really produced, not the one requested: 2778 at 80 MHz reads back as
    // 115190. Either output pointer may be null.
    if (baud) *baud = d ? static_cast<uint32_t>(uint64_t(clock) * 64u / (uint64_t(clk_div) * d)) : 0;
    if (config) *config = HWREG(base + LCRH) & UART_CONFIG_MASK;
}

void UARTFIFOEnable(uint32_t base) { HWREG(base + LCRH) |= LCRH_FEN; }
void UARTFIFODisable(uint32_t base) { HWREG(base + LCRH) &= ~LCRH_FEN; }

// Both levels are written together, so pass the receive level again even when changing just the
// transmit one.
void UARTFIFOLevelSet(uint32_t base, uint32_t tx_level, uint32_t rx_level) {
    HWREG(base + IFLS) = (tx_level & IFLS_TX_MASK) | (rx_level & IFLS_RX_MASK);
}

void UARTTxIntModeSet(uint32_t base, uint32_t mode) {
    const uint32_t ctl = HWREG(base + CTL) & ~CTL_EOT;
    HWREG(base + CTL) = ctl | (mode & CTL_EOT);
}

uint32_t UARTTxIntModeGet(uint32_t base) { return HWREG(base + CTL) & CTL_EOT; }

void UARTIntEnable(uint32_t base, uint32_t flags) { HWREG(base + IM) |= flags & INT_ALL; }
void UARTIntDisable(uint32_t base, uint32_t flags) { HWREG(base + IM) &= ~flags; }
uint32_t UARTIntStatus(uint32_t base, bool masked) { return HWREG(base + (masked ? MIS : RIS)); }
void UARTIntClear(uint32_t base, uint32_t flags) { HWREG(base + ICR) = flags; }

void UARTIntRegister(uint32_t base, void (*handler)(void)) {
    const unsigned i = index_of(base);
    if (i >= PORTS) return;
    // The handler goes in before the line is enabled, so a pending interrupt cannot reach the
    // previous entry. Unregistering runs in the reverse order.
    IntRegister(VECTOR[i], handler);
    IntEnable(VECTOR[i]);
}

void UARTIntUnregister(uint32_t base) {
    const unsigned i = index_of(base);
    if (i >= PORTS) return;
    IntDisable(VECTOR[i]);
    IntUnregister(VECTOR[i]);
}


bool UARTCharPutNonBlocking(uint32_t base, unsigned char data) {
    if (!UARTSpaceAvail(base)) return false;
    HWREG(base + DR) = data;
    return true;
}

void UARTCharPut(uint32_t base, unsigned char data) {
    while (!UARTSpaceAvail(base)) {
    }
    HWREG(base + DR) = data;
}

int32_t UARTCharGetNonBlocking(uint32_t base) {
    if (!UARTCharsAvail(base)) return -1;
    // Error bits sit above the data byte, so a damaged character reads above 255 but does not look
    // like the -1 for empty.
    return static_cast<int32_t>(HWREG(base + DR));
}

int32_t UARTCharGet(uint32_t base) {
    while (!UARTCharsAvail(base)) {
    }
    return static_cast<int32_t>(HWREG(base + DR));
}
