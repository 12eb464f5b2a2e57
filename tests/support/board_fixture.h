// Test fixture: a powered virtual board and the virtual PC at its USB
// connector, which enumerates the board and moves bulk data in 1 ms frames.
//
//   send("Who?.");  run_ms(20);  EXPECT_EQ(take_output(), framed("I am Torvik QL.R.T."));
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <type_traits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crc.h"
#include "sim/board.h"
#include "sim/instruction_core.h"
#include "sim/time.h"
#include "sim/usb_host.h"

namespace test {

// The core the board tests run on: QLRT_CORE=chip selects the instruction core
// running the chip image (QLRT_IMAGE=ELF another image than the built one),
// anything else the host core.
sim::CoreKind test_core();
// `o` with the core of this test run (a board that asks for the instruction core keeps it).
sim::BoardOptions on_test_core(sim::BoardOptions o = {});

// Options for what a fixture needs, for BoardTest's constructor.
// Nothing answers the UART0/UART1 polls, so no log record is written and
// Flash_Data_SN moves only with the test records.
sim::BoardOptions without_modbus_devices();
// The cable is out at power-on; the test plugs it in (wait_enumerated).
sim::BoardOptions without_usb_cable();
// `o` with the chip image on the instruction core, whichever core the run is for.
sim::BoardOptions on_instruction_core(sim::BoardOptions o = {});

// Bytes of a firmware variable in the chip image's memory (false, with a test
// failure, when the image has no such symbol).
bool chip_variable(sim::Board& board, const char* symbol, void* bytes, size_t size, bool write);

// A firmware variable: the host build's own, or on the instruction core the
// image's variable of the same name. FW(x) and FW_SET(x, v) name it once.
template <class T>
std::remove_cv_t<T> fw_get(sim::Board& board, const volatile T& host_variable, const char* symbol) {
    std::remove_cv_t<T> v{};
    if (board.instruction_core) chip_variable(board, symbol, &v, sizeof v, false);
    else std::memcpy(&v, const_cast<const T*>(&host_variable), sizeof v);
    return v;
}
template <class T, size_t N>
std::array<std::remove_cv_t<T>, N> fw_get(sim::Board& board, const volatile T (&host_array)[N], const char* symbol) {
    std::array<std::remove_cv_t<T>, N> v{};
    if (board.instruction_core) chip_variable(board, symbol, v.data(), sizeof v, false);
    else std::memcpy(v.data(), const_cast<const T*>(host_array), sizeof v);
    return v;
}
template <class T>
void fw_set(sim::Board& board, volatile T& host_variable, const char* symbol, std::remove_cv_t<T> v) {
    if (board.instruction_core) chip_variable(board, symbol, &v, sizeof v, true);
    else std::memcpy(const_cast<T*>(&host_variable), &v, sizeof v);
}
// Element `i` of a firmware array, written the same way.
template <class T, size_t N>
void fw_set_at(sim::Board& board, volatile T (&host_array)[N], const char* symbol, size_t i, std::remove_cv_t<T> v) {
    if (i >= N) {
        ADD_FAILURE() << symbol << "[" << i << "] is outside the array";
        return;
    }
    if (board.instruction_core) {
        const auto addr = board.instruction_core->symbol(symbol);
        if (!addr || !board.instruction_core->write_memory(*addr + static_cast<uint32_t>(i * sizeof(T)), &v, sizeof v))
            ADD_FAILURE() << "the chip image has no array " << symbol;
    } else {
        host_array[i] = v;
    }
}
// Calls a firmware function: the host build's own, or on the instruction core the
// image's function of the same name, run by the core from where it is paused.
// Word arguments pass in registers; a pointer argument must be a NUL-terminated
// byte string, copied to the chip's stack for the call.
std::optional<uint32_t> chip_call(sim::Board& board, const char* function, const std::vector<uint32_t>& args);
uint32_t chip_string(sim::Board& board, const void* text);

template <class A>
uint32_t chip_argument(sim::Board& board, A a) {
    if constexpr (std::is_pointer_v<A>) return chip_string(board, a);
    else return static_cast<uint32_t>(a);
}

template <class R, class... P, class... A>
R fw_call(sim::Board& board, R (*host_function)(P...), const char* function, A... args) {
    if (!board.instruction_core) return host_function(static_cast<P>(args)...);
    const std::vector<uint32_t> words{chip_argument(board, static_cast<P>(args))...};
    const std::optional<uint32_t> r = chip_call(board, function, words);
    if constexpr (!std::is_void_v<R>) return static_cast<R>(r.value_or(0));
}
// Runs the board in 1 ms steps (plugging the cable in first if it is out)
// until the host has enumerated it and set up the serial function, and the
// firmware has seen the configuration: false after `budget` of virtual time,
// on an enumeration error or when the core stops. The one wait for the link.
bool wait_enumerated(sim::Board& board, sim::Cycles budget = sim::seconds(2));
// Why the link is not up (the host's error, the device's blocker, a stop).
std::string why_not_enumerated(sim::Board& board);
}  // namespace test

#define FW_CALL(f, ...) ::test::fw_call(board, &f, #f __VA_OPT__(, ) __VA_ARGS__)
#define FW_SET_AT(x, i, v) ::test::fw_set_at(board, x, #x, i, v)
#define FW(x) ::test::fw_get(board, x, #x)
#define FW_SET(x, v) ::test::fw_set(board, x, #x, v)

// The board powers on in SetUp with the cable in (unless `options` leave it
// out), and each test starts with the link up and no output seen.
class BoardTest : public ::testing::Test {
protected:
    explicit BoardTest(sim::BoardOptions options = {});
    ~BoardTest() override;

    // Powers the board and waits until the host has the USB link up; output
    // produced before that (the start-up lines) is not seen, as on the board.
    void SetUp() override;
    // A test failure if the core stopped or the host saw the device break the
    // USB protocol.
    void TearDown() override;

    // One command frame: LF, text, its CRC as four upper-case digits, CR.
    void send(std::string_view text);
    // Bytes exactly as given.
    void send_raw(std::string_view bytes);
    // Lets the firmware run for n ms of virtual time, moving bytes both ways
    // every millisecond.
    void run_ms(uint64_t n);
    // Runs in 1 ms steps until `done` holds; false after `limit_ms`.
    bool run_until(const std::function<bool()>& done, uint64_t limit_ms = 2000);
    // Runs until output() holds at least n bytes; false after `limit_ms`.
    bool wait_output(size_t n, uint64_t limit_ms = 2000);
    // send(text), run_ms(ms), take_output().
    std::string exchange(std::string_view text, uint64_t ms = 20);

    // Bytes the firmware has sent to the host so far (kept until taken).
    const std::string& output() const { return output_; }
    std::string take_output();
    // output() cut at line feeds, without the line feeds and the carriage return
    // that ends each line; empty pieces are dropped.
    std::vector<std::string> lines() const;

    // The PC at the USB connector.
    sim::UsbHost& host() { return *board.usb_host; }
    // test::wait_enumerated, with the reason as a test failure; output that
    // arrives meanwhile is kept.
    bool wait_enumerated();
    // Unplugs the cable for 20 ms and waits for the new enumeration.
    void reattach();
    // Appends to the firmware's USB transmit ring directly, as its producers
    // do, between two main-loop passes (the firmware is paused while the test
    // runs).
    void queue_for_host(std::string_view bytes);

    // Instruction core: every entry of interrupt `irq` waits (at most
    // `max_wait` instruction boundaries) for a random instruction of
    // `function`, by its mangled name; a function the compiler split is aimed
    // at its ".part" clone, which holds the body. False, with a test failure,
    // when the image has no such code.
    bool aim_irq_at(unsigned irq, const std::string& function, uint64_t seed, uint64_t max_wait = 200000);

    sim::Board board;

private:
    void collect();
    std::string output_;
    bool stop_reported_ = false;
};

// A board test that needs the instruction core (an interrupt aimed at an
// instruction, the cycles of a stretch): the board runs the chip image, and
// the test runs in the instruction-core suite only.
class InstructionCoreTest : public BoardTest {
protected:
    explicit InstructionCoreTest(sim::BoardOptions options = {})
        : BoardTest(test::on_instruction_core(std::move(options))) {}
    void SetUp() override {
        if (test::test_core() != sim::CoreKind::Instruction) GTEST_SKIP() << "runs in the instruction-core suite";
        BoardTest::SetUp();
    }
};
