// qlrt-sim's command line: arguments cut from the input at zero bytes, through
// the program's own parser. A good command line or a usage error, never more.
#include <string>
#include <vector>

#include "tool_fuzz.h"

#define main qlrt_sim_main
#include "../../../tools/qlrt-sim/qlrt_sim.cpp"
#undef main

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Options o;
    int r = 0;
    toolfuzz::catch_output([&] {
        r = toolfuzz::with_argv(toolfuzz::split_args("qlrt-sim", data, size),
                                [&](int argc, char** argv) { return parse(argc, argv, o); });
    });
    if (r != -1 && r != 2) std::abort();
    return 0;
}
