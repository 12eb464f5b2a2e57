// The answers of the devices on UART0 and UART1 become numbered 87-byte
// records in 1 KiB slots of the external flash.
#include <set>
#include <string>

#include "System.h"
#include "Terminal.h"
#include "UART0.h"
#include "UART1.h"
#include "sim/modbus_device.h"
#include "uart_board.h"

namespace {

using namespace uart_test;

// With the built-in Modbus devices: each poll's answers are logged.
class UartLogModbus : public UartBoardTest {};

TEST_F(UartLogModbus, EachAnswerToThePollBecomesOneRecordAndTheNumberAdvances) {
    for (int second = 1; second <= 2; ++second) {
        SCOPED_TRACE(second);
        for (int i = 0; i < 1100 && FW(Flash_Data_SN) < 2 * second; ++i) run_ms(1);
        ASSERT_EQ(FW(Flash_Data_SN), 2 * second);
        std::set<unsigned> tags;
        for (unsigned sn = 2 * second - 2; sn < 2u * second; ++sn) {
            const Bytes rec = slot(sn);
            const uint8_t tag = rec[2];
            ASSERT_TRUE(tag == 1 || tag == 2) << int(tag);
            tags.insert(tag);
            const Bytes& answer = board.modbus[tag - 1]->last_response;
            ASSERT_EQ(answer.size(), 77u);
            EXPECT_EQ(rec, record(static_cast<uint16_t>(sn), tag, answer));
            EXPECT_EQ(rec[80], '.');
            EXPECT_EQ(Bytes(rec.begin() + 81, rec.end()), Bytes(6, 0x00));
            EXPECT_EQ(board.flash->bytes((sn << 10) + 87, 1024 - 87), Bytes(1024 - 87, 0xFF)) << "rest of the slot";
        }
        EXPECT_EQ(tags, (std::set<unsigned>{1, 2}));
    }
    EXPECT_EQ(take_output(), "") << "nothing is reported to the host";
}

// With recording devices in place of the Modbus devices: the test gives the answers.
class UartLog : public UartBoardTest {
protected:
    void SetUp() override {
        UartBoardTest::SetUp();
        plug(0, dev0);
        plug(1, dev1);
        wait_after_poll();
    }
    // Sends from the device on UART0 and lets the loop take it in (record writes included).
    void from0(const Bytes& b, uint64_t ms = 80) {
        dev0.send(b);
        run_ms(ms);
    }
};

TEST_F(UartLog, AnswerSplitAcrossPassesGivesOneRecordOnThePassOfItsLastByte) {
    const Bytes a = answer(36);
    from0(Bytes(a.begin(), a.begin() + 40), 10);
    EXPECT_EQ(FW(Flash_Data_SN), 0u);
    EXPECT_EQ(FW(Uart0CommandBufferCounter), 40u);
    EXPECT_EQ(slot(0), Bytes(87, 0xFF));
    from0(Bytes(a.begin() + 40, a.end()));
    EXPECT_EQ(FW(Flash_Data_SN), 1u);
    EXPECT_EQ(slot(0), record(0, 1, a));
    EXPECT_EQ(slot(1), Bytes(87, 0xFF));
    EXPECT_EQ(FW(Uart0CommandBufferCounter), 0u);
    EXPECT_EQ(FW(Uart0CommandBuffer)[0], 0xFF);
    EXPECT_EQ(FW(Uart0CommandBuffer)[1], 0xFF);
}

TEST_F(UartLog, StrayByteBeforeTheAnswerIsDropped) {
    // Position 1 holds 0x00 after start-up, then 0xFF after each record.
    const Bytes a = answer(36, 0x0100), b = answer(36, 0x0200);
    Bytes first = {0x55};
    first.insert(first.end(), a.begin(), a.end());
    from0(first);
    Bytes second = {0x03};
    second.insert(second.end(), b.begin(), b.end());
    from0(second);
    EXPECT_EQ(FW(Flash_Data_SN), 2u);
    EXPECT_EQ(slot(0), record(0, 1, a));
    EXPECT_EQ(slot(1), record(1, 1, b));
}

TEST_F(UartLog, ShortAnswerBelowTheInterruptLevelIsLoggedThroughTheDrain) {
    const Bytes a = with_crc({0xAA, 0x03, 0x02, 0x12, 0x34});
    from0(a);
    EXPECT_EQ(FW(Flash_Data_SN), 1u);
    EXPECT_EQ(slot(0), record(0, 1, a));
}

TEST_F(UartLog, ExceptionAnswerSwallowsEverythingUntilTheCounterWraps) {
    const Bytes exception = with_crc({0xAA, 0x83, 0x02});
    const Bytes a = answer(36, 0x0A00), b = answer(36, 0x0B00);
    from0(exception, 10);
    from0(a);
    EXPECT_EQ(FW(Flash_Data_SN), 0u) << "the answer after the exception is swallowed";
    EXPECT_EQ(FW(Uart0CommandBufferCounter), 82u);
    from0(Bytes(256 - 82, 0x00), 40);  // the counter reaches 256 and starts over
    EXPECT_EQ(FW(Uart0CommandBufferCounter), 0u);
    EXPECT_EQ(FW(Flash_Data_SN), 0u);
    from0(b);
    EXPECT_EQ(FW(Flash_Data_SN), 1u);
    EXPECT_EQ(slot(0), record(0, 1, b));
}

TEST_F(UartLog, BothPortsShareTheNumberingInOrderOfCompletion) {
    const Bytes a = answer(36, 0x1000), b = answer(36, 0x2000), c = answer(4, 0x3000);
    dev1.send(a);
    run_ms(80);
    from0(b);
    dev1.send(c);
    run_ms(20);
    EXPECT_EQ(FW(Flash_Data_SN), 3u);
    EXPECT_EQ(slot(0), record(0, 2, a));
    EXPECT_EQ(slot(1), record(1, 1, b));
    EXPECT_EQ(slot(2), record(2, 2, c));
}

TEST_F(UartLog, BytesAfterACompleteAnswerInTheSamePassGoIntoItsRecord) {
    // The first record erases sectors 0 and 1 first: the loop stands for that
    // long, and the second answer with three more bytes waits in the ring.
    const Bytes a = answer(36, 0x4000), b = answer(36, 0x5000);
    Bytes burst = a;
    burst.insert(burst.end(), b.begin(), b.end());
    burst.insert(burst.end(), {0x01, 0x02, 0x03});
    from0(burst, 100);
    EXPECT_EQ(FW(Flash_Data_SN), 2u);
    EXPECT_EQ(slot(0), record(0, 1, a));
    Bytes b_and_more = b;
    b_and_more.insert(b_and_more.end(), {0x01, 0x02, 0x03});
    EXPECT_EQ(slot(1), record(1, 1, b_and_more));
}

TEST_F(UartLog, LastSlotThenSlotZero) {
    const Bytes z = answer(36, 0x5000), a = answer(36, 0x6000), b = answer(36, 0x7000), c = answer(36, 0x7100);
    FW_SET(Flash_Data_SN, 7811);
    from0(z);
    EXPECT_EQ(board.flash->bytes(0x7A0C00, 87), record(7811, 1, z));
    EXPECT_EQ(FW(Flash_Data_SN), 7812u) << "the slot before the last is not the end";
    from0(a);
    EXPECT_EQ(board.flash->bytes(0x7A1000, 87), record(7812, 1, a));
    EXPECT_EQ(FW(Flash_Data_SN), 0u);
    from0(b);
    EXPECT_EQ(slot(0), record(0, 1, b));
    EXPECT_EQ(FW(Flash_Data_SN), 1u);

    // A number beyond the last slot (the test records do not bound it) still
    // writes its slot, then the numbering starts over.
    FW_SET(Flash_Data_SN, 9000);
    from0(c);
    EXPECT_EQ(FW(Flash_Data_SN), 0u);
    EXPECT_EQ(board.flash->bytes((9000u << 10) % sim::SpiFlash::kSize, 87), record(9000, 1, c));
}

TEST_F(UartLog, PacketLongerThanTheRecordBufferIsCutToFit) {
    const Bytes big = answer(100);  // 205 bytes
    from0(big);
    EXPECT_EQ(FW(Flash_Data_SN), 1u);
    EXPECT_EQ(slot(0), record(0, 1, Bytes(big.begin(), big.begin() + 84)));
    const Terminal_Message m = FW(UART0_Rx_Terminal_Msg);
    EXPECT_EQ(m.Total_Message_Length, 128u);
    EXPECT_EQ(m.Total_Message[126], big[123]);
    EXPECT_EQ(m.Total_Message[127], '.');
}

}  // namespace
