// The CAN controller model and the driver library's CAN operations, from the
// test thread, with the controller on a virtual bus: bit timing, message objects
// through IF1/IF2, acceptance filtering, transmit order, interrupts and status.
#include <gtest/gtest.h>

#include <vector>

#include "driverlib/can.h"
#include "driverlib/gpio.h"
#include "driverlib/pin_map.h"
#include "driverlib/sysctl.h"
#include "hw/memmap.h"
#include "hw/port.h"
#include "hw/regs_can.h"
#include "hw/regs_gpio.h"
#include "sim/board.h"
#include "sim/can.h"
#include "sim/can_bus.h"
#include "sim/chip.h"

namespace {

using namespace hw::can;
using sim::CanFrame;

// Has to agree with the clock SetUp programs: the PLL's 200 MHz divided by 2.5 is 80 MHz. The
// driver works out the prescaler from this argument, so a mismatch would put the controller at
// another bit rate than the nodes.
constexpr uint32_t kClock = 80'000'000;

// The length code comes from the vector's size while the copy stops at 8 bytes, so callers pass at
// most 8 bytes to keep the two in step. An empty vector gives a frame with dlc 0.
CanFrame std_frame(uint32_t id, std::vector<uint8_t> data) {
    CanFrame f;
    f.id = id;
    f.dlc = static_cast<uint8_t>(data.size());
    for (size_t i = 0; i < data.size() && i < 8; ++i) f.data[i] = data[i];
    return f;
}
// The identifier is taken as all 29 bits. On the wire its top 11 bits come first, so 0x125 << 18
// is the extended identifier that begins like standard 0x125; several tests rely on that.
CanFrame ext_frame(uint32_t id, std::vector<uint8_t> data) {
    CanFrame f = std_frame(id, std::move(data));
    f.extended = true;
    return f;
}

// A bus node whose frames the test queues with send(). The bus picks them up as simulated time
// passes, so a test queues first and then calls idle().
struct Peer : sim::CanQueueNode {
    using CanQueueNode::CanQueueNode;
    const char* name() const override { return "peer"; }
};

class CanTest : public ::testing::Test {
protected:
    void SetUp() override {
        SysCtlClockSet(SYSCTL_SYSDIV_2_5 | SYSCTL_USE_PLL | SYSCTL_OSC_MAIN | SYSCTL_XTAL_16MHZ);
        // The peripheral needs its clock before any register access, so this comes ahead of every
        // use of CAN0, including the plain register reads of the reset test.
        SysCtlPeripheralEnable(SYSCTL_PERIPH_CAN0);
        bus.attach(board);
        // Attempts are kept whether they succeed or fail, from any sender. Tests that care about
        // one phase clear the vector first, and the expected sizes include echoes and retries.
        bus.monitor = [this](const sim::CanBus::Attempt& a) { attempts.push_back(a); };
    }
    // A read here is a CPU access with its side effects. Reading STS this way takes back a pending
    // status interrupt, so the order of reg(STS) and reg(INT) matters in the interrupt tests.
    uint32_t reg(uint32_t off) { return HWREG(CAN0_BASE + off); }
    void set(uint32_t off, uint32_t v) { HWREG(CAN0_BASE + off) = v; }
    void idle(sim::Cycles c) { m.advance_idle(c); }
    // Controller on the bus at `rate`, interrupts off.
    void start(uint32_t rate = 500'000) {
        // A failed ASSERT in this helper returns from the helper only; the test body goes on after
        // it. The rate comparison also makes sure that the driver found an exact timing.
        CANInit(CAN0_BASE);
        ASSERT_EQ(CANBitRateSet(CAN0_BASE, kClock, rate), rate);
        CANEnable(CAN0_BASE);
        // The controller joins after 11 bit times: 22 us at 500 kbit/s, 88 us at 125 kbit/s. The
        // 100 us therefore suffice down to 110 kbit/s; a slower rate would need a longer wait
        // before on_bus() holds.
        idle(sim::us(100));
        ASSERT_TRUE(can.on_bus());
    }
    // Loading an object as MSG_OBJ_TYPE_TX also requests its transmission, but nothing is on the
    // wire until time advances. The bytes are copied because the driver's structure holds a
    // pointer to non-const data; the copy lives only for the call.
    void send(uint32_t obj, const CanFrame& f, uint32_t flags = 0, tMsgObjType type = MSG_OBJ_TYPE_TX) {
        uint8_t data[8];
        for (unsigned i = 0; i < 8; ++i) data[i] = f.data[i];
        tCANMsgObject o{f.id, 0, flags | (f.extended ? MSG_OBJ_EXTENDED_ID : 0), f.dlc, data};
        CANMessageSet(CAN0_BASE, obj, &o, type);
    }
    // The mask counts only together with a filter flag. Mask 0 without one is an exact match on
    // the identifier, while mask 0 with MSG_OBJ_USE_DIR_FILTER takes data frames of any
    // identifier. No buffer is needed, as the object only waits for data.
    void receive_into(uint32_t obj, uint32_t id, uint32_t mask, uint32_t flags) {
        tCANMsgObject o{id, mask, flags, 8, nullptr};
        CANMessageSet(CAN0_BASE, obj, &o, MSG_OBJ_TYPE_RX);
    }
    // Read the bytes from data, not through o.pui8MsgData: that pointer is set to the array get()
    // filled, and copying or assigning a Got does not redirect it to the new array.
    struct Got {
        tCANMsgObject o;
        uint8_t data[8];
    };
    // The read has effects on the controller: it clears the object's NEWDAT flag and, with clear
    // set, its pending interrupt. A second get() of the same object therefore reports no new data.
    Got get(uint32_t obj, bool clear = true) {
        Got g{};
        g.o.pui8MsgData = g.data;
        CANMessageGet(CAN0_BASE, obj, &g.o, clear);
        return g;
    }
    // Bit n - 1 stands for object n, so a frame waiting in object 2 alone gives 2 and one in
    // object 7 gives 0x40.
    uint32_t new_data() { return CANStatusGet(CAN0_BASE, CAN_STS_NEWDAT); }

    sim::Machine m;
    sim::Chip chip{m};
    sim::CanController& can = *chip.can[0];
    sim::CanBus bus{m};
    sim::CanControllerNode board{can};
    std::vector<sim::CanBus::Attempt> attempts;
};

TEST_F(CanTest, ResetStateMatchesTheDatasheet) {
    EXPECT_EQ(reg(CTL), CTL_INIT);
    // With the fields each stored less one, 0x2301 is prescaler 2, and 1 + 4 + 3 = 8 quanta per
    // bit.
    EXPECT_EQ(reg(BIT), 0x2301u);
    EXPECT_EQ(reg(STS), 0u);
    EXPECT_EQ(reg(ERR), 0u);
    EXPECT_EQ(reg(INT), 0u);
    EXPECT_EQ(reg(BRPE), 0u);
    for (uint32_t base : IF_BASE) {
        EXPECT_EQ(reg(base + IF_CRQ), 1u);
        EXPECT_EQ(reg(base + IF_MSK1), 0xFFFFu);
        EXPECT_EQ(reg(base + IF_MSK2), 0xFFFFu);
        EXPECT_EQ(reg(base + IF_ARB2), 0u);
    }
    EXPECT_FALSE(can.on_bus()) << "INIT is set at reset";
}

TEST_F(CanTest, BitTimingFromClockAndRate) {
    struct Case {
        uint32_t clock, rate, bit, brpe, set;
    } cases[] = {
        {80'000'000, 1'000'000, 0x1C04, 0, 1'000'000},
        {80'000'000, 500'000, 0x1C09, 0, 500'000},
        {80'000'000, 250'000, 0x1C13, 0, 250'000},
        {80'000'000, 125'000, 0x1C27, 0, 125'000},
        {80'000'000, 10'000, 0x1C00 | (499 & 0x3F), 499 >> 6, 10'000},  // prescaler 500 needs BRPE
        {80'000'000, 20'000'000, 0x0100, 0, 20'000'000},                // 4 quanta, prescaler 1
        {16'000'000, 500'000, 0x1C01, 0, 500'000},
        {80'000'000, 3'125, 0x7F3F, 0xF, 3'125},    // slowest: 1024 x 25
        {80'000'000, 333'333, 0x1C0E, 0, 333'333},  // nearest: 15 x 16
    };
    for (const Case& c : cases) {
        CANInit(CAN0_BASE);
        EXPECT_EQ(CANBitRateSet(CAN0_BASE, c.clock, c.rate), c.set) << c.rate;
        EXPECT_EQ(reg(BIT), c.bit) << c.rate;
        EXPECT_EQ(reg(BRPE), c.brpe) << c.rate;
        EXPECT_EQ(CANBitRateGet(CAN0_BASE, c.clock), c.set) << c.rate;
        EXPECT_EQ(reg(CTL) & (CTL_INIT | CTL_CCE), CTL_INIT) << "CCE falls again, INIT stays";
    }
    // No timing reaches these: 0 and the timing stays.
    for (uint32_t rate : {0u, 20'000'001u, 3'124u}) {
        EXPECT_EQ(CANBitRateSet(CAN0_BASE, kClock, rate), 0u) << rate;
        EXPECT_EQ(reg(BIT), 0x1C0Eu) << rate;
    }
    // A running controller keeps running after a new timing.
    CANEnable(CAN0_BASE);
    EXPECT_EQ(CANBitRateSet(CAN0_BASE, kClock, 1'000'000), 1'000'000u);
    EXPECT_EQ(reg(CTL) & (CTL_INIT | CTL_CCE), 0u);
    EXPECT_EQ(can.bit_rate(), 1'000'000u);
}

TEST_F(CanTest, BitTimingTakesWritesOnlyInInitWithCce) {
    set(CTL, CTL_INIT);
    set(BIT, 0x1C04);
    EXPECT_EQ(reg(BIT), 0x2301u) << "CCE clear";
    set(CTL, CTL_CCE);
    set(BIT, 0x1C04);
    EXPECT_EQ(reg(BIT), 0x2301u) << "INIT clear";
    set(CTL, CTL_INIT | CTL_CCE);
    set(BIT, 0xFFFF);
    set(BRPE, 0xFF);
    // Bit 15 of BIT and the bits of BRPE above the low four do not exist, so ones written there
    // read back as zero.
    EXPECT_EQ(reg(BIT), 0x7FFFu);
    EXPECT_EQ(reg(BRPE), 0xFu);
}

TEST_F(CanTest, InterfaceTransferIsBusyForAFewClocksAndOnlyThenDone) {
    set(IF1CMSK, CMSK_WRNRD | CMSK_ARB);
    set(IF1ARB1, 0x5678);
    set(IF1ARB2, ARB2_MSGVAL | ARB2_XTD | 0x1234);
    set(IF1CRQ, 7);
    // Raw registers are used here so that the test can look at the moment between the request and
    // its completion. Writing CRQ starts the copy; the object number reads back alone once BUSY
    // falls.
    EXPECT_TRUE(reg(IF1CRQ) & CRQ_BUSY);
    EXPECT_EQ(can.object(7).arb2, 0u) << "the object changes only when the transfer is done";
    idle(sim::CanController::kTransferCycles);
    EXPECT_EQ(reg(IF1CRQ), 7u);
    EXPECT_EQ(can.object(7).arb2, ARB2_MSGVAL | ARB2_XTD | 0x1234);
    // Read back through IF2: only the parts CMSK selects.
    set(IF2CMSK, CMSK_ARB);
    set(IF2CRQ, 7);
    // The IF2 registers still hold their reset value while the transfer runs. Software that reads
    // them before BUSY falls gets old contents.
    EXPECT_EQ(reg(IF2ARB2), 0u);
    idle(sim::CanController::kTransferCycles);
    EXPECT_EQ(reg(IF2ARB2), ARB2_MSGVAL | ARB2_XTD | 0x1234u);
    EXPECT_EQ(reg(IF2ARB1), 0x5678u);
    EXPECT_EQ(reg(IF2MCTL), 0u);
    EXPECT_EQ(CANStatusGet(CAN0_BASE, CAN_STS_MSGVAL), 1u << 6);
}

TEST_F(CanTest, MessageObjectsRoundTripThroughTheDriver) {
    struct Case {
        uint32_t id, mask, flags;
    } cases[] = {
        {0x123, 0x7F0, MSG_OBJ_RX_INT_ENABLE | MSG_OBJ_USE_ID_FILTER},
        {1, 0, MSG_OBJ_RX_INT_ENABLE | MSG_OBJ_USE_DIR_FILTER},
        {1, 0, MSG_OBJ_RX_INT_ENABLE | MSG_OBJ_EXTENDED_ID | MSG_OBJ_USE_EXT_FILTER},
        {0x18FF50E5, 0x1FFFFF00, MSG_OBJ_EXTENDED_ID | MSG_OBJ_USE_ID_FILTER},
        {0x7FF, 0, MSG_OBJ_TX_INT_ENABLE},
        {0x1FFFFFFF, 0, MSG_OBJ_RX_INT_ENABLE | MSG_OBJ_EXTENDED_ID},
    };
    for (const Case& c : cases) {
        receive_into(9, c.id, c.mask, c.flags);
        const Got g = get(9);
        EXPECT_EQ(g.o.ui32MsgID, c.id);
        EXPECT_EQ(g.o.ui32MsgIDMask, c.mask);
        // The flags must come back exactly, not just as a superset: the driver rebuilds them from
        // the stored mask, direction and interrupt bits, so a filter flag lost or added on the way
        // shows up here.
        EXPECT_EQ(g.o.ui32Flags, c.flags) << std::hex << c.id;
        EXPECT_EQ(g.o.ui32MsgLen, 8u);
    }
    // Identifiers wider than the format are cut to it.
    receive_into(9, 0xFFFFF923, 0, 0);
    // Without MSG_OBJ_EXTENDED_ID only 11 bits are kept: 0xFFFFF923 & 0x7FF = 0x123.
    EXPECT_EQ(get(9).o.ui32MsgID, 0x123u);
    CANMessageClear(CAN0_BASE, 9);
    EXPECT_EQ(CANStatusGet(CAN0_BASE, CAN_STS_MSGVAL), 0u);
}

TEST_F(CanTest, InitMakesEveryObjectInvalidAndClearsPendingFlags) {
    for (uint32_t obj : {1u, 17u, 32u}) receive_into(obj, obj, 0, MSG_OBJ_RX_INT_ENABLE);
    // Objects 1, 17 and 32 are bits 0, 16 and 31. They include the first and last object and one
    // from the upper half, so both halves of the valid mask are covered.
    EXPECT_EQ(CANStatusGet(CAN0_BASE, CAN_STS_MSGVAL), 0x80010001u);
    CANInit(CAN0_BASE);
    EXPECT_EQ(CANStatusGet(CAN0_BASE, CAN_STS_MSGVAL), 0u);
    EXPECT_EQ(reg(CTL), CTL_INIT);
}

// A frame out and back: the echo node returns it one frame time after its end.
TEST_F(CanTest, DataFrameGoesOutAndTheEchoComesBackIntoTheReceiveObject) {
    sim::CanEchoNode echo(500'000);
    bus.attach(echo);
    start();
    receive_into(2, 1, 0, MSG_OBJ_RX_INT_ENABLE | MSG_OBJ_USE_DIR_FILTER);
    send(1, std_frame(0x123, {0x11, 0x22, 0x33}), MSG_OBJ_TX_INT_ENABLE);
    EXPECT_EQ(CANStatusGet(CAN0_BASE, CAN_STS_TXREQUEST), 1u);
    idle(sim::ms(1));
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_TRUE(attempts[0].ok);
    EXPECT_EQ(attempts[0].sender, &board);
    EXPECT_EQ(attempts[1].sender, &echo);
    const auto bits = sim::can_frame_bits(std_frame(0x123, {0x11, 0x22, 0x33}));
    const sim::Cycles frame = sim::can_bit_cycles(bits.total, 500'000);
    EXPECT_EQ(attempts[0].end - attempts[0].start, frame);
    // An attempt's end includes the 3 bits of intermission, but the echo has the frame already at
    // the end of frame. Hence 3 bits are taken off before the one frame time of delay is added.
    EXPECT_EQ(attempts[1].start, attempts[0].end - sim::can_bit_cycles(3, 500'000) + frame)
        << "echo starts one frame time after the end of frame";
    EXPECT_EQ(CANStatusGet(CAN0_BASE, CAN_STS_TXREQUEST), 0u);
    EXPECT_EQ(new_data(), 2u);
    EXPECT_EQ(CANIntStatus(CAN0_BASE, CAN_INT_STS_OBJECT), 3u) << "TXIE on 1, RXIE on 2";
    const Got g = get(2);
    EXPECT_EQ(g.o.ui32MsgID, 0x123u);
    EXPECT_EQ(g.o.ui32MsgLen, 3u);
    EXPECT_EQ(g.o.ui32Flags & (MSG_OBJ_NEW_DATA | MSG_OBJ_DATA_LOST), MSG_OBJ_NEW_DATA);
    EXPECT_EQ(std::vector<uint8_t>(g.data, g.data + 3), (std::vector<uint8_t>{0x11, 0x22, 0x33}));
    EXPECT_EQ(new_data(), 0u) << "the read cleared NEWDAT";
    EXPECT_EQ(CANIntStatus(CAN0_BASE, CAN_INT_STS_OBJECT), 1u) << "and INTPND of object 2";
    // The driver's status read returns the flags and resets them, so the value is kept in a
    // variable for the first check, and the register itself is looked at afterwards.
    const uint32_t sts = CANStatusGet(CAN0_BASE, CAN_STS_CONTROL);
    EXPECT_EQ(sts, STS_TXOK | STS_RXOK | LEC_NONE);
    EXPECT_EQ(reg(STS), LEC_NOEVENT) << "the driver clears TXOK/RXOK and writes LEC 7";
    EXPECT_EQ(can.tec(), 0u);
}

// Which object takes a frame: the lowest-numbered match under its mask, format and direction bits.
TEST_F(CanTest, AcceptanceFilteringLowestMatchingObjectWins) {
    Peer node(500'000);
    bus.attach(node);
    start();
    receive_into(3, 0x120, 0x7F0, MSG_OBJ_USE_ID_FILTER);   // 0x120-0x12F, both formats
    receive_into(4, 0x120, 0x7F0, MSG_OBJ_USE_EXT_FILTER);  // 0x120-0x12F standard only
    receive_into(5, 0x18FF50E5, 0, MSG_OBJ_EXTENDED_ID);    // exact, extended
    receive_into(6, 0x18FF5000, 0x1FFFFF00, MSG_OBJ_EXTENDED_ID | MSG_OBJ_USE_EXT_FILTER);
    receive_into(7, 1, 0, MSG_OBJ_USE_DIR_FILTER);                        // every data frame
    receive_into(8, 1, 0, MSG_OBJ_EXTENDED_ID | MSG_OBJ_USE_EXT_FILTER);  // every extended frame
    struct Case {
        CanFrame f;
        uint32_t object;  // 0: none
    } cases[] = {
        {std_frame(0x125, {1}), 3},
        {std_frame(0x130, {1}), 7},
        {ext_frame(0x18FF50E5, {1}), 5},
        {ext_frame(0x18FF5001, {1}), 6},
        // MXTD clear on 7: the format is not compared.
        {ext_frame(0x10000000, {1}), 7},
        {ext_frame(0x125u << 18, {1}), 3},  // the first 11 bits match 3's standard filter
        {std_frame(0x7FF, {}), 7},
    };
    for (const Case& c : cases) {
        node.send(c.f);
        idle(sim::ms(1));
        EXPECT_EQ(new_data(), c.object ? 1u << (c.object - 1) : 0u) << std::hex << c.f.id;
        if (c.object) {
            const Got g = get(c.object);
            EXPECT_EQ(g.o.ui32MsgID, c.f.id) << "the received identifier is stored";
            EXPECT_EQ(!!(g.o.ui32Flags & MSG_OBJ_EXTENDED_ID), c.f.extended);
        }
    }
    // Remote frames do not reach objects that compare the direction.
    CanFrame r = std_frame(0x130, {});
    r.remote = true;
    r.dlc = 2;
    node.send(r);
    idle(sim::ms(1));
    EXPECT_EQ(new_data(), 0u);
}

TEST_F(CanTest, ObjectsSendInObjectNumberOrderAndNodesByIdentifier) {
    Peer a(1'000'000), b(1'000'000);
    bus.attach(a);
    bus.attach(b);
    start(1'000'000);
    // Everything below is queued while the first frame is on the bus and competes at its end.
    a.send(std_frame(0x7FF, {1, 2, 3, 4, 5, 6, 7, 8}));
    // 5 us are five bits at 1 Mbit/s: the frame has started and is far from over. The requests
    // below thus meet in one arbitration instead of starting as they are made.
    idle(sim::us(5));
    ASSERT_FALSE(bus.idle());
    a.send(std_frame(0x100, {0xA}));
    b.send(ext_frame(0x100u << 18, {0xB}));  // same first 11 bits: the standard frame wins
    // Object 3 goes before object 5 although 0x700 is the weaker identifier, and extended 0x1 in
    // object 9 waits to the last although it would beat both peers. The board competes with 0x700
    // first, so both 0x100 frames pass ahead of it.
    send(5, std_frame(0x101, {5}));
    send(3, std_frame(0x700, {3}));
    send(9, ext_frame(0x1, {9}));
    idle(sim::ms(2));
    std::vector<uint32_t> order;
    for (const auto& at : attempts) {
        EXPECT_TRUE(at.ok);
        order.push_back(at.frame.id);
    }
    // The board offers its lowest-numbered object first, whatever the identifiers.
    EXPECT_EQ(order, (std::vector<uint32_t>{0x7FF, 0x100, 0x100u << 18, 0x700, 0x101, 0x1}));
}

}  // namespace

namespace {

TEST_F(CanTest, StatusInterruptComesBeforeObjectsAndTheLineFollowsIE) {
    sim::CanEchoNode echo(500'000);
    bus.attach(echo);
    start();
    CANIntEnable(CAN0_BASE, CAN_INT_MASTER | CAN_INT_STATUS | CAN_INT_ERROR);
    receive_into(2, 1, 0, MSG_OBJ_RX_INT_ENABLE | MSG_OBJ_USE_DIR_FILTER);
    send(1, std_frame(0x55, {1}), MSG_OBJ_TX_INT_ENABLE);
    idle(sim::ms(1));
    EXPECT_TRUE(can.line());
    // One frame out and its echo in leave three causes pending: status, object 1 and object 2. The
    // steps below take them off one at a time, and each must uncover the next.
    EXPECT_EQ(CANIntStatus(CAN0_BASE, CAN_INT_STS_CAUSE), INT_STATUS);
    EXPECT_EQ(CANStatusGet(CAN0_BASE, CAN_STS_CONTROL), STS_TXOK | STS_RXOK);
    EXPECT_EQ(CANIntStatus(CAN0_BASE, CAN_INT_STS_CAUSE), 1u) << "the status read cleared the status cause";
    CANIntClear(CAN0_BASE, 1);
    EXPECT_EQ(CANIntStatus(CAN0_BASE, CAN_INT_STS_CAUSE), 2u);
    CANIntDisable(CAN0_BASE, CAN_INT_MASTER);
    EXPECT_FALSE(can.line()) << "IE gates the line";
    CANIntEnable(CAN0_BASE, CAN_INT_MASTER);
    // Clearing IE only masks the line; the cause of object 2 stays pending, so the line rises
    // again as soon as IE is back.
    EXPECT_TRUE(can.line());
    CANIntClear(CAN0_BASE, 2);
    EXPECT_EQ(CANIntStatus(CAN0_BASE, CAN_INT_STS_CAUSE), 0u);
    EXPECT_FALSE(can.line());
    // A CPU write to STS never makes a status interrupt.
    set(STS, LEC_STUFF);
    EXPECT_EQ(reg(INT), 0u);
    EXPECT_EQ(reg(STS), LEC_STUFF);
}

TEST_F(CanTest, WithoutStatusInterruptEnableOnlyObjectsInterrupt) {
    sim::CanAckNode ack(500'000);
    bus.attach(ack);
    start();
    CANIntEnable(CAN0_BASE, CAN_INT_MASTER);
    send(4, std_frame(0x55, {}), MSG_OBJ_TX_INT_ENABLE);
    idle(sim::ms(1));
    EXPECT_EQ(reg(INT), 4u);
    // A raw read leaves TXOK standing, unlike the driver's status read. The flag is set even
    // without its interrupt enable; it merely does not reach INT.
    EXPECT_EQ(reg(STS), STS_TXOK);
}

TEST_F(CanTest, OverwrittenUnreadFrameSetsMsgLstAndTheDriverReportsAndClearsIt) {
    Peer node(500'000);
    bus.attach(node);
    start();
    receive_into(2, 1, 0, MSG_OBJ_RX_INT_ENABLE | MSG_OBJ_USE_DIR_FILTER);
    // Both frames match the one object and nothing reads it in between, so the second arrives
    // while NEWDAT is still set. That is the condition for MSGLST.
    node.send(std_frame(0x10, {1}));
    node.send(std_frame(0x11, {2, 3}));
    idle(sim::ms(1));
    Got g = get(2);
    EXPECT_EQ(g.o.ui32Flags & (MSG_OBJ_NEW_DATA | MSG_OBJ_DATA_LOST), MSG_OBJ_NEW_DATA | MSG_OBJ_DATA_LOST);
    EXPECT_EQ(g.o.ui32MsgID, 0x11u) << "the newer frame overwrote the older";
    EXPECT_EQ(g.o.ui32MsgLen, 2u);
    EXPECT_EQ(reg(IF2MCTL) & MCTL_DLC_MASK, 2u) << "the length code stays in IF2MCTL";
    EXPECT_EQ(can.object(2).mctl & (MCTL_MSGLST | MCTL_NEWDAT | MCTL_INTPND), 0u);
    // The first read took back both flags. Without that, one lost frame would be reported again
    // with every later message in this object.
    g = get(2);
    EXPECT_EQ(g.o.ui32Flags & (MSG_OBJ_NEW_DATA | MSG_OBJ_DATA_LOST), 0u);
}

TEST_F(CanTest, FifoChainFillsInOrderAndOverwritesOnlyItsLastObject) {
    Peer node(500'000);
    bus.attach(node);
    start();
    // MSG_OBJ_FIFO marks the objects that have a successor. Object 5 goes without it and so ends
    // the chain; with the flag there too, the chain would have no end of its own.
    for (uint32_t obj = 3; obj <= 5; ++obj)
        receive_into(obj, 1, 0, MSG_OBJ_USE_DIR_FILTER | (obj < 5 ? MSG_OBJ_FIFO : 0));
    for (uint8_t i = 1; i <= 4; ++i) node.send(std_frame(0x20 + i, {i}));
    idle(sim::ms(2));
    EXPECT_EQ(get(3).o.ui32MsgID, 0x21u);
    EXPECT_EQ(get(4).o.ui32MsgID, 0x22u);
    const Got last = get(5);
    // Frames 0x21, 0x22 and 0x23 fill objects 3, 4 and 5. 0x24 finds no free object and replaces
    // 0x23 in the last one, which is why only object 5 reports lost data.
    EXPECT_EQ(last.o.ui32MsgID, 0x24u);
    EXPECT_TRUE(last.o.ui32Flags & MSG_OBJ_DATA_LOST);
}

// Alone on the bus: acknowledge errors, TEC up by 8 per attempt to error passive
// at 128, where a missing acknowledgement counts no more: never bus-off.
TEST_F(CanTest, AloneOnTheBusAckErrorsStopAtErrorPassive) {
    start();
    send(1, std_frame(0x123, {1, 2}));
    idle(sim::ms(20));
    ASSERT_GT(attempts.size(), 20u);
    for (const auto& a : attempts) {
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.lec, LEC_ACK);
    }
    // Sixteen failed attempts of 8 each make 128, and the counter stays there although more than
    // 20 attempts were made.
    EXPECT_EQ(can.tec(), 128u);
    EXPECT_FALSE(can.bus_off());
    EXPECT_EQ(reg(STS), STS_EPASS | STS_EWARN | LEC_ACK);
    EXPECT_EQ(reg(ERR), 128u);
    EXPECT_EQ(CANStatusGet(CAN0_BASE, CAN_STS_TXREQUEST), 1u) << "still retried";
    // Error passive: 8 bits of suspend transmission between the attempts.
    const auto bits = sim::can_frame_bits(std_frame(0x123, {1, 2}));
    const auto n = attempts.size();
    // The failed frame is made up of the stuffed part up to the CRC, the CRC delimiter and
    // acknowledge slot (2), the error flag and its delimiter (6 + 8 = 14) and the intermission
    // (3).
    EXPECT_EQ(attempts[n - 1].end - attempts[n - 1].start, sim::can_bit_cycles(bits.stuffed + 2 + 14 + 3, 500'000));
    EXPECT_EQ(attempts[n - 1].start - attempts[n - 2].end, sim::can_bit_cycles(8, 500'000));
    EXPECT_EQ(attempts[1].start, attempts[0].end) << "error active: no suspend";
}

TEST_F(CanTest, WithoutAutomaticRetransmissionEachRequestIsTriedOnce) {
    start();
    CANRetrySet(CAN0_BASE, false);
    EXPECT_FALSE(CANRetryGet(CAN0_BASE));
    send(1, std_frame(0x123, {1, 2}), MSG_OBJ_TX_INT_ENABLE);
    idle(sim::ms(5));
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(CANStatusGet(CAN0_BASE, CAN_STS_TXREQUEST), 0u);
    EXPECT_EQ(reg(INT), 0u) << "no TXIE interrupt for a failed frame";
    EXPECT_EQ(reg(STS) & STS_LEC_MASK, LEC_ACK);
    EXPECT_EQ(can.tec(), 8u);

    // Lost arbitration counts as the one attempt too.
    Peer node(500'000);
    bus.attach(node);
    node.send(std_frame(0x7FF, {1, 2, 3, 4, 5, 6, 7, 8}));
    idle(sim::us(5));
    node.send(std_frame(0x001, {}));
    send(1, std_frame(0x100, {1}));
    idle(sim::ms(2));
    // The three are the unacknowledged 0x123, the peer's 0x7FF and its 0x001. The board's 0x100
    // lost while 0x001 was winning, so it has no entry of its own.
    ASSERT_EQ(attempts.size(), 3u);
    EXPECT_EQ(attempts[2].frame.id, 0x001u);
    EXPECT_EQ(CANStatusGet(CAN0_BASE, CAN_STS_TXREQUEST), 0u) << "lost to 0x001 and not retried";
}

// INIT stops a frame being sent: nobody receives it, and a request loaded after
// the restart is not taken for the abandoned frame's completion.
TEST_F(CanTest, InitDuringTransmissionAbandonsTheFrame) {
    sim::CanEchoNode echo(500'000);
    bus.attach(echo);
    start();
    send(1, std_frame(0x123, {1, 2, 3, 4, 5, 6, 7, 8}), MSG_OBJ_TX_INT_ENABLE);
    // 50 us are 25 bits at 500 kbit/s, well inside a frame with 8 data bytes.
    idle(sim::us(50));
    ASSERT_FALSE(bus.idle());
    CANInit(CAN0_BASE);
    CANBitRateSet(CAN0_BASE, kClock, 500'000);
    CANEnable(CAN0_BASE);
    // The same object is used again on purpose: if the end of the old frame were still credited to
    // object 1, it would clear this new request and 0x456 would never go out.
    send(1, std_frame(0x456, {9}), MSG_OBJ_TX_INT_ENABLE);
    idle(sim::ms(2));
    ASSERT_GE(attempts.size(), 3u);
    EXPECT_FALSE(attempts[0].ok);
    EXPECT_EQ(attempts[0].lec, LEC_FORM);
    EXPECT_EQ(attempts[1].frame.id, 0x456u);
    EXPECT_TRUE(attempts[1].ok);
    EXPECT_EQ(attempts[2].sender, &echo);
    EXPECT_EQ(attempts[2].frame.id, 0x456u) << "the abandoned frame was not echoed";
    EXPECT_EQ(attempts.size(), 3u);
}

// Test modes: loop back takes its own frames back (acknowledged by itself) and not
// the bus's; silent sends nothing, acknowledges nothing; both keep it off the bus.
TEST_F(CanTest, LoopBackAndSilentTestModes) {
    struct Deaf : Peer {
        using Peer::Peer;
        // With no acknowledgement from outside, a successful frame of the board can only have been
        // acknowledged by the loop back itself.
        bool acknowledges() const override { return false; }
    } node(500'000);
    bus.attach(node);
    start();
    receive_into(2, 1, 0, MSG_OBJ_USE_DIR_FILTER);
    set(CTL, reg(CTL) | CTL_TEST);
    set(TST, TST_LBACK);
    EXPECT_EQ(reg(TST), TST_LBACK | TST_RX);
    send(1, std_frame(0x321, {4, 5}));
    node.send(std_frame(0x001, {1}));
    idle(sim::ms(2));
    unsigned own = 0;
    for (const auto& a : attempts) {
        if (a.sender == &board) {
            ++own;
            EXPECT_TRUE(a.ok) << "its own acknowledgement; the other node gives none";
            EXPECT_EQ(a.frame.id, 0x321u);
        } else {
            EXPECT_EQ(a.lec, LEC_ACK) << "the looped-back controller does not acknowledge the bus";
        }
    }
    EXPECT_EQ(own, 1u);
    EXPECT_EQ(get(2).o.ui32MsgID, 0x321u) << "its own frame, not 0x001";

    // Now the peer's frames can succeed, since the silent board will not acknowledge them. The
    // 0x001 that failed so far goes first, then 0x002 replaces it in object 2.
    sim::CanAckNode ack(500'000);
    bus.attach(ack);
    set(TST, TST_SILENT);
    send(1, std_frame(0x322, {}));
    node.send(std_frame(0x002, {}));
    attempts.clear();
    idle(sim::ms(1));
    for (const auto& a : attempts) EXPECT_NE(a.sender, &board);
    EXPECT_EQ(get(2).o.ui32MsgID, 0x002u) << "silent still receives";
    EXPECT_EQ(CANStatusGet(CAN0_BASE, CAN_STS_TXREQUEST), 1u);

    // Internal loop back: the waiting request loops back inside; the bus sees nothing.
    attempts.clear();
    set(TST, TST_SILENT | TST_LBACK);
    EXPECT_FALSE(board.on_bus());
    idle(sim::ms(1));
    for (const auto& a : attempts) EXPECT_NE(a.sender, &board);
    // 0x322 is the request that silent mode held back above. Adding loop back completes it inside
    // the controller, which clears its transmit request as well.
    EXPECT_EQ(get(2).o.ui32MsgID, 0x322u);
    EXPECT_EQ(CANStatusGet(CAN0_BASE, CAN_STS_TXREQUEST), 0u);
    set(TST, TST_SILENT);
    send(1, std_frame(0x323, {}));
    idle(sim::ms(1));
    EXPECT_EQ(CANStatusGet(CAN0_BASE, CAN_STS_TXREQUEST), 1u) << "silent holds it";
    set(CTL, reg(CTL) & ~CTL_TEST);
    EXPECT_EQ(reg(TST), 0u) << "TST reads 0 without CTL.TEST";
    idle(sim::ms(1));
    EXPECT_EQ(CANStatusGet(CAN0_BASE, CAN_STS_TXREQUEST), 0u) << "out of the test modes the request goes";
}

TEST_F(CanTest, SoftwareResetReturnsTheControllerToItsResetState) {
    sim::CanAckNode ack(500'000);
    bus.attach(ack);
    start();
    // A started controller with a valid object gives the reset something to undo; otherwise the
    // checks below would hold without it.
    receive_into(3, 1, 0, 0);
    SysCtlPeripheralReset(SYSCTL_PERIPH_CAN0);
    EXPECT_EQ(reg(CTL), CTL_INIT);
    EXPECT_EQ(reg(BIT), 0x2301u);
    EXPECT_EQ(CANStatusGet(CAN0_BASE, CAN_STS_MSGVAL), 0u);
    EXPECT_FALSE(can.on_bus());
}

// Another node at another bit rate: its error flags destroy the board's frames
// (bit errors), the board goes error passive, then bus-off, sets INIT, and comes
// back after software clears INIT and 128 sequences of 11 recessive bits.
TEST_F(CanTest, RateMismatchLeadsToBusOffAndTheRecoverySequence) {
    sim::CanEchoNode other(250'000);
    bus.attach(other);
    start(500'000);
    CANIntEnable(CAN0_BASE, CAN_INT_STATUS | CAN_INT_ERROR);
    send(1, std_frame(0x123, {1, 2}));
    idle(sim::ms(20));
    EXPECT_TRUE(can.bus_off());
    // A bit error keeps counting in the error passive state, unlike the missing acknowledgement in
    // the test of the board alone. So the counter passes 128 and reaches 256 after 32 x 8.
    EXPECT_EQ(attempts.size(), 32u) << "TEC +8 per bit error: 256 after 32";
    for (const auto& a : attempts) EXPECT_EQ(a.lec, LEC_BIT1);
    EXPECT_EQ(reg(STS), STS_BOFF | STS_EPASS | STS_EWARN | LEC_BIT1);
    EXPECT_EQ(reg(CTL) & CTL_INIT, CTL_INIT) << "bus-off sets INIT";
    EXPECT_EQ(other.queued(), 0u) << "the other node saw garbage, no frame";

    const sim::Cycles seq = sim::can_bit_cycles(11, 500'000);
    CANEnable(CAN0_BASE);
    // The extra half sequence puts the check in the middle of the eleventh one, so the count is
    // clearly 10 and does not depend on the exact cycle at which a sequence ends.
    idle(seq * 10 + seq / 2);
    EXPECT_EQ(can.recovery_sequences(), 10u);
    EXPECT_EQ(reg(STS) & STS_LEC_MASK, LEC_BIT0) << "LEC 5 after each sequence";
    set(STS, LEC_NOEVENT);
    CANDisable(CAN0_BASE);  // INIT pauses the count, it does not restart it
    idle(seq * 50);
    EXPECT_EQ(can.recovery_sequences(), 10u);
    EXPECT_EQ(reg(STS) & STS_LEC_MASK, LEC_NOEVENT);
    CANEnable(CAN0_BASE);
    // 10 sequences from before the pause and 118 now make the required 128. Had INIT restarted the
    // count, the board would still be bus-off here.
    idle(seq * 118 + seq / 2);
    EXPECT_FALSE(can.bus_off());
    EXPECT_EQ(reg(ERR), 0u);
    EXPECT_EQ(reg(STS) & (STS_BOFF | STS_EPASS | STS_EWARN), 0u);
    EXPECT_TRUE(can.on_bus());
}

// Receive errors from a node at another rate raise REC to warning and error passive;
// good frames bring it down again (from error passive straight to 127).
TEST_F(CanTest, ReceiveErrorCounterRisesWithGarbageAndFallsWithGoodFrames) {
    // A node at another rate that tries each frame once and flags no errors itself.
    struct OneShot : Peer {
        using Peer::Peer;
        bool flags_errors() const override { return false; }
        // Reporting an error to the base class as a sent frame makes it drop the frame instead of
        // trying again. Each queued frame then causes one round of garbage, and the queue runs
        // empty.
        void tx_result(TxResult r, unsigned lec, sim::Cycles at) override {
            Peer::tx_result(r == TxResult::Error ? TxResult::Sent : r, lec, at);
        }
    } slow(125'000);
    Peer peer(500'000);
    bus.attach(slow);
    bus.attach(peer);
    start(500'000);
    CANIntEnable(CAN0_BASE, CAN_INT_ERROR);
    // The board must reach the error passive limit of 128, so 130 frames leave a small margin even
    // if each adds only one to the receive counter.
    for (int i = 0; i < 130; ++i) slow.send(std_frame(0x42, {}));
    idle(sim::ms(200));
    EXPECT_GE(can.rec(), 128u);
    EXPECT_EQ(reg(ERR), (127u << ERR_REC_SHIFT) | ERR_RP) << "REC shows 127 with RP";
    // This read also takes back the status interrupt raised on the way up; the check for INT 0
    // further down depends on it.
    EXPECT_EQ(reg(STS) & (STS_EPASS | STS_EWARN), STS_EPASS | STS_EWARN);
    (void)reg(STS);
    peer.send(std_frame(0x1, {}));
    idle(sim::ms(1));
    EXPECT_EQ(can.rec(), 127u);
    for (int i = 0; i < 31; ++i) peer.send(std_frame(0x1, {}));
    idle(sim::ms(10));
    // 127 less 31 good frames is 96, the lowest value that still counts as a warning. The next
    // good frame gives 95 and clears EWARN, which is the event the test waits for.
    EXPECT_EQ(can.rec(), 96u);
    EXPECT_EQ(reg(INT), 0u);
    peer.send(std_frame(0x1, {}));
    idle(sim::ms(1));
    EXPECT_EQ(reg(INT), INT_STATUS) << "EWARN fell";
    EXPECT_EQ(reg(STS) & (STS_EPASS | STS_EWARN), 0u);
}

TEST_F(CanTest, BoardFramesFromAForeignRateAreStuffErrors) {
    Peer other(125'000);
    bus.attach(other);
    start(500'000);
    // One bit at 125 kbit/s lasts four bits of the board at 500 kbit/s, so two equal bits already
    // look like eight in a row, more than the five that stuffing allows.
    other.send(std_frame(0x42, {1}));
    idle(sim::ms(2));
    ASSERT_FALSE(attempts.empty());
    EXPECT_FALSE(attempts[0].ok);
    EXPECT_EQ(reg(STS) & STS_LEC_MASK, LEC_STUFF);
    EXPECT_GT(can.rec(), 0u);
    EXPECT_EQ(new_data(), 0u);
}

// A one-shot node at another rate is one error on the bus: its frame is tried
// once and dropped, and off the bus it flags none of the frames after it (an
// acknowledging node that stays on destroys every one).
TEST_F(CanTest, AOneShotNodeAtAnotherRateIsOneErrorAndThenOffTheBus) {
    Peer slow(250'000, true);
    Peer peer(500'000);
    bus.attach(slow);
    bus.attach(peer);
    start(500'000);
    receive_into(2, 1, 0, MSG_OBJ_RX_INT_ENABLE | MSG_OBJ_USE_DIR_FILTER);
    EXPECT_FALSE(slow.on_bus());
    slow.send(std_frame(0x42, {1}));
    EXPECT_TRUE(slow.on_bus());
    peer.send(std_frame(0x43, {2}));
    idle(sim::ms(2));
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_FALSE(attempts[0].ok);
    EXPECT_TRUE(attempts[1].ok);
    EXPECT_EQ(attempts[1].frame.id, 0x43u);
    EXPECT_EQ(slow.queued(), 0u);
    EXPECT_EQ(slow.dropped(), 1u);
    EXPECT_FALSE(slow.on_bus());
    EXPECT_EQ(new_data(), 1u << 1) << "the frame at the bus's rate arrived";
}

TEST_F(CanTest, RemoteFrameIsAnsweredAndTheAnswerLandsInTheRequestingObject) {
    sim::CanEchoNode echo(500'000);
    bus.attach(echo);
    start();
    CanFrame req = ext_frame(0x18FF50E5, {9, 9, 9});  // data bytes are not on the wire
    send(1, req, MSG_OBJ_TX_INT_ENABLE, MSG_OBJ_TYPE_TX_REMOTE);
    idle(sim::ms(1));
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_TRUE(attempts[0].frame.remote);
    EXPECT_EQ(attempts[0].frame.dlc, 3);
    EXPECT_FALSE(attempts[1].frame.remote) << "the echo answers with a data frame";
    EXPECT_EQ(attempts[1].frame.dlc, 3);
    // The answer is read from object 1, which sent the request: after a remote request the
    // driver's object waits for the matching data frame. The zeros below show that the 9s given to
    // the request never left the board.
    const Got g = get(1);
    EXPECT_TRUE(g.o.ui32Flags & MSG_OBJ_NEW_DATA);
    EXPECT_EQ(g.o.ui32MsgID, 0x18FF50E5u);
    EXPECT_EQ(std::vector<uint8_t>(g.data, g.data + 3), (std::vector<uint8_t>{0, 0, 0}));
    EXPECT_EQ(CANStatusGet(CAN0_BASE, CAN_STS_TXREQUEST), 0u);
}

TEST_F(CanTest, TransmitObjectAnswersRemoteFramesWhereSetFor) {
    Peer node(500'000);
    bus.attach(node);
    start();
    uint8_t data[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    tCANMsgObject answer{0x321, 0, MSG_OBJ_NO_FLAGS, 4, data};
    CANMessageSet(CAN0_BASE, 6, &answer, MSG_OBJ_TYPE_RXTX_REMOTE);
    tCANMsgObject silent{0x322, 0, MSG_OBJ_NO_FLAGS, 2, data};
    CANMessageSet(CAN0_BASE, 7, &silent, MSG_OBJ_TYPE_TX);
    // Object 7 is turned from a transmit object into one that receives remote frames, so that it
    // differs from object 6 in not answering.
    CANMessageSet(CAN0_BASE, 7, &silent, MSG_OBJ_TYPE_RX_REMOTE);
    // Gives a frame still under way from the setup time to finish, so that after the clear the
    // count of three covers only the remote frames and the answer.
    idle(sim::ms(1));
    attempts.clear();
    for (uint32_t id : {0x321u, 0x322u}) {
        CanFrame r = std_frame(id, {});
        r.remote = true;
        r.dlc = 4;
        node.send(r);
    }
    idle(sim::ms(2));
    ASSERT_EQ(attempts.size(), 3u);
    // The answer wins against the queued remote frame 0x322 (a data frame, lower identifier).
    EXPECT_EQ(attempts[1].sender, &board);
    EXPECT_EQ(attempts[1].frame, std_frame(0x321, {0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_EQ(attempts[2].frame.id, 0x322u);
    const Got g = get(7);
    EXPECT_TRUE(g.o.ui32Flags & MSG_OBJ_NEW_DATA) << "stored, not answered";
    EXPECT_TRUE(g.o.ui32Flags & MSG_OBJ_REMOTE_FRAME);
    // The length is the 4 of the remote frame, not the 2 the object was set up with.
    EXPECT_EQ(g.o.ui32MsgLen, 4u);
}

TEST_F(CanTest, AnIdleBusSchedulesNothing) {
    sim::CanEchoNode echo(500'000);
    bus.attach(echo);
    start();
    send(1, std_frame(0x1, {1}));
    idle(sim::ms(2));
    EXPECT_EQ(attempts.size(), 2u);
    // With no event due, a waiting machine can skip ahead. A bus that polled while idle would keep
    // an entry in the schedule.
    EXPECT_EQ(m.sched().next_due(), sim::kNever);
}

TEST(CanBoardWiring, TheBoardsControllerIsOnTheBusAndNodesAreAddedByKind) {
    sim::Board board;
    sim::CanNode& echo = board.add_can_node("echo", 500'000);
    EXPECT_STREQ(echo.name(), "echo");
    EXPECT_EQ(echo.bit_rate(), 500'000u);
    EXPECT_STREQ(board.add_can_node("ack", 500'000).name(), "ack");
    EXPECT_THROW(board.add_can_node("loud", 500'000), std::invalid_argument);
    std::vector<sim::CanBus::Attempt> seen;
    board.can_bus->monitor = [&](const sim::CanBus::Attempt& a) { seen.push_back(a); };
    SysCtlClockSet(SYSCTL_SYSDIV_2_5 | SYSCTL_USE_PLL | SYSCTL_OSC_MAIN | SYSCTL_XTAL_16MHZ);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_CAN0);
    CANInit(CAN0_BASE);
    CANBitRateSet(CAN0_BASE, kClock, 500'000);
    CANEnable(CAN0_BASE);
    uint8_t d[1] = {7};
    tCANMsgObject o{0x7, 0, 0, 1, d};
    CANMessageSet(CAN0_BASE, 1, &o, MSG_OBJ_TYPE_TX);
    board.machine.advance_idle(sim::ms(1));
    EXPECT_TRUE(seen.empty()) << "PF0/PF3 not routed: the controller is not on the bus";
    // PF0 is locked at reset: unlock and commit it, then route both pins.
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOF);
    // The commit register takes writes only while the port is unlocked, and PF0 takes its new
    // function only once committed. Hence the order: unlock, commit, lock again, then route the
    // pins.
    HWREG(GPIO_PORTF_BASE + hw::gpio::LOCK) = hw::gpio::LOCK_KEY;
    HWREG(GPIO_PORTF_BASE + hw::gpio::CR) = 0xFF;
    HWREG(GPIO_PORTF_BASE + hw::gpio::LOCK) = 0;
    GPIOPinConfigure(GPIO_PF0_CAN0RX);
    GPIOPinConfigure(GPIO_PF3_CAN0TX);
    GPIOPinTypeCAN(GPIO_PORTF_BASE, GPIO_PIN_0 | GPIO_PIN_3);
    CANMessageSet(CAN0_BASE, 1, &o, MSG_OBJ_TYPE_TX);
    board.machine.advance_idle(sim::ms(1));
    // The board's frame and its echo: the frame leaves only now that both pins carry the CAN
    // signals.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].ok);
    EXPECT_EQ(seen[1].sender, &echo);
}

}  // namespace

namespace {

// All-zero frames: every fifth equal bit is followed by a stuff bit, up to the end of the CRC.
TEST(CanFrameBits, StuffBitsAreCountedUpToTheEndOfTheCrc) {
    // A standard frame has 1 + 11 + 1 = 13 bits up to the end of the arbitration field and 34 up
    // to the end of the CRC. All zeros give one stuff bit per five, so 2 and 6. The 13 bits after
    // that are never stuffed: delimiters, acknowledge slot, end of frame and intermission.
    struct Case {
        CanFrame f;
        unsigned arbitration, stuffed, total;
    } cases[] = {
        {std_frame(0, {}), 13 + 2, 34 + 6, 34 + 6 + 13},
    };
    for (const Case& c : cases) {
        const sim::CanFrameBits b = sim::can_frame_bits(c.f);
        EXPECT_EQ(b.arbitration, c.arbitration) << c.f.extended;
        EXPECT_EQ(b.stuffed, c.stuffed) << c.f.extended;
        EXPECT_EQ(b.total, c.total) << c.f.extended;
    }
    // Extended, identifier 0: SRR and IDE break the zeros after 12 bits (2 stuff bits),
    // then 19 zeros to the end of the arbitration field (3 more).
    EXPECT_EQ(sim::can_frame_bits(ext_frame(0, {})).arbitration, 33u + 5);
    // Without stuffing a standard frame is 47 + 8n bits with the intermission; stuffing
    // adds at most one bit in four after the first five.
    for (unsigned n = 0; n <= 8; ++n) {
        const sim::CanFrameBits b = sim::can_frame_bits(std_frame(0x5A5, std::vector<uint8_t>(n, 0xFF)));
        EXPECT_GE(b.total, 47 + 8 * n);
        // Without data that is at most (34 - 1) / 4 = 8 stuff bits, so 55 bits in all; with 8
        // bytes it is 97 / 4 = 24, so 135.
        EXPECT_LE(b.total, 47 + 8 * n + (34 + 8 * n - 1) / 4);
    }
}

}  // namespace

// The CAN0 line reaches the NVIC: a handler installed with CANIntRegister runs
// once per cause, the status cause first, and the line falls when all are cleared.
namespace {

// Global because the handler is a plain function and can capture nothing. Nothing here empties it,
// so another test that installs can0_handler would have to clear it first.
std::vector<uint32_t> g_causes;

// Serves one cause per call and leaves the rest to the next: the line stays high while anything is
// pending, so the handler runs again. Each branch has to clear the cause it read, by the status
// read or by reading the object, or the handler would be entered without end.
void can0_handler() {
    const uint32_t cause = CANIntStatus(CAN0_BASE, CAN_INT_STS_CAUSE);
    g_causes.push_back(cause);
    if (cause == INT_STATUS) {
        (void)CANStatusGet(CAN0_BASE, CAN_STS_CONTROL);
    } else if (cause != 0) {
        tCANMsgObject o{};
        uint8_t d[8];
        o.pui8MsgData = d;
        CANMessageGet(CAN0_BASE, cause, &o, true);
    }
}

TEST(CanInterrupt, HandlerRunsOncePerCauseStatusFirst) {
    sim::Machine m;
    sim::Chip chip{m};
    sim::CanBus bus{m};
    sim::CanControllerNode node{*chip.can[0]};
    sim::CanEchoNode echo(1'000'000);
    bus.attach(node);
    bus.attach(echo);
    m.boot([] {
        SysCtlClockSet(SYSCTL_SYSDIV_2_5 | SYSCTL_USE_PLL | SYSCTL_OSC_MAIN | SYSCTL_XTAL_16MHZ);
        SysCtlPeripheralEnable(SYSCTL_PERIPH_CAN0);
        CANInit(CAN0_BASE);
        CANBitRateSet(CAN0_BASE, kClock, 1'000'000);
        CANIntEnable(CAN0_BASE, CAN_INT_MASTER | CAN_INT_STATUS | CAN_INT_ERROR);
        CANIntRegister(CAN0_BASE, can0_handler);
        CANEnable(CAN0_BASE);
        tCANMsgObject rx{1, 0, MSG_OBJ_RX_INT_ENABLE | MSG_OBJ_USE_DIR_FILTER, 8, nullptr};
        CANMessageSet(CAN0_BASE, 2, &rx, MSG_OBJ_TYPE_RX);
        uint8_t d[2] = {0xAB, 0xCD};
        tCANMsgObject tx{0x123, 0, MSG_OBJ_TX_INT_ENABLE, 2, d};
        CANMessageSet(CAN0_BASE, 1, &tx, MSG_OBJ_TYPE_TX);
        for (;;) (void)hw::read<uint32_t>(CAN0_BASE + CTL);
    });
    ASSERT_TRUE(m.run_for(sim::ms(2))) << m.stop_reason();
    EXPECT_EQ(g_causes, (std::vector<uint32_t>{INT_STATUS, 1, INT_STATUS, 2}));
    EXPECT_FALSE(chip.can[0]->line());
}

}  // namespace

namespace {

// A controller that joins while a frame is on the bus did not see its start: it
// neither receives it nor counts an error; the next frame it receives.
TEST_F(CanTest, JoiningDuringAFrameMissesThatFrame) {
    Peer node(125'000);
    // Acknowledges 0x10 in place of the board, which is not yet taking part. Otherwise the peer
    // would send 0x10 again and the board would receive the repeat.
    sim::CanAckNode ack(125'000);
    bus.attach(node);
    bus.attach(ack);
    CANInit(CAN0_BASE);
    CANBitRateSet(CAN0_BASE, kClock, 125'000);
    receive_into(2, 1, 0, MSG_OBJ_USE_DIR_FILTER);
    node.send(std_frame(0x10, {1, 2, 3, 4, 5, 6, 7, 8}));
    idle(sim::us(20));
    ASSERT_FALSE(bus.idle());
    // start() is not used because it would join before the frame begins. Inside a stuffed frame no
    // 11 recessive bits follow each other, so the controller has to wait for the frame's end.
    CANEnable(CAN0_BASE);
    node.send(std_frame(0x11, {}));
    idle(sim::ms(3));
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_TRUE(attempts[0].ok);
    const Got g = get(2);
    EXPECT_EQ(g.o.ui32MsgID, 0x11u);
    EXPECT_FALSE(g.o.ui32Flags & MSG_OBJ_DATA_LOST) << "0x10 never reached the object";
    EXPECT_EQ(reg(STS) & STS_LEC_MASK, LEC_NONE);
}

TEST_F(CanTest, LeavingInitTheControllerJoinsAfterElevenBitTimes) {
    CANInit(CAN0_BASE);
    CANBitRateSet(CAN0_BASE, kClock, 125'000);
    CANEnable(CAN0_BASE);
    const sim::Cycles eleven = sim::can_bit_cycles(11, 125'000);
    // Eleven bits at 125 kbit/s are 88 us. The checks at about 86 and 90 us leave room for the
    // time the driver calls take themselves.
    idle(eleven - sim::us(2));
    EXPECT_FALSE(can.on_bus());
    idle(sim::us(4));
    EXPECT_TRUE(can.on_bus());
}

// With EIE alone the status cause comes only when EWARN or BOFF change: alone on the
// bus, the twelfth acknowledge error takes TEC to 96.
TEST_F(CanTest, ErrorInterruptOnlyWhenTheWarningLevelIsCrossed) {
    start();
    CANIntEnable(CAN0_BASE, CAN_INT_MASTER | CAN_INT_ERROR);
    send(1, std_frame(0x123, {}));
    // The limit of 2000 steps (20 ms) ends the loop if the counter never rises. A step of 10 us is
    // far shorter than a frame, so INT is looked at after each single error up to the eleventh.
    for (int i = 0; i < 2000 && can.tec() < 88; ++i) {
        idle(sim::us(10));
        EXPECT_EQ(reg(INT), 0u) << "TEC " << can.tec();
    }
    while (can.tec() < 96) idle(sim::us(10));
    EXPECT_EQ(reg(INT), INT_STATUS);
    // Reading STS takes back the status cause, so the INT of 0 that follows starts the watch for a
    // second interrupt on the way to error passive.
    EXPECT_EQ(reg(STS), STS_EWARN | LEC_ACK);
    EXPECT_EQ(reg(INT), 0u);
    while (can.tec() < 128) idle(sim::us(10));
    EXPECT_EQ(reg(INT), 0u) << "EPASS is no error-interrupt event";
}

}  // namespace
