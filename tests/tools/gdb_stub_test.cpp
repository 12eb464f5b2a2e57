// gdb-multiarch against the GDB server of the instruction core: stop at main,
// step, read firmware globals, continue to an interrupt handler, detach.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <string>

#include "log_support.h"
#include "sim/board.h"
#include "sim/instruction_core.h"
#include "sim/gdb_stub.h"
#include "sim/usb_host.h"

namespace {

// The chip image on the instruction core, powered on: what the server serves.
std::unique_ptr<sim::Board> chip_board() {
    sim::BoardOptions o;
    o.core = sim::CoreKind::Instruction;
    o.image = QLRT_FIRMWARE_ELF;
    auto board = std::make_unique<sim::Board>(o);
    board->power_on();
    return board;
}

// gdb-multiarch in batch mode on a script: gdb's own settings, the connection
// to the port, then the commands.
tool::SimProcess start_gdb(const tool::TempDir& dir, const std::string& port, const std::string& commands) {
    const std::string script = dir / "session.gdb";
    std::ofstream(script) << "set pagination off\n"
                             "set confirm off\n"
                             "target remote 127.0.0.1:"
                          << port << "\n"
                          << commands;
    return tool::SimProcess(dir, tool::SimProcess::Program{"/usr/bin/env"},
                            {"gdb-multiarch", "-batch", "-nx", "-x", script, QLRT_FIRMWARE_ELF});
}

// Serves the stub until gdb ends, the board running 1 ms at a time while gdb
// lets it run. (The 120 s bound only ends a hung gdb.)
::testing::AssertionResult serve_until_gdb_ends(sim::Board& board, sim::GdbStub& stub, tool::SimProcess& gdb,
                                                bool* served = nullptr) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (gdb.running() && std::chrono::steady_clock::now() < give_up) {
        stub.poll(stub.running() ? 0 : 10);
        if (served) *served = *served || stub.client_connected();
        if (!stub.running()) continue;
        if (!board.run_for(sim::ms(1))) return ::testing::AssertionFailure() << board.stop_reason();
        stub.after_run();
        (void)board.usb_host->read();
    }
    return ::testing::AssertionSuccess();
}

// The checksum is the sum of the payload bytes modulo 256, as two lower-case hex digits: 'O' 0x4f
// plus 'K' 0x4b gives 9a. An empty payload sums to 00.
TEST(GdbStubPackets, FramingChecksum) {
    EXPECT_EQ(sim::gdb_packet("OK"), "$OK#9a");
    EXPECT_EQ(sim::gdb_packet(""), "$#00");
    EXPECT_EQ(sim::gdb_packet("S05"), "$S05#b8");
}

TEST(GdbStub, GdbStopsAtMainStepsReadsGlobalsAndContinues) {
    if (std::system("command -v gdb-multiarch >/dev/null 2>&1") != 0) GTEST_SKIP() << "gdb-multiarch not installed";
    const auto owned = chip_board();
    sim::Board& board = *owned;
    ASSERT_TRUE(board.instruction_core && board.instruction_core->ok());
    sim::GdbStub stub(*board.instruction_core, 0);

    tool::TempDir dir;
    tool::SimProcess gdb = start_gdb(dir, std::to_string(stub.port()),
                                     "break main\n"
                                     "continue\n"
                                     "print SystemControlClock\n"
                                     "next\n"
                                     "print SystemControlClock\n"
                                     "set $before = $pc\n"
                                     "stepi\n"
                                     "print $pc != $before\n"
                                     "set var EEPROM_Test = 0x5a\n"
                                     "print EEPROM_Test\n"
                                     "set var EEPROM_Test = 0\n"
                                     "break SysTick_Handler\n"
                                     "continue\n"
                                     "print $xpsr & 0x1ff\n"
                                     "print/x $sp\n"
                                     "delete\n"
                                     "detach\n");
    bool served = false;
    ASSERT_TRUE(serve_until_gdb_ends(board, stub, gdb, &served));
    ASSERT_EQ(gdb.wait(5), 0) << gdb.err() << gdb.out();
    ASSERT_TRUE(served);
    const std::string out = gdb.out();
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(Breakpoint 1, main \(\) at .*Main\.cpp:\d+)"))) << out;
    EXPECT_NE(out.find("$1 = 0\n"), std::string::npos) << out;         // before the clock set-up
    EXPECT_NE(out.find("$2 = 80000000\n"), std::string::npos) << out;  // after it
    EXPECT_NE(out.find("$3 = true\n"), std::string::npos) << out;      // stepi moved the pc
    EXPECT_NE(out.find("$4 = 90\n"), std::string::npos) << out;        // a write, read back
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(Breakpoint 2, .*SysTick_Handler \(\))"))) << out;
    EXPECT_NE(out.find("$5 = 15\n"), std::string::npos) << out;  // in the SysTick exception
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\$6 = 0x2000[0-9a-f]{4}\n)"))) << out;
    // Detached: the board runs on by itself.
    EXPECT_TRUE(stub.running());
    EXPECT_FALSE(stub.kill_requested());
    const uint64_t before = board.instruction_core->instructions();
    ASSERT_TRUE(board.run_for(sim::ms(5)));
    EXPECT_GT(board.instruction_core->instructions(), before);
}

// gdb steps by the stub's own single step (vCont;s), which follows the core
// through an exception return (bx lr with an EXC_RETURN value in lr, where a
// breakpoint gdb would place never hits): stepi, next and finish leave a handler
// for the code it interrupted.
TEST(GdbStub, GdbStepsOutOfAnInterruptHandler) {
    if (std::system("command -v gdb-multiarch >/dev/null 2>&1") != 0) GTEST_SKIP() << "gdb-multiarch not installed";
    const auto owned = chip_board();
    sim::Board& board = *owned;
    ASSERT_TRUE(board.instruction_core && board.instruction_core->ok());
    sim::GdbStub stub(*board.instruction_core, 0);

    tool::TempDir dir;
    const std::string to_handler = "break SysTick_Handler\ncontinue\ndelete\n";
    // Steps (at most 100) while in the SysTick exception.
    auto out_by = [](const std::string& step) {
        return "set $n = 0\nwhile ($xpsr & 0x1ff) == 15 && $n < 100\n" + step + "\nset $n = $n + 1\nend\n" +
               "print $n < 100 && ($xpsr & 0x1ff) == 0\n";
    };
    tool::SimProcess gdb = start_gdb(dir, std::to_string(stub.port()),
                                     to_handler + out_by("stepi") +
                                         "print (unsigned)$pc - (unsigned)&SysTick_Handler >= 0x40\n"
                                         "set $before = $pc\n"
                                         "stepi\n"
                                         "print $pc != $before\n" +
                                         to_handler + "finish\nprint ($xpsr & 0x1ff) == 0\n" + to_handler +
                                         out_by("next") + "detach\n");
    ASSERT_TRUE(serve_until_gdb_ends(board, stub, gdb));
    ASSERT_EQ(gdb.wait(5), 0) << gdb.err() << gdb.out();
    const std::string out = gdb.out();
    EXPECT_NE(out.find("$1 = true\n"), std::string::npos) << "stepi reached thread mode: " << out;
    EXPECT_NE(out.find("$2 = true\n"), std::string::npos) << "outside the handler: " << out;
    EXPECT_NE(out.find("$3 = true\n"), std::string::npos) << "and steps on there: " << out;
    EXPECT_NE(out.find("$4 = true\n"), std::string::npos) << "finish: " << out;
    EXPECT_NE(out.find("$5 = true\n"), std::string::npos) << "next: " << out;
}

// What a probe gives gdb beyond breakpoints: hardware watchpoints, a reset that
// halts, and load of an image.
TEST(GdbStub, GdbWatchesResetsHaltedAndLoadsAsThroughAProbe) {
    if (std::system("command -v gdb-multiarch >/dev/null 2>&1") != 0) GTEST_SKIP() << "gdb-multiarch not installed";
    const auto owned = chip_board();
    sim::Board& board = *owned;
    ASSERT_TRUE(board.instruction_core && board.instruction_core->ok());
    sim::GdbStub stub(*board.instruction_core, 0, [&board] { board.system_reset(); });

    tool::TempDir dir;
    tool::SimProcess gdb = start_gdb(dir, std::to_string(stub.port()),
                                     "break main\n"
                                     "continue\n"
                                     "delete\n"
                                     "watch SysTickCounter\n"
                                     "continue\n"
                                     "delete\n"
                                     "rwatch _SysTickTimerFlag\n"
                                     "continue\n"
                                     "delete\n"
                                     "awatch SysTickCounter\n"
                                     "continue\n"
                                     "delete\n"
                                     "monitor reset halt\n"
                                     "maintenance flush register-cache\n"
                                     "print $pc == ((unsigned*)0)[1] - 1\n"
                                     "load\n"
                                     "monitor reset halt\n"
                                     "maintenance flush register-cache\n"
                                     "break main\n"
                                     "continue\n"
                                     "print SystemControlClock\n"
                                     "detach\n");
    ASSERT_TRUE(serve_until_gdb_ends(board, stub, gdb));
    ASSERT_EQ(gdb.wait(5), 0) << gdb.err() << gdb.out();
    const std::string out = gdb.out();
    EXPECT_TRUE(std::regex_search(
        out, std::regex(R"(Hardware watchpoint 2: SysTickCounter\s+Old value = 0\s+New value = 1\b)")))
        << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(Hardware read watchpoint 3: _SysTickTimerFlag\s+Value = )")))
        << out;
    EXPECT_TRUE(
        std::regex_search(out, std::regex(R"(Hardware access \(read/write\) watchpoint 4: SysTickCounter\s+Value = )")))
        << out;
    EXPECT_NE(out.find("$1 = true\n"), std::string::npos) << "at the reset vector: " << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(Transfer rate: )"))) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(Breakpoint 5, main \(\) at .*Main\.cpp:\d+)"))) << out;
    EXPECT_NE(out.find("$2 = 0\n"), std::string::npos) << "main of a fresh start, clock not yet set: " << out;
}

}  // namespace

namespace {

// qlrt-sim --core chip --gdb: the same session against the program, ended by
// gdb's kill.
TEST(QlrtSimGdb, GdbDebugsTheChipImageInQlrtSimAndKillEndsIt) {
    if (std::system("command -v gdb-multiarch >/dev/null 2>&1") != 0) GTEST_SKIP() << "gdb-multiarch not installed";
    tool::TempDir dir;
    tool::SimProcess sim(dir, {"--core", "chip", "--gdb", "0", "--for", "120"});
    const auto port = sim.said(std::regex("gdb server on 127\\.0\\.0\\.1:([0-9]+), the board waits for it\n"));
    ASSERT_TRUE(port) << sim.err();
    tool::SimProcess gdb = start_gdb(dir, *port,
                                     "break main\n"
                                     "continue\n"
                                     "print SystemControlClock\n"
                                     "next\n"
                                     "print SystemControlClock\n"
                                     "break SysTick_Handler\n"
                                     "continue\n"
                                     "print $xpsr & 0x1ff\n"
                                     "kill\n");
    ASSERT_EQ(gdb.wait(120), 0) << gdb.err() << gdb.out();
    const std::string out = gdb.out();
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(Breakpoint 1, main \(\) at .*Main\.cpp:\d+)"))) << out;
    EXPECT_NE(out.find("$1 = 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("$2 = 80000000\n"), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(Breakpoint 2, .*SysTick_Handler \(\))"))) << out;
    EXPECT_NE(out.find("$3 = 15\n"), std::string::npos) << out;
    EXPECT_EQ(sim.wait(30), 0) << sim.err();
}

TEST(QlrtSimGdb, GdbNeedsTheInstructionCore) {
    tool::TempDir dir;
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--gdb", "0"}, std::vector<std::string>{"--core", "chip", "--gdb", "http"},
          std::vector<std::string>{"--core", "chip", "--gdb", "70000"}}) {
        SCOPED_TRACE(args[args.size() - 1]);
        tool::expect_usage_error(dir, args, "--gdb");
    }
}

}  // namespace

namespace {

// The protocol spoken by hand: acknowledgements, a bad checksum, memory that
// cannot be read, a breakpoint, and Ctrl-C while the core runs.
using RspClient = tool::LoopbackClient;

// Serves the stub (running the board while it may) until the client has `want`.
bool serve_until(sim::Board& board, sim::GdbStub& stub, RspClient& c, const std::string& want) {
    for (int i = 0; i < 2000; ++i) {
        stub.poll(stub.running() ? 0 : 1);
        if (stub.running()) {
            if (!board.run_for(sim::ms(1))) return false;
            stub.after_run();
        }
        c.drain();
        if (c.in.find(want) != std::string::npos) return true;
    }
    return false;
}

std::string le32(uint32_t v) {
    char h[16];
    std::snprintf(h, sizeof h, "%02x%02x%02x%02x", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24);
    return h;
}

TEST(GdbStub, ProtocolByHand) {
    const auto owned = chip_board();
    sim::Board& board = *owned;
    ASSERT_TRUE(board.instruction_core && board.instruction_core->ok());
    sim::GdbStub stub(*board.instruction_core, 0);
    EXPECT_FALSE(stub.running()) << "held at reset until a debugger lets it go";
    RspClient c(stub.port());
    ASSERT_TRUE(c.ok());
    auto until = [&](const std::string& want) { return serve_until(board, stub, c, want); };
    const uint32_t reset_pc = board.instruction_core->reg(sim::InstructionCore::PC);
    const std::string pc_hex = le32(reset_pc);

    c.send(sim::gdb_packet("?"));
    ASSERT_TRUE(until("+" + sim::gdb_packet("S05")));
    c.in.clear();
    c.send("$?#00");  // wrong checksum: asked again
    ASSERT_TRUE(until("-"));
    c.in.clear();
    c.send(sim::gdb_packet("pf"));  // the pc, little-endian
    ASSERT_TRUE(until(sim::gdb_packet(pc_hex)));
    c.in.clear();
    c.send(sim::gdb_packet("p63"));  // no such register
    ASSERT_TRUE(until(sim::gdb_packet("E45")));
    c.in.clear();
    c.send(sim::gdb_packet("m40000000,4"));  // a peripheral: not read behind the model's back
    ASSERT_TRUE(until(sim::gdb_packet("E14")));
    c.in.clear();
    c.send(sim::gdb_packet("m20007ffe,4"));  // the last two bytes of SRAM, then nothing
    c.send(sim::gdb_packet("mzz,4"));
    ASSERT_TRUE(until(sim::gdb_packet("E01")));
    EXPECT_TRUE(std::regex_search(c.in, std::regex(R"(^\+\$[0-9a-f]{4}#..\+\$E01#)"))) << c.in;
    c.in.clear();

    // A breakpoint at SysTick_Handler stops a continue there.
    const auto handler = board.instruction_core->symbol("SysTick_Handler");
    ASSERT_TRUE(handler);
    char z[32];
    std::snprintf(z, sizeof z, "Z0,%x,2", *handler);
    c.send(sim::gdb_packet(z));
    ASSERT_TRUE(until(sim::gdb_packet("OK")));
    c.in.clear();
    c.send(sim::gdb_packet("c"));
    ASSERT_TRUE(until(sim::gdb_packet("S05")));
    EXPECT_FALSE(stub.running());
    EXPECT_EQ(board.instruction_core->reg(sim::InstructionCore::PC), *handler);
    std::snprintf(z, sizeof z, "z0,%x,2", *handler);
    c.send(sim::gdb_packet(z));
    ASSERT_TRUE(until(sim::gdb_packet("OK")));
    c.in.clear();

    // Running freely, Ctrl-C halts it.
    c.send(sim::gdb_packet("c"));
    for (int i = 0; i < 20; ++i) {
        stub.poll(0);
        ASSERT_TRUE(board.run_for(sim::ms(1)));
        stub.after_run();
    }
    c.drain();
    EXPECT_EQ(c.in, "+") << "no stop while running";
    EXPECT_TRUE(stub.running());
    c.send("\x03");
    ASSERT_TRUE(until(sim::gdb_packet("S02")));
    EXPECT_FALSE(stub.running());
    c.in.clear();

    // A Ctrl-C that comes between two steps (a software watchpoint steps) stops
    // the next one at once.
    c.send(sim::gdb_packet("s"));
    ASSERT_TRUE(until(sim::gdb_packet("S05")));
    c.in.clear();
    c.send("\x03");
    c.send(sim::gdb_packet("s"));
    ASSERT_TRUE(until(sim::gdb_packet("S02")));
    c.in.clear();
    c.send(sim::gdb_packet("s"));
    ASSERT_TRUE(until(sim::gdb_packet("S05"))) << "remembered once only";
    c.in.clear();

    // Watchpoints on the tick counter: the tick handler reads it, then writes it.
    const auto counter = board.instruction_core->symbol("SysTickCounter");
    ASSERT_TRUE(counter);
    struct WatchCase {
        char z;
        const char* told;
    };
    for (const WatchCase& w : {WatchCase{'2', "watch"}, WatchCase{'3', "rwatch"}, WatchCase{'4', "awatch"}}) {
        SCOPED_TRACE(w.told);
        std::snprintf(z, sizeof z, "Z%c,%x,2", w.z, *counter);
        c.send(sim::gdb_packet(z));
        ASSERT_TRUE(until(sim::gdb_packet("OK")));
        c.in.clear();
        c.send(sim::gdb_packet("c"));
        char stop[48];
        std::snprintf(stop, sizeof stop, "T05%s:%x;", w.told, *counter);
        ASSERT_TRUE(until(sim::gdb_packet(stop))) << c.in;
        const uint32_t pc = board.instruction_core->reg(sim::InstructionCore::PC);
        EXPECT_GT(pc, *handler) << "halted inside the handler, after the access";
        EXPECT_LT(pc, *handler + 0x80);
        z[0] = 'z';
        c.in.clear();
        c.send(sim::gdb_packet(z));
        ASSERT_TRUE(until(sim::gdb_packet("OK")));
        c.in.clear();
    }
    c.send(sim::gdb_packet("Z2,40000000,4"));  // peripherals are not watched
    ASSERT_TRUE(until(sim::gdb_packet("E01")));
    c.in.clear();

    // Binary writes (gdb's load), with the escaped bytes '#' and '}'.
    c.send(sim::gdb_packet(std::string("X20001000,4:q}\x03}]r", 18)));
    ASSERT_TRUE(until(sim::gdb_packet("OK")));
    c.in.clear();
    c.send(sim::gdb_packet("m20001000,4"));
    ASSERT_TRUE(until(sim::gdb_packet("71237d72")));
    c.in.clear();

    // monitor reset halt: the chip starts over, waiting at its reset vector.
    auto rcmd = [](const std::string& cmd) {
        std::string p = "qRcmd,";
        char h[3];
        for (unsigned char ch : cmd) {
            std::snprintf(h, sizeof h, "%02x", ch);
            p += h;
        }
        return sim::gdb_packet(p);
    };
    c.send(rcmd("reset halt"));
    ASSERT_TRUE(until(sim::gdb_packet("OK")));
    EXPECT_EQ(board.instruction_core->reg(sim::InstructionCore::PC), reset_pc);
    EXPECT_FALSE(stub.running());
    c.in.clear();
    c.send(rcmd("erase all"));
    ASSERT_TRUE(until(sim::gdb_packet("E01")));
    EXPECT_NE(c.in.find("$O"), std::string::npos) << "a message for the user: " << c.in;
    c.in.clear();

    // Detach: the board runs on by itself.
    c.send(sim::gdb_packet("D"));
    ASSERT_TRUE(until(sim::gdb_packet("OK")));
    EXPECT_TRUE(stub.running());
}

// A step ends at the next instruction the core runs: over a handler's exception
// return, the interrupted instruction; over an instruction that pends an
// exception, the first of its handler. The pend: a store of ICSR's PENDSTSET
// (str r1, [r0]; b .) run from SRAM below the stack.
TEST(GdbStub, StepFollowsExceptionReturnAndEntry) {
    const auto owned = chip_board();
    sim::Board& board = *owned;
    sim::InstructionCore& core = *board.instruction_core;
    ASSERT_TRUE(core.ok());
    sim::GdbStub stub(core, 0);
    RspClient c(stub.port());
    ASSERT_TRUE(c.ok());
    auto exchange = [&](const std::string& packet, const std::string& want) {
        c.in.clear();
        c.send(sim::gdb_packet(packet));
        return serve_until(board, stub, c, sim::gdb_packet(want));
    };
    auto ipsr = [&] { return core.reg(sim::InstructionCore::XPSR) & 0x1FFu; };
    auto stacked_pc = [&] {
        uint32_t pc = 0;
        EXPECT_TRUE(core.read_memory(core.reg(sim::InstructionCore::SP) + 24, &pc, 4));
        return pc;
    };
    // Steps while in the SysTick exception (at most 100).
    auto step_out = [&] {
        for (int i = 0; i < 100 && ipsr() == 15u; ++i)
            if (!exchange("vCont;s:1", "S05")) return false;
        return ipsr() == 0u;
    };
    ASSERT_TRUE(exchange("vCont?", "vCont;c;C;s;S"));
    const auto handler = core.symbol("SysTick_Handler");
    ASSERT_TRUE(handler);
    char z[32];
    std::snprintf(z, sizeof z, "Z0,%x,2", *handler);
    ASSERT_TRUE(exchange(z, "OK"));
    ASSERT_TRUE(exchange("c", "S05"));
    z[0] = 'z';
    ASSERT_TRUE(exchange(z, "OK"));
    ASSERT_EQ(core.reg(sim::InstructionCore::PC), *handler);
    const uint32_t interrupted = stacked_pc();
    ASSERT_TRUE(step_out()) << "thread mode within 100 steps";
    EXPECT_EQ(core.reg(sim::InstructionCore::PC), interrupted) << "at the interrupted instruction";

    const uint32_t code = (core.reg(sim::InstructionCore::SP) - 0x100) & ~3u;
    char write_code[32];
    std::snprintf(write_code, sizeof write_code, "M%x,4:0160fee7", code);
    ASSERT_TRUE(exchange(write_code, "OK"));
    ASSERT_TRUE(exchange("P0=" + le32(0xE000ED04u), "OK"));
    ASSERT_TRUE(exchange("P1=" + le32(1u << 26), "OK"));
    ASSERT_TRUE(exchange("Pf=" + le32(code), "OK"));
    ASSERT_TRUE(exchange("s", "S05"));
    EXPECT_EQ(core.reg(sim::InstructionCore::PC), *handler) << "at the handler's first instruction";
    EXPECT_EQ(ipsr(), 15u);
    EXPECT_EQ(stacked_pc(), code + 2) << "the store ran, once";
    ASSERT_TRUE(step_out());
    EXPECT_EQ(core.reg(sim::InstructionCore::PC), code + 2);
}

}  // namespace
