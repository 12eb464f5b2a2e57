// The board tests on the instruction core: runs the optimised build of the board
// test program (the emulator is many times slower under the sanitizers) with
// QLRT_CORE=chip and the arguments given. Tests that do not run the firmware's
// core (driver calls on a thread of their own), that always run the chip image,
// or that prove a host-core feature are left out of its list.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {
constexpr const char* kProgram = QLRT_CHIP_BOARD_TESTS;
// Skipping ahead while the firmware polls is the host core's; the instruction
// core runs every instruction.
constexpr const char* kNotOnTheInstructionCore =
    "-FlashDriverTest.*:ChipImage.*:InstructionCoreDebug.*:Faults/InstructionCoreFault.*:"
    "Modes/InstructionCoreIdleSkip.*:Sequences/InstructionCoreCycles.*:"
    "Modes/SkipAhead.IdleBoardSkipsOnlyInFastMode/*";
}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args{kProgram};
    bool listing = false;
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0) listing = true;
    }
    if (listing) args.emplace_back(std::string("--gtest_filter=") + kNotOnTheInstructionCore);
    std::vector<char*> cargs;
    cargs.reserve(args.size() + 1);
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    setenv("QLRT_CORE", "chip", 1);
    execv(kProgram, cargs.data());
    std::fprintf(stderr, "board_tests_chip: cannot run %s: %s (build it with 'make release')\n", kProgram,
                 std::strerror(errno));
    return 1;
}
