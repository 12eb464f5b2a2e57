// The SSI model and the driver library's SSI operations, by register sequences
// from the test thread: bit clock, FIFOs, frame timing, the exchange with the
// attached device, overrun, interrupts.
#include <gtest/gtest.h>

#include <vector>

#include "driverlib/ssi.h"
#include "driverlib/sysctl.h"
#include "hw/memmap.h"
#include "hw/port.h"
#include "hw/regs_ssi.h"
#include "sim/chip.h"
#include "sim/ssi.h"

namespace {

using namespace hw::ssi;

// The tests run on a simulated chip at 80 MHz with a device on SSI0 that records the frames it
// gets and answers them. Time moves on register accesses and in idle(), so a polling loop with an
// empty body still comes to an end, while ssi.read() and ssi.write() reach the model without
// costing cycles.
class SsiTest : public ::testing::Test {
protected:
    void SetUp() override {
        SysCtlClockSet(SYSCTL_SYSDIV_2_5 | SYSCTL_USE_PLL | SYSCTL_OSC_MAIN | SYSCTL_XTAL_16MHZ);
        SysCtlPeripheralEnable(SYSCTL_PERIPH_SSI0);
        // The value returned here becomes the received frame. The complement also sets the bits
        // above the frame width, which the model has to cut: 0xA5 gives 0xFF5A, read back as 0x5A
        // with 8-bit frames.
        ssi.peer = [this](const sim::SpiFrame& f) {
            seen.push_back(f);
            return static_cast<uint16_t>(~f.mosi);  // the device answers the complement
        };
    }
    uint32_t reg(uint32_t off) { return HWREG(SSI0_BASE + off); }
    void set(uint32_t off, uint32_t v) { HWREG(SSI0_BASE + off) = v; }
    // Runs the clock with no register access.
    void idle(sim::Cycles c) { m.advance_idle(c); }

    // The order of these members matters: the chip is built on the machine, and ssi refers to a
    // module held by the chip.
    sim::Machine m;
    sim::Chip chip{m};
    sim::Ssi& ssi = *chip.ssi[0];
    std::vector<sim::SpiFrame> seen;
};

TEST_F(SsiTest, ResetStateMatchesTheDatasheet) {
    EXPECT_EQ(reg(SR), SR_TFE | SR_TNF);
    EXPECT_EQ(reg(RIS), INT_TX) << "TXRIS reads 1 at reset, not gated by SSE";
    EXPECT_EQ(reg(CR0), 0u);
    EXPECT_EQ(reg(CR1), 0u);
    set(CPSR, 0x13);
    EXPECT_EQ(reg(CPSR), 0x12u) << "CPSDVSR bit 0 reads 0";
}

// The rate is clock / (CPSDVSR * (1 + SCR)), with an even CPSDVSR from 2 to 254 and SCR from 0 to
// 255. The expected prescaler is the smallest that brings SCR into range: 100 kHz needs a division
// by 800, which as 2 * 400 does not fit, so it becomes 4 * 200.
TEST_F(SsiTest, ConfigSetsTheSlowestDivisorNotAboveTheRequestedRate) {
    struct Case {
        uint32_t clock, requested, cpsdvsr, scr, actual;
    } cases[] = {
        {80'000'000, 8'000'000, 2, 4, 8'000'000},
        {80'000'000, 20'000'000, 2, 1, 20'000'000},
        {80'000'000, 40'000'000, 2, 0, 40'000'000},
        {80'000'000, 60'000'000, 2, 0, 40'000'000},  // above SysClk/2: the fastest there is
        {80'000'000, 7'000'000, 2, 5, 6'666'666},    // no exact divisor: the next slower
        {80'000'000, 1'000'000, 2, 39, 1'000'000},
        {80'000'000, 100'000, 4, 199, 100'000},  // needs a larger prescaler
        {80'000'000, 300, 254, 255, 1'230},      // below the slowest: clamped
    };
    for (const Case& c : cases) {
        SSIConfigSetExpClk(SSI0_BASE, c.clock, SSI_FRF_MOTO_MODE_0, SSI_MODE_MASTER, c.requested, 8);
        SCOPED_TRACE(c.requested);
        EXPECT_EQ(reg(CPSR), c.cpsdvsr);
        EXPECT_EQ((reg(CR0) & CR0_SCR_MASK) >> CR0_SCR_SHIFT, c.scr);
        // The model reports whole hertz, rounded down: 80 MHz / (2 * 6) is 6,666,666 and 80 MHz /
        // (254 * 256) is 1,230.
        EXPECT_EQ(ssi.bit_rate_hz(), c.actual);
    }
}

// The low byte of CR0 holds the width minus one in bits 0 to 3, the frame format in bits 4 and 5,
// SPO in bit 6 and SPH in bit 7. Mode 3 with 12 bits is therefore 0x80 | 0x40 | 0x0B = 0xCB.
TEST_F(SsiTest, ConfigSetsFormatWidthAndMasterAndLeavesThePortDisabled) {
    struct Case {
        uint32_t protocol, mode, width, cr0_low, cr1;
    } cases[] = {
        {SSI_FRF_MOTO_MODE_0, SSI_MODE_MASTER, 8, 0x07, 0}, {SSI_FRF_MOTO_MODE_1, SSI_MODE_MASTER, 16, 0x8F, 0},
        {SSI_FRF_MOTO_MODE_2, SSI_MODE_MASTER, 4, 0x43, 0}, {SSI_FRF_MOTO_MODE_3, SSI_MODE_SLAVE, 12, 0xCB, CR1_MS},
        {SSI_FRF_TI, SSI_MODE_MASTER, 8, 0x17, 0},
    };
    // Each round first sets SSE, so that a CR1 read back without it shows that the configuration
    // call switched the port off.
    for (const Case& c : cases) {
        set(CR1, CR1_SSE);
        SSIConfigSetExpClk(SSI0_BASE, 80'000'000, c.protocol, c.mode, 8'000'000, c.width);
        SCOPED_TRACE(c.cr0_low);
        // The mask leaves out SCR, which sits in the upper byte and depends on the bit rate rather
        // than on the format.
        EXPECT_EQ(reg(CR0) & 0xFF, c.cr0_low);
        EXPECT_EQ(reg(CR1), c.cr1);
    }
    SSIEnable(SSI0_BASE);
    EXPECT_TRUE(ssi.enabled());
    SSIDisable(SSI0_BASE);
    EXPECT_FALSE(ssi.enabled());
}

TEST_F(SsiTest, FrameTakesItsBitsAtTheBitClockThenLandsInTheReceiveFifo) {
    SSIConfigSetExpClk(SSI0_BASE, 80'000'000, SSI_FRF_MOTO_MODE_0, SSI_MODE_MASTER, 8'000'000, 8);
    SSIEnable(SSI0_BASE);
    EXPECT_EQ(ssi.frame_cycles(), 80u) << "8 bits at 8 MHz: 1 us";
    ssi.write(DR, 0xA5, 4);  // straight to the model: no access cost
    EXPECT_TRUE(ssi.busy());
    EXPECT_EQ(ssi.read(SR, 4) & (SR_BSY | SR_TFE | SR_RNE), SR_BSY | SR_TFE) << "the entry moved to the shifter";
    // No register access has spent cycles since the write, so 79 cycles end exactly one short of
    // the 80-cycle frame and the single cycle below completes it.
    idle(79);
    EXPECT_TRUE(ssi.busy());
    EXPECT_TRUE(seen.empty()) << "the device gets the frame when its last bit is out";
    idle(1);
    EXPECT_FALSE(ssi.busy());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].mosi, 0xA5);
    EXPECT_EQ(seen[0].bits, 8u);
    EXPECT_EQ(seen[0].bit_rate_hz, 8'000'000u);
    EXPECT_FALSE(seen[0].spo || seen[0].sph);
    EXPECT_EQ(ssi.read(SR, 4), SR_TFE | SR_TNF | SR_RNE);
    EXPECT_EQ(ssi.read(DR, 4), 0x5Au) << "the device's frame, cut to 8 bits";
    EXPECT_EQ(ssi.read(SR, 4), SR_TFE | SR_TNF);
}

TEST_F(SsiTest, DriverPutAndGetExchangeFramesInOrder) {
    SSIConfigSetExpClk(SSI0_BASE, 80'000'000, SSI_FRF_MOTO_MODE_0, SSI_MODE_MASTER, 8'000'000, 8);
    SSIEnable(SSI0_BASE);
    for (uint32_t v : {0x01u, 0x02u, 0x03u}) SSIDataPut(SSI0_BASE, v);
    // Busy clears once both the transmit FIFO and the shifter are empty. All three answers are
    // then in the receive FIFO, and the blocking reads below cannot hang.
    while (SSIBusy(SSI0_BASE)) {
    }
    uint32_t got[3] = {};
    for (uint32_t& g : got) SSIDataGet(SSI0_BASE, &g);
    EXPECT_EQ(got[0], 0xFEu);
    EXPECT_EQ(got[1], 0xFDu);
    EXPECT_EQ(got[2], 0xFCu);
    uint32_t none = 0x1234;
    EXPECT_EQ(SSIDataGetNonBlocking(SSI0_BASE, &none), 0);
    EXPECT_EQ(none, 0x1234u) << "an empty FIFO leaves the destination alone";
    EXPECT_FALSE(m.stopped()) << m.stop_reason();
}

TEST_F(SsiTest, TransmitFifoHoldsEightAndWaitsForTheEnable) {
    SSIConfigSetExpClk(SSI0_BASE, 80'000'000, SSI_FRF_MOTO_MODE_0, SSI_MODE_MASTER, 8'000'000, 8);
    int queued = 0;
    // With SSE at 0 no entry moves on to the shifter, so the count shows the bare FIFO depth:
    // values 0 to 7 are taken, 8 and 9 are refused and add 0.
    for (uint32_t v = 0; v < 10; ++v) queued += SSIDataPutNonBlocking(SSI0_BASE, v);
    EXPECT_EQ(queued, 8);
    EXPECT_EQ(reg(SR) & (SR_TNF | SR_BSY), SR_BSY) << "full; busy while entries wait";
    idle(sim::us(20));
    EXPECT_TRUE(seen.empty()) << "nothing shifts while SSE is 0";
    SSIEnable(SSI0_BASE);
    // Eight frames of 1 us each fit well within this wait. Their answers fill the receive FIFO to
    // the last entry without an overrun.
    idle(sim::us(20));
    ASSERT_EQ(seen.size(), 8u);
    for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(seen[i].mosi, i);
    EXPECT_EQ(ssi.rx_level(), 8u);
    EXPECT_EQ(reg(SR) & SR_RFF, SR_RFF);
}

TEST_F(SsiTest, OverrunDropsTheNewFrameAndKeepsTheFifo) {
    SSIConfigSetExpClk(SSI0_BASE, 80'000'000, SSI_FRF_MOTO_MODE_0, SSI_MODE_MASTER, 8'000'000, 8);
    SSIEnable(SSI0_BASE);
    for (uint32_t v = 0; v < 8; ++v) SSIDataPut(SSI0_BASE, v);
    // SSIDataPut waits for room, so no frame is lost on the way out. Nothing is read meanwhile:
    // the answers to 0 to 7 fill the receive FIFO, and those to 8 and 9 find no place.
    SSIDataPut(SSI0_BASE, 8);
    SSIDataPut(SSI0_BASE, 9);
    while (SSIBusy(SSI0_BASE)) {
    }
    EXPECT_EQ(seen.size(), 10u) << "frames still go out";
    EXPECT_EQ(ssi.overruns(), 2u);
    EXPECT_EQ(SSIIntStatus(SSI0_BASE, false) & SSI_RXOR, SSI_RXOR);
    for (uint32_t v = 0; v < 8; ++v) {
        uint32_t got;
        SSIDataGet(SSI0_BASE, &got);
        EXPECT_EQ(got, 0xFFu - v);
    }
    EXPECT_EQ(SSIIntStatus(SSI0_BASE, false) & SSI_RXOR, SSI_RXOR) << "stays until cleared";
    SSIIntClear(SSI0_BASE, SSI_RXOR);
    EXPECT_EQ(SSIIntStatus(SSI0_BASE, false) & SSI_RXOR, 0u);
}

TEST_F(SsiTest, InterruptLineFollowsTheMaskedCauses) {
    // Vector numbers count the 16 core exceptions first, while the NVIC numbers its interrupts
    // from 0.
    constexpr unsigned kIrq = INT_SSI0 - 16;
    SSIConfigSetExpClk(SSI0_BASE, 80'000'000, SSI_FRF_MOTO_MODE_0, SSI_MODE_MASTER, 8'000'000, 8);
    SSIEnable(SSI0_BASE);
    // The transmit cause is already raised, since the FIFO is empty, but no cause is unmasked yet.
    EXPECT_FALSE(m.scs().irq_pending(kIrq));
    SSIIntEnable(SSI0_BASE, SSI_RXFF | SSI_RXTO);
    for (uint32_t v = 0; v < 3; ++v) SSIDataPut(SSI0_BASE, v);
    idle(sim::us(3) + 8);
    EXPECT_EQ(SSIIntStatus(SSI0_BASE, true), 0u) << "three entries: below half full, no time-out yet";
    // At 10 cycles a bit, 32 bit times are 320 cycles or 4 us, counted from the last frame. That
    // frame ended about 3 us after the puts, so the first check falls before the time-out and this
    // one after it.
    idle(sim::us(4));
    EXPECT_EQ(SSIIntStatus(SSI0_BASE, true), SSI_RXTO) << "32 bit times without activity";
    EXPECT_TRUE(m.scs().irq_pending(kIrq));
    SSIIntClear(SSI0_BASE, SSI_RXTO);
    EXPECT_FALSE(m.scs().irq_pending(kIrq));
    // The three earlier entries are still unread, so this fourth one makes the FIFO half full. The
    // loop below ends with the frame, long before another time-out could add SSI_RXTO to the
    // status.
    SSIDataPut(SSI0_BASE, 3);
    while (SSIBusy(SSI0_BASE)) {
    }
    EXPECT_EQ(SSIIntStatus(SSI0_BASE, true), SSI_RXFF);
    EXPECT_TRUE(m.scs().irq_pending(kIrq));
}

TEST_F(SsiTest, LoopbackAndFrameWidthAndSlaveMode) {
    SSIConfigSetExpClk(SSI0_BASE, 80'000'000, SSI_FRF_MOTO_MODE_3, SSI_MODE_MASTER, 8'000'000, 12);
    SSIEnable(SSI0_BASE);
    SSIDataPut(SSI0_BASE, 0xFABC);
    while (SSIBusy(SSI0_BASE)) {
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].mosi, 0xABCu) << "data cut to the frame width";
    EXPECT_EQ(seen[0].bits, 12u);
    EXPECT_TRUE(seen[0].spo && seen[0].sph);
    uint32_t got;
    SSIDataGet(SSI0_BASE, &got);
    // The complement of 0xABC within 12 bits.
    EXPECT_EQ(got, 0x543u);

    set(CR1, CR1_SSE | CR1_LBM);
    SSIDataPut(SSI0_BASE, 0x123);
    while (SSIBusy(SSI0_BASE)) {
    }
    SSIDataGet(SSI0_BASE, &got);
    EXPECT_EQ(got, 0x123u) << "loopback returns the frame sent";
    EXPECT_EQ(seen.size(), 1u) << "and the device sees nothing";

    set(CR1, 0);
    set(CR1, CR1_MS | CR1_SSE);
    // CR1 was cleared before MS was set because MS does not change while SSE is 1. A 12-bit frame
    // would take 1.5 us as master, so 50 us of silence shows that the slave never starts one.
    SSIDataPut(SSI0_BASE, 1);
    idle(sim::us(50));
    EXPECT_EQ(seen.size(), 1u) << "a slave waits for a clock nobody drives";
    set(CR1, CR1_SSE);
    EXPECT_EQ(reg(CR1) & CR1_MS, CR1_MS) << "MS holds while the port is enabled";
}

TEST_F(SsiTest, UnimplementedRegisterStopsTheCoreNamingIt) {
    (void)reg(0xFD0);
    // The stop is recorded in the machine and control returns to the test, which can then look at
    // the reason.
    ASSERT_TRUE(m.stopped());
    EXPECT_NE(m.stop_reason().find("SSI0"), std::string::npos) << m.stop_reason();
    EXPECT_NE(m.stop_reason().find("0xFD0"), std::string::npos) << m.stop_reason();
}

TEST_F(SsiTest, FrameWithoutABitClockStopsTheCore) {
    set(CR0, 0x07);
    set(CR1, CR1_SSE);
    set(DR, 0x55);
    // CPSR was never written, so the bit rate would need a division by 0. The write to DR comes
    // last because a frame needs its clock only once data is queued on an enabled port.
    ASSERT_TRUE(m.stopped());
    EXPECT_NE(m.stop_reason().find("CPSDVSR = 0"), std::string::npos) << m.stop_reason();
}

}  // namespace
