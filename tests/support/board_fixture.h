// Test fixture: a powered virtual board and the host end of its USB link.
//
//   send("Who?.");  run_ms(20);  EXPECT_EQ(take_output(), framed("I am Torvik QL.R.T."));
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "crc.h"
#include "sim/board.h"

namespace test {
class HostLink;  // how bytes reach the firmware's USB link (board_fixture.cpp)

// The core the board tests run on: QLRT_CORE=chip selects the instruction core
// running the chip image, anything else the host core.
sim::CoreKind test_core();
// `o` with the core of this test run (a board that asks for the chip core keeps it).
sim::BoardOptions on_test_core(sim::BoardOptions o = {});

// A byte of the firmware's state by name: the host build's variable, or on the
// instruction core the same variable read through the image's symbol table.
uint8_t firmware_byte(sim::Board& board, const volatile unsigned char& host_variable, const char* symbol);
}

class BoardTest : public ::testing::Test {
protected:
    explicit BoardTest(sim::BoardOptions options = {});
    ~BoardTest() override;

    // Powers the board and waits until the host has the USB link up; output
    // produced before that (the start-up lines) is not seen, as on the board.
    void SetUp() override;

    // One command frame: LF, text, its CRC as four upper-case digits, CR.
    void send(std::string_view text);
    // Bytes exactly as given.
    void send_raw(std::string_view bytes);
    // Lets the firmware run for n ms of virtual time, moving bytes both ways
    // every millisecond.
    void run_ms(uint64_t n);
    // send(text), run_ms(ms), take_output().
    std::string exchange(std::string_view text, uint64_t ms = 20);

    // Bytes the firmware has sent to the host so far (kept until taken).
    const std::string& output() const { return output_; }
    std::string take_output();
    // output() cut at line feeds, without the line feeds and the carriage return
    // that ends each line; empty pieces are dropped.
    std::vector<std::string> lines() const;

    sim::Board board;

private:
    void collect();
    std::unique_ptr<test::HostLink> link_;
    std::string output_;
    bool stop_reported_ = false;
};
