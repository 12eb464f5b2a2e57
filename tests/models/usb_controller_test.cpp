// The USB controller model by register sequences, with the bus driven the way
// a host drives it: interrupt status cleared on read, the FIFOs in the
// endpoint RAM, the EP0 control-transfer handshakes and the bulk endpoints.
#include <gtest/gtest.h>

#include <vector>

#include "hw/regs_usb.h"
#include "sim/machine.h"
#include "sim/usb.h"

namespace {

using namespace hw::usb;
using Hs = sim::UsbController::Handshake;

class UsbControllerTest : public ::testing::Test {
protected:
    sim::Machine m;
    sim::UsbController usb{m};

    uint32_t rd(uint32_t off, unsigned size) { return usb.read(off, size); }
    void wr(uint32_t off, uint32_t v, unsigned size) { usb.write(off, v, size); }
    uint8_t rd8(uint32_t off) { return static_cast<uint8_t>(rd(off, 1)); }
    void wr8(uint32_t off, uint8_t v) { wr(off, v, 1); }

    // Powered, connected and past a bus reset, interrupt status cleared.
    void connect() {
        usb.set_vbus(true);
        wr8(POWER, POWER_SOFTCONN);
        ASSERT_TRUE(usb.pullup()) << usb.connect_blocker();
        usb.begin_reset();
        usb.end_reset();
        (void)rd(IS, 1);
        (void)rd(TXIS, 2);
        (void)rd(RXIS, 2);
    }
    // EP1: IN FIFO at 0x040, 64-byte OUT FIFO at 0x0C0.
    void configure_ep1(uint8_t tx_size = FIFOSZ_64) {
        wr8(EPIDX, 1);
        wr8(TXFIFOSZ, tx_size);
        wr(TXFIFOADD, 8, 2);
        wr8(RXFIFOSZ, FIFOSZ_64);
        wr(RXFIFOADD, 24, 2);
        wr(txmaxp(1), 64, 2);
        wr(rxmaxp(1), 64, 2);
    }
    Hs setup(std::vector<uint8_t> pkt, uint8_t addr = 0) {
        uint8_t p[8];
        std::copy(pkt.begin(), pkt.end(), p);
        return usb.setup(addr, p);
    }
    Hs in(uint8_t ep, std::vector<uint8_t>& data, uint8_t addr = 0) {
        bool d1 = false;
        return usb.in(addr, ep, data, d1);
    }
    Hs out(uint8_t ep, const std::vector<uint8_t>& data, bool d1, uint8_t addr = 0) {
        return usb.out(addr, ep, data.data(), data.size(), d1);
    }
    bool stopped_with(const char* text) { return m.stopped() && m.stop_reason().find(text) != std::string::npos; }
};

const std::vector<uint8_t> kGetDevice{0x80, 6, 0, 1, 0, 0, 18, 0};
const std::vector<uint8_t> kSetAddress5{0x00, 5, 5, 0, 0, 0, 0, 0};

TEST_F(UsbControllerTest, InterruptStatusClearsOnReadAndTheLineFollowsTheEnables) {
    EXPECT_EQ(rd(IE, 1), IE_RESET_VALUE);
    EXPECT_EQ(rd(TXIE, 2), 0xFFu);
    EXPECT_EQ(rd(RXIE, 2), 0xFEu);
    usb.set_vbus(true);
    wr8(POWER, POWER_SOFTCONN);
    usb.begin_reset();
    EXPECT_TRUE(usb.irq_line());  // RESET is enabled out of reset
    EXPECT_EQ(rd(IS, 1), INT_RESET);
    EXPECT_FALSE(usb.irq_line());
    EXPECT_EQ(rd(IS, 1), 0u);  // the read cleared it
    usb.end_reset();

    usb.sof(0x123);
    EXPECT_FALSE(usb.irq_line());  // SOF is not enabled
    EXPECT_EQ(rd(FRAME, 2), 0x123u);
    wr8(IE, INT_SOF);
    usb.sof(0x124);
    EXPECT_TRUE(usb.irq_line());
    EXPECT_EQ(rd(IS, 1), INT_SOF);  // both SOFs, one bit
    EXPECT_FALSE(usb.irq_line());

    ASSERT_EQ(setup(kGetDevice), Hs::Ack);  // EP0 interrupt: TXIS bit 0
    EXPECT_TRUE(usb.irq_line());
    wr(TXIE, 0, 2);
    EXPECT_FALSE(usb.irq_line());  // masked, still pending
    wr(TXIE, TXI_EP0, 2);
    EXPECT_TRUE(usb.irq_line());
    EXPECT_EQ(rd(TXIS, 2), TXI_EP0);
    EXPECT_EQ(rd(TXIS, 2), 0u);
    EXPECT_FALSE(usb.irq_line());

    // Suspend after 3 ms without SOFs, resume on the next one.
    wr8(IE, INT_SUSPEND | INT_RESUME);
    m.advance_idle(sim::ms(4));
    EXPECT_TRUE(usb.suspended());
    EXPECT_EQ(rd(IS, 1), INT_SUSPEND);
    usb.sof(0x125);
    EXPECT_FALSE(usb.suspended());
    EXPECT_EQ(rd(IS, 1) & INT_RESUME, INT_RESUME);
    // Losing VBUS ends the session.
    usb.set_vbus(false);
    EXPECT_EQ(rd(IS, 1) & INT_DISCON, INT_DISCON);
    EXPECT_FALSE(m.stopped()) << m.stop_reason();
}

TEST_F(UsbControllerTest, NoPullUpUntilSoftConnectWithVbusInDeviceRole) {
    EXPECT_FALSE(usb.pullup());
    usb.set_vbus(true);
    EXPECT_EQ(usb.connect_blocker(), "POWER.SOFTCONN is clear");
    wr8(POWER, POWER_SOFTCONN);
    EXPECT_TRUE(usb.pullup());
    wr(GPCS, GPCS_DEVMODOTG, 4);  // forced host role
    EXPECT_FALSE(usb.pullup());
    wr(GPCS, GPCS_DEVMODOTG | GPCS_DEVMOD, 4);  // forced device role
    EXPECT_TRUE(usb.pullup());
    usb.wiring_fault = [] { return "PD4/PD5 not analog"; };
    EXPECT_EQ(usb.connect_blocker(), "PD4/PD5 not analog");
    uint8_t p[8]{};
    EXPECT_EQ(usb.setup(0, p), Hs::Timeout);  // nobody on the bus
}

TEST_F(UsbControllerTest, ControlReadInPacketsEndsWithTheStatusStage) {
    connect();
    ASSERT_EQ(setup({0x80, 6, 0, 2, 0, 0, 67, 0}), Hs::Ack);
    EXPECT_EQ(rd8(CSRL0), CSRL0_RXRDY);
    EXPECT_EQ(rd8(COUNT0), 8u);
    EXPECT_EQ(rd(fifo(0), 4), 0x02000680u);  // 32-bit pops, little-endian
    EXPECT_EQ(rd(fifo(0), 2), 0x0000u);
    EXPECT_EQ(rd(fifo(0), 1), 67u);
    EXPECT_EQ(rd8(COUNT0), 1u);
    (void)rd(fifo(0), 1);
    std::vector<uint8_t> d;
    EXPECT_EQ(in(0, d), Hs::Nak);  // SETUP not yet taken

    wr8(CSRL0, CSRL0_RXRDYC);
    EXPECT_EQ(rd8(CSRL0), 0u);
    EXPECT_EQ(in(0, d), Hs::Nak);  // nothing loaded
    for (unsigned i = 0; i < 64; i += 4) wr(fifo(0), 0x03020100u + 0x04040404u * (i / 4), 4);
    wr8(CSRL0, CSRL0_TXRDY);
    EXPECT_EQ(rd8(CSRL0), CSRL0_TXRDY);
    (void)rd(TXIS, 2);
    ASSERT_EQ(in(0, d), Hs::Ack);
    ASSERT_EQ(d.size(), 64u);
    EXPECT_EQ(d[0], 0u);
    EXPECT_EQ(d[63], 63u);
    EXPECT_EQ(rd(TXIS, 2), TXI_EP0);  // packet sent: load the next
    EXPECT_EQ(rd8(CSRL0), 0u);

    wr8(fifo(0), 0xA);
    wr(fifo(0), 0xCCBB, 2);
    wr8(CSRL0, CSRL0_TXRDY | CSRL0_DATAEND);
    ASSERT_EQ(in(0, d), Hs::Ack);
    EXPECT_EQ(d, (std::vector<uint8_t>{0xA, 0xBB, 0xCC}));
    EXPECT_EQ(rd(TXIS, 2), 0u);  // the last packet: interrupt after the status stage
    EXPECT_EQ(in(0, d), Hs::Nak);
    EXPECT_EQ(out(0, {}, true), Hs::Ack);  // status OUT
    EXPECT_EQ(rd(TXIS, 2), TXI_EP0);
    EXPECT_EQ(rd8(CSRL0), 0u);  // nothing set: the transfer is over
    EXPECT_FALSE(m.stopped()) << m.stop_reason();
}

TEST_F(UsbControllerTest, FunctionAddressTakesEffectAtOnce) {
    // Written after the status stage: enumeration goes on at the new address.
    // Written when the SETUP arrives: the status IN to address 0 goes unanswered.
    for (bool early : {false, true}) {
        SCOPED_TRACE(early ? "FADDR written at the SETUP" : "FADDR written after the status stage");
        connect();
        ASSERT_EQ(setup(kSetAddress5), Hs::Ack);
        (void)rd(fifo(0), 4);
        (void)rd(fifo(0), 4);
        if (early) wr8(FADDR, 5);
        wr8(CSRL0, CSRL0_RXRDYC | CSRL0_DATAEND);
        EXPECT_EQ(rd8(CSRL0), CSRL0_DATAEND);
        std::vector<uint8_t> d;
        if (early) {
            EXPECT_EQ(in(0, d, 0), Hs::Timeout);
            continue;
        }
        ASSERT_EQ(in(0, d, 0), Hs::Ack);
        EXPECT_TRUE(d.empty());
        EXPECT_EQ(rd(TXIS, 2), TXI_EP0);
        EXPECT_EQ(rd8(CSRL0), 0u);
        wr8(FADDR, 5);
        EXPECT_EQ(setup(kGetDevice, 0), Hs::Timeout);
        EXPECT_EQ(setup(kGetDevice, 5), Hs::Ack);
    }
    EXPECT_FALSE(m.stopped()) << m.stop_reason();
}

TEST_F(UsbControllerTest, StallAndSetupEnd) {
    connect();
    // An unsupported request: STALL in the data stage, STALLED until cleared.
    ASSERT_EQ(setup({0x80, 6, 0, 6, 0, 0, 10, 0}), Hs::Ack);
    (void)rd(fifo(0), 4);
    (void)rd(fifo(0), 4);
    wr8(CSRL0, CSRL0_RXRDYC | CSRL0_STALL);
    EXPECT_EQ(rd8(CSRL0), CSRL0_STALL);
    std::vector<uint8_t> d;
    EXPECT_EQ(in(0, d), Hs::Stall);
    EXPECT_EQ(rd8(CSRL0), CSRL0_STALLED);
    EXPECT_EQ(rd(TXIS, 2), TXI_EP0);
    wr8(CSRL0, 0);
    EXPECT_EQ(rd8(CSRL0), 0u);

    // A new SETUP in the middle of a data stage ends the old transfer.
    ASSERT_EQ(setup(kGetDevice), Hs::Ack);
    (void)rd(fifo(0), 4);
    (void)rd(fifo(0), 4);
    wr8(CSRL0, CSRL0_RXRDYC);
    wr8(fifo(0), 18);
    wr8(CSRL0, CSRL0_TXRDY);
    ASSERT_EQ(setup(kGetDevice), Hs::Ack);
    EXPECT_EQ(rd8(CSRL0), CSRL0_SETEND | CSRL0_RXRDY);
    wr8(CSRL0, CSRL0_SETENDC);
    EXPECT_EQ(rd8(CSRL0), CSRL0_RXRDY);
    EXPECT_EQ(rd(fifo(0), 4), 0x01000680u);  // the new SETUP, the old data flushed
    EXPECT_FALSE(m.stopped()) << m.stop_reason();
}

TEST_F(UsbControllerTest, ControlWriteDataStage) {
    connect();
    ASSERT_EQ(setup({0x21, 0x20, 0, 0, 0, 0, 7, 0}), Hs::Ack);
    (void)rd(fifo(0), 4);
    (void)rd(fifo(0), 4);
    EXPECT_EQ(out(0, {1, 2, 3, 4, 5, 6, 7}, true), Hs::Nak);  // SETUP not yet taken
    wr8(CSRL0, CSRL0_RXRDYC);
    (void)rd(TXIS, 2);
    EXPECT_EQ(out(0, {0x80, 0x25, 0, 0, 2, 2, 7}, true), Hs::Ack);
    EXPECT_EQ(rd(TXIS, 2), TXI_EP0);
    EXPECT_EQ(rd8(CSRL0), CSRL0_RXRDY);
    EXPECT_EQ(rd8(COUNT0), 7u);
    EXPECT_EQ(rd(fifo(0), 4), 0x00002580u);
    std::vector<uint8_t> d;
    EXPECT_EQ(in(0, d), Hs::Nak);  // status waits for DATAEND
    for (int i = 0; i < 3; ++i) (void)rd(fifo(0), 1);
    wr8(CSRL0, CSRL0_RXRDYC | CSRL0_DATAEND);
    EXPECT_EQ(in(0, d), Hs::Ack);
    EXPECT_TRUE(d.empty());
    EXPECT_FALSE(m.stopped()) << m.stop_reason();
}

TEST_F(UsbControllerTest, BulkInPacketsLeaveThroughTheFifo) {
    connect();
    configure_ep1();
    std::vector<uint8_t> d;
    EXPECT_EQ(in(1, d), Hs::Nak);
    EXPECT_EQ(rd8(txcsrl(1)) & TXCSRL_UNDRN, TXCSRL_UNDRN);
    wr8(txcsrl(1), 0);
    EXPECT_EQ(rd8(txcsrl(1)), 0u);
    for (unsigned i = 0; i < 64; ++i) wr8(fifo(1), static_cast<uint8_t>(i));
    wr8(txcsrl(1), TXCSRL_TXRDY);
    EXPECT_EQ(rd8(txcsrl(1)), TXCSRL_TXRDY | TXCSRL_FIFONE);
    bool d1 = true;
    ASSERT_EQ(usb.in(0, 1, d, d1), Hs::Ack);
    EXPECT_FALSE(d1);  // DATA0 first
    ASSERT_EQ(d.size(), 64u);
    EXPECT_EQ(d[63], 63u);
    EXPECT_EQ(rd(TXIS, 2), ep_bit(1));
    EXPECT_EQ(rd8(txcsrl(1)), 0u);
    wr8(txcsrl(1), TXCSRL_TXRDY);  // a zero-length packet
    ASSERT_EQ(usb.in(0, 1, d, d1), Hs::Ack);
    EXPECT_TRUE(d1);
    EXPECT_TRUE(d.empty());
    wr8(txcsrl(1), TXCSRL_CLRDT);
    wr8(fifo(1), 7);
    wr8(txcsrl(1), TXCSRL_TXRDY);
    ASSERT_EQ(usb.in(0, 1, d, d1), Hs::Ack);
    EXPECT_FALSE(d1);  // toggle back to DATA0

    // Stalled endpoint answers STALL until the firmware clears it.
    wr8(txcsrl(1), TXCSRL_STALL);
    EXPECT_EQ(in(1, d), Hs::Stall);
    EXPECT_EQ(rd8(txcsrl(1)), TXCSRL_STALL | TXCSRL_STALLED);
    wr8(txcsrl(1), 0);
    EXPECT_EQ(in(1, d), Hs::Nak);
    EXPECT_FALSE(m.stopped()) << m.stop_reason();
}

TEST_F(UsbControllerTest, DoubleBufferedInFifoTakesTwoPackets) {
    connect();
    configure_ep1(FIFOSZ_64 | FIFOSZ_DPB);
    (void)rd(TXIS, 2);
    wr8(fifo(1), 1);
    wr8(txcsrl(1), TXCSRL_TXRDY);
    EXPECT_EQ(rd8(txcsrl(1)), TXCSRL_FIFONE);  // room for the second packet at once
    EXPECT_EQ(rd(TXIS, 2), ep_bit(1));
    wr8(fifo(1), 2);
    wr8(txcsrl(1), TXCSRL_TXRDY);
    EXPECT_EQ(rd8(txcsrl(1)), TXCSRL_TXRDY | TXCSRL_FIFONE);
    std::vector<uint8_t> d;
    ASSERT_EQ(in(1, d), Hs::Ack);
    EXPECT_EQ(d, std::vector<uint8_t>{1});
    ASSERT_EQ(in(1, d), Hs::Ack);
    EXPECT_EQ(d, std::vector<uint8_t>{2});
    EXPECT_EQ(in(1, d), Hs::Nak);
    // With double buffering disabled for EP1 the same FIFO holds one.
    wr(TXDPKTBUFDIS, ep_bit(1), 2);
    wr8(fifo(1), 3);
    wr8(txcsrl(1), TXCSRL_TXRDY);
    EXPECT_EQ(rd8(txcsrl(1)), TXCSRL_TXRDY | TXCSRL_FIFONE);
    EXPECT_FALSE(m.stopped()) << m.stop_reason();
}

TEST_F(UsbControllerTest, BulkOutPacketWaitsUntilTheFirmwareReleasesIt) {
    connect();
    configure_ep1();
    const std::vector<uint8_t> a{'W', 'h', 'o', '?', '.', '5', 'D', 'E', 'C', '\r'};
    ASSERT_EQ(out(1, a, false), Hs::Ack);
    EXPECT_EQ(rd(RXIS, 2), ep_bit(1));
    EXPECT_EQ(rd8(rxcsrl(1)), RXCSRL_RXRDY | RXCSRL_FULL);
    EXPECT_EQ(rd(rxcount(1), 2), 10u);
    EXPECT_EQ(out(1, {'x'}, true), Hs::Nak);  // single buffered: full
    EXPECT_EQ(out(1, {'y'}, false), Hs::Nak);
    EXPECT_EQ(rd(fifo(1), 4), 0x3F6F6857u);  // "Who?"
    for (int i = 0; i < 6; ++i) (void)rd(fifo(1), 1);
    wr8(rxcsrl(1), static_cast<uint8_t>(rd8(rxcsrl(1)) & ~RXCSRL_RXRDY));
    EXPECT_EQ(rd8(rxcsrl(1)), 0u);
    EXPECT_EQ(rd(rxcount(1), 2), 0u);
    EXPECT_EQ(out(1, {'z'}, false), Hs::Ack);  // a repeat of DATA0: acknowledged, dropped
    EXPECT_EQ(rd8(rxcsrl(1)), 0u);
    EXPECT_EQ(out(1, {'x'}, true), Hs::Ack);
    EXPECT_EQ(rd(rxcount(1), 2), 1u);
    EXPECT_EQ(rd(fifo(1), 1), static_cast<uint32_t>('x'));
    // AUTOCL releases a full-size packet once its last byte is read.
    wr8(rxcsrh(1), RXCSRH_AUTOCL);
    wr8(rxcsrl(1), 0);
    ASSERT_EQ(out(1, std::vector<uint8_t>(64, 0x55), false), Hs::Ack);
    for (int i = 0; i < 16; ++i) (void)rd(fifo(1), 4);
    EXPECT_EQ(rd8(rxcsrl(1)), 0u);
    // A bus reset flushes the FIFOs and returns the address to 0.
    wr8(FADDR, 9);
    ASSERT_EQ(out(1, {'q'}, true, 9), Hs::Ack);
    usb.begin_reset();
    usb.end_reset();
    EXPECT_EQ(rd8(FADDR), 0u);
    EXPECT_EQ(rd8(rxcsrl(1)), 0u);
    EXPECT_FALSE(m.stopped()) << m.stop_reason();
}

// Firmware faults stop the core with a message naming what went wrong.
struct FaultCase {
    const char* name;
    void (*act)(sim::UsbController&);
    const char* message;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class UsbControllerFaultTest : public UsbControllerTest, public ::testing::WithParamInterface<FaultCase> {};

const FaultCase kFaults[] = {
    {"UnknownOffset", [](sim::UsbController& u) { (void)u.read(0x200, 4); }, "+0x200, where no register is"},
    {"HalfOfA16BitRegister", [](sim::UsbController& u) { (void)u.read(TXIS + 1, 1); },
     "8-bit read at +0x003 cuts into TXIS"},
    {"ReadPastThePacket",
     [](sim::UsbController& u) {
         const uint8_t b = 1;
         (void)u.out(0, 1, &b, 1, false);
         (void)u.read(fifo(1), 1);
         (void)u.read(fifo(1), 1);
     },
     "read of FIFO1 past the end of its 1-byte packet"},
    {"OverlappingFifos",
     [](sim::UsbController& u) {
         u.write(EPIDX, 2, 1);
         u.write(TXFIFOSZ, FIFOSZ_64, 1);
         u.write(TXFIFOADD, 24, 2);  // the EP1 OUT FIFO's place
         u.write(txmaxp(2), 64, 2);
         u.write(fifo(2), 0, 1);
     },
     "EP2 IN (TX) FIFO (0x0C0-0x0FF) overlaps the EP1 OUT (RX) FIFO"},
    {"FifoWrittenWhilePacketWaits",
     [](sim::UsbController& u) {
         u.write(txcsrl(1), TXCSRL_TXRDY, 1);
         u.write(fifo(1), 0, 1);
     },
     "FIFO1 written while its packet waits to be sent"},
    {"PacketLargerThanMaxp",
     [](sim::UsbController& u) {
         u.write(txmaxp(1), 8, 2);
         for (int i = 0; i < 3; ++i) u.write(fifo(1), 0, 4);
         u.write(txcsrl(1), TXCSRL_TXRDY, 1);
     },
     "EP1 IN packet of 12 bytes exceeds TXMAXP1 = 8"},
};

TEST_P(UsbControllerFaultTest, StopsTheCore) {
    connect();
    configure_ep1();
    ASSERT_FALSE(m.stopped()) << m.stop_reason();
    GetParam().act(usb);
    EXPECT_TRUE(stopped_with(GetParam().message)) << m.stop_reason();
}

INSTANTIATE_TEST_SUITE_P(UsbFaults, UsbControllerFaultTest, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
