// Interrupts aimed into the main loop's side of the UART and CAN rings: on the
// instruction core, the UART and CAN0 handlers are made to land inside the
// functions that share a ring, a buffer or an index with them, while traffic
// runs through; every line and byte that went in must come out once, whole and
// in order, or be counted lost.
#include <cstdio>
#include <string>
#include <vector>

#include "CAN0.h"
#include "board_fixture.h"
#include "sim/can_bus.h"
#include "sim/chip_core.h"
#include "sim/usb_host.h"

namespace {

using Lines = std::vector<std::string>;

constexpr unsigned kIntCan0 = 39;

class RingStress : public BoardTest {
protected:
    RingStress() : BoardTest(chip()) {}
    static sim::BoardOptions chip() {
        sim::BoardOptions o;
        o.core = sim::CoreKind::Chip;
        return o;
    }
    void SetUp() override {
        if (test::test_core() != sim::CoreKind::Chip) GTEST_SKIP() << "runs in the instruction-core suite";
        BoardTest::SetUp();
    }

    // The code of `function` (its mangled name); a function the compiler split
    // keeps its body in a ".part" clone, which is the range then.
    const elf32::Symbol* code_of(const std::string& function) {
        const elf32::Image& image = board.chip_core->image();
        if (const elf32::Symbol* f = image.find_symbol(function); f && f->size > 0) return f;
        for (const elf32::Symbol& s : image.symbols())
            if (s.size > 0 && s.name.rfind(function + ".", 0) == 0) return &s;
        return nullptr;
    }

    // Aims every entry of `irq` at a random instruction of `function`.
    void aim_at(unsigned irq, const std::string& function, uint64_t seed, uint64_t max_wait = 200000) {
        const elf32::Symbol* f = code_of(function);
        ASSERT_TRUE(f) << function;
        sim::ChipCore::Jitter j;
        j.spread = f->size / 2;
        j.seed = seed;
        j.irq = static_cast<int>(irq);
        j.from = f->value & ~1u;
        j.to = j.from + f->size;
        j.max_wait = max_wait;
        board.chip_core->set_jitter(j);
    }
};

// ---------------------------------------------------------------------------
// CAN0

class CanStress : public RingStress {
protected:
    void SetUp() override {
        RingStress::SetUp();
        if (IsSkipped()) return;
        board.can_bus->monitor = [this](const sim::CanBus::Attempt& a) {
            if (a.ok && a.sender && std::string(a.sender->name()) == "board") ++board_frames;
        };
    }
    uint64_t board_frames = 0;
};

const std::string kTransmitted = "\nCAN 0 Transmitted a Message Successfully\r";

// Removes every copy of `line` from `text`; returns how many there were.
int cut_all(std::string& text, const std::string& line) {
    int n = 0;
    for (size_t at; (at = text.find(line)) != std::string::npos; ++n) text.erase(at, line.size());
    return n;
}

// Sends at 1 Mbit/s with debug messages on: a line from the handler for every
// frame that left. The host stops reading for 40 ms of every 60, so the lines
// wait in the handler's buffer and the main loop moves them on in batches once
// the USB link has room again. Handler entries aimed into that move append to
// the buffer it is emptying: each of their lines must still arrive (or be
// counted lost), and the acknowledgements stay whole and in order.
TEST_F(CanStress, HandlerLinesAppendedWhileTheMainLoopMovesThemOn) {
    board.add_can_node("ack", 1000000);
    ASSERT_EQ(exchange("CANBus.CANID=1."), "");
    ASSERT_EQ(exchange("CANBus.Initial=F4240."), test::framed("CANBus.Initial=F4240.OK."));
    ASSERT_EQ(exchange("Debug."), "\nDebug Message is 01\r");
    aim_at(kIntCan0, "_ZN12_GLOBAL__N_117HandlerLinesFlushEv", 5, 20000);

    constexpr int kSends = 300;
    for (int i = 0; i < kSends; ++i) {
        char cmd[48];
        std::snprintf(cmd, sizeof cmd, "CANBus.CANID=%X.DATA=%02X.", 0x100 + i, i & 0xFF);
        send(cmd);
        if (i % 2 == 1) {
            board.usb_host->set_reading(i / 2 % 60 >= 40);
            run_ms(1);
        }
    }
    board.usb_host->set_reading(true);
    run_ms(200);
    ASSERT_FALSE(board.stopped()) << board.stop_reason();

    std::string rest = output();
    const int told = cut_all(rest, kTransmitted);
    const uint64_t lost = FW(CAN0_LineLost);
    EXPECT_EQ(board_frames, static_cast<uint64_t>(kSends));
    EXPECT_EQ(told + lost, board_frames) << told << " lines told, " << lost << " counted lost";
    // What is left is the acknowledgements, whole and in order.
    std::string want;
    for (int i = 0; i < kSends; ++i) {
        char ack[48];
        std::snprintf(ack, sizeof ack, "CANBus.CANID=%X.DATA=%02X.OK.", 0x100 + i, i & 0xFF);
        want += test::framed(ack);
    }
    EXPECT_EQ(rest, want);
    EXPECT_GE(board.chip_core->aimed_entries(), 100u);
}

}  // namespace
