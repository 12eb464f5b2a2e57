// Every input runs on a copy of the same booted board: nothing one input did
// is there for the next, the same input gives the same bytes, and a check
// that fails in the copy ends the process that asked for the run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "fuzz_board.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

// The input: a file name and a line feed, then command texts, one a line. The
// copy writes to the file the virtual time it started at and every byte the
// board sent; the input "fail" breaks a check instead.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::on_booted_board(data, size, {}, nullptr, [&](fuzz::FreshBoard& b) {
        std::string_view in(reinterpret_cast<const char*>(data), size);
        const size_t nl = in.find('\n');
        const std::string path(in.substr(0, nl));
        in.remove_prefix(nl + 1);
        if (in == "fail") fuzz::fail("asked to fail");
        std::ofstream out(path, std::ios::binary);
        out << "started at " << b.board().machine.now() << "\n";
        while (!in.empty()) {
            const size_t end = in.find('\n');
            b.send(in.substr(0, end));
            b.settle();
            in.remove_prefix(end == std::string_view::npos ? in.size() : end + 1);
        }
        out << b.take_output();
    });
    return 0;
}

namespace {

std::string run(const std::string& commands) {
    const std::string path = ::testing::TempDir() + "booted-board-" + std::to_string(::getpid()) + ".out";
    const std::string input = path + "\n" + commands;
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    std::ifstream f(path, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(f)), {});
    ::unlink(path.c_str());
    return got;
}

TEST(BootedBoard, EveryInputStartsFromTheSameBoardAndGivesTheSameBytes) {
    const std::string status = run("CANBus.Status.");
    const std::string settings = "CANBus.Initial=7A120.\nUART7.Initial=1C200.\nCANBus.Status.\nWho?.";
    const std::string first = run(settings);
    ASSERT_NE(first.find("I am Torvik QL.R.T."), std::string::npos) << first;
    ASSERT_NE(first.find("CANBus Speed is 500 KHz"), std::string::npos) << first;
    EXPECT_EQ(run(settings), first);
    // Neither the time nor the settings of the runs before.
    EXPECT_EQ(run("CANBus.Status."), status);
    EXPECT_EQ(status.find("CANBus Speed is 500 KHz"), std::string::npos) << status;
}

TEST(BootedBoardDeathTest, AFailedCheckInTheCopyEndsTheCaller) {
    EXPECT_DEATH(run("fail"), "asked to fail(.|\n)*the input's run ended by signal 6");
}

}  // namespace

int main(int argc, char** argv) {
    LLVMFuzzerInitialize(&argc, &argv);  // the process that keeps the board starts here
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
