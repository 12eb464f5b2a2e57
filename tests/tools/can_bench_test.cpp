// qlrt-can-bench as a script runs it: its options, and the rows a short run on
// the host core prints (the figures themselves are the benchmark's, not asserted).
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "log_support.h"

namespace {

using tool::SimProcess;
using tool::TempDir;

constexpr double kBound = 120;  // wall seconds, for a busy machine; nothing is timed

// An empty status equals no number, so comparing it with an expected exit code fails the test.
struct BenchRun {
    std::optional<int> status;
    std::string out, err;
};

// The output is read after the wait, so it is what the program had printed by then. `dir` is
// declared before `p` and therefore outlives it.
BenchRun bench(const std::vector<std::string>& args) {
    TempDir dir;
    SimProcess p(dir, SimProcess::Program{QLRT_BIN_DIR "/qlrt-can-bench"}, args);
    BenchRun r;
    r.status = p.wait(kBound);
    r.out = p.out();
    r.err = p.err();
    return r;
}

// Empty cells in the middle are kept, but one after a trailing tab is lost: "a\t\tb" gives three
// cells and "a\t" gives one. A final newline adds no row, so a header and one result make two
// rows.
std::vector<std::vector<std::string>> tsv_rows(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> cells;
        std::istringstream l(line);
        for (std::string c; std::getline(l, c, '\t');) cells.push_back(c);
        rows.push_back(cells);
    }
    return rows;
}

TEST(CanBench, OptionErrorsAreUsageErrors) {
    // `message` need only occur within the first error line, so later cases for the same option
    // can give just the part that differs. Each case expects status 2 and nothing on standard
    // output.
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--seconds", "-5"}, "--seconds needs a number of virtual seconds from 0.01 to 600, not '-5'"},
        {{"--seconds", "abc"}, "not 'abc'"},
        {{"--seconds=700"}, "not '700'"},
        {{"--seconds"}, "--seconds needs a value"},
        {{"--load", "0"}, "--load needs a whole percentage from 1 to 100, not '0'"},
        {{"--load", "101"}, "not '101'"},
        {{"--load", "50.5"}, "not '50.5'"},
        {{"--rate", "250000"}, "--rate needs 1000000 or 500000 (bit/s), not '250000'"},
        {{"--shape", "std4"}, "--shape needs std0, std8, ext0, ext8 or rtr, not 'std4'"},
        {{"--core", "arm"}, "--core needs chip or host, not 'arm'"},
        {{"--jobs", "0"}, "--jobs needs a whole number from 1 to 64, not '0'"},
        {{"--core", "host", "--image", "x.elf"}, "--image needs --core chip"},
        {{"--cycles", "exact"}, "--cycles needs m4 or simple, not 'exact'"},
        {{"--core", "host", "--cycles", "simple"}, "--cycles needs --core chip"},
        {{"--sweep", "--load", "50"}, "--sweep runs every shape"},
        {{"--tsv=1"}, "--tsv takes no value"},
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"stray"}, "unexpected argument 'stray'"},
    };
    for (const auto& c : cases) {
        // Names the case's first argument in a failure, since all cases share the same checks.
        SCOPED_TRACE(c.args[0]);
        const BenchRun r = bench(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        // One line naming the fault, then the pointer to --help.
        const size_t nl = r.err.find('\n');
        // The checks below cut the text at `nl`, so a missing line feed has to end the test here.
        ASSERT_NE(nl, std::string::npos) << r.err;
        EXPECT_EQ(r.err.rfind("qlrt-can-bench: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.substr(0, nl).find(c.message), std::string::npos) << r.err;
        // Comparing the whole remainder also rules out any further line after the pointer to
        // --help.
        EXPECT_EQ(r.err.substr(nl + 1), "Try 'qlrt-can-bench --help'.\n");
    }
}

// Requested help is a success, so it goes to standard output with status 0 and leaves standard
// error empty, the reverse of the option errors above.
TEST(CanBench, HelpAndVersion) {
    const BenchRun help = bench({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    for (const char* word :
         {"--core chip|host", "--cycles MODEL", "--shape SHAPE", "--rate BPS", "--load PCT", "--seconds S", "--devices",
          "--commands", "--sweep", "--jobs N", "--tsv", "--version", "Exit status"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    const BenchRun version = bench({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("qlrt-can-bench ", 0), 0u) << version.out;
}

// One row per run with the named columns; every frame on the bus is reported
// or counted lost, and half the load puts half the frames on the bus.
TEST(CanBench, TsvRowsAccountForEveryFrameAtTheChosenLoad) {
    // The order is part of what is tested: the numeric indexes used on `row` below depend on it,
    // so a moved column must change both.
    const std::vector<std::string> header = {"shape",
                                             "rate",
                                             "load",
                                             "devices",
                                             "on_bus",
                                             "reported",
                                             "lost",
                                             "cycles_per_frame",
                                             "cpu_pct",
                                             "worst_latency_cycles",
                                             "longest_masked_cycles",
                                             "max_ring",
                                             "speed_x"};
    // Slot 0 takes the run at 100 percent and slot 1 the run at 50, following the order of the
    // loop.
    uint64_t on_bus[2] = {};
    int i = 0;
    for (const char* load : {"100", "50"}) {
        SCOPED_TRACE(load);
        const BenchRun r = bench({"--core", "host", "--shape", "ext8", "--rate", "500000", "--load", load, "--seconds",
                                  "0.2", "--devices", "--commands", "--tsv"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const auto rows = tsv_rows(r.out);
        // These size checks are fatal because the cells are indexed right after them.
        ASSERT_EQ(rows.size(), 2u) << r.out;
        EXPECT_EQ(rows[0], header);
        const auto& row = rows[1];
        ASSERT_EQ(row.size(), header.size()) << r.out;
        EXPECT_EQ(row[0], "ext8");
        EXPECT_EQ(row[1], "500000");
        EXPECT_EQ(row[2], load);
        EXPECT_EQ(row[3], "logging+cmds");
        const uint64_t bus = std::stoull(row[4]), reported = std::stoull(row[5]), lost = std::stoull(row[6]);
        EXPECT_GT(bus, 0u);
        // Catches a frame that is neither reported nor counted as lost, and one counted twice: 100
        // on the bus with 97 reported must show 3 lost.
        EXPECT_EQ(bus, reported + lost);
        EXPECT_EQ(row[7], "-") << "no cycle figures from the host core";
        on_bus[i++] = bus;
    }
    // The ratio leaves some slack for whole frames at the ends of the short run: 490 against 1000
    // gives 0.49 and passes, 470 gives 0.47 and fails. The casts avoid an integer division, which
    // would yield 0.
    EXPECT_NEAR(double(on_bus[1]) / double(on_bus[0]), 0.5, 0.02);
}

// On the instruction core (the optimised program): the cycle columns are
// figures, and no interrupt waits anywhere near a SysTick period (80,000 cycles).
TEST(CanBench, InstructionCoreRowHasCycleFigures) {
    TempDir dir;
    // Starts the program from the release directory, which is why it does not go through bench().
    // No --core is given, so the run relies on the program's default.
    SimProcess p(dir, SimProcess::Program{QLRT_RELEASE_BIN_DIR "/qlrt-can-bench"},
                 {"--shape", "std0", "--seconds", "0.5", "--tsv"});
    ASSERT_EQ(p.wait(kBound), 0) << p.err();
    const auto rows = tsv_rows(p.out());
    ASSERT_EQ(rows.size(), 2u) << p.out();
    const auto& row = rows[1];
    ASSERT_EQ(row.size(), 13u) << p.out();
    EXPECT_EQ(std::stoull(row[4]), std::stoull(row[5]) + std::stoull(row[6]));
    // std::stod throws on the "-" that the host core prints in this column, so a run on the wrong
    // core fails here as well.
    EXPECT_GT(std::stod(row[7]), 100.0) << "cycles per frame";
    const double cpu = std::stod(row[8]);
    EXPECT_GT(cpu, 1.0);
    EXPECT_LE(cpu, 100.0);
    // The limit is a quarter of the 80,000-cycle SysTick period.
    EXPECT_LT(std::stoull(row[9]), 20000u) << "worst latency";
    EXPECT_GT(std::stoull(row[10]), 0u) << "longest masked stretch";
    // At least one entry must have been in the ring at some time; zero would mean the figure was
    // never recorded.
    EXPECT_GE(std::stoull(row[11]), 1u) << "ring fill";
}

}  // namespace
