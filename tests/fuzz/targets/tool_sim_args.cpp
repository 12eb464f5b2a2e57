// qlrt-sim's command line: arguments cut from the input at zero bytes, through
// the program's own parser. A good command line or a usage error, never more.
#include <string>
#include <vector>

#define main qlrt_sim_main
#include "../../../tools/qlrt-sim/qlrt_sim.cpp"
#undef main

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args{"qlrt-sim"};
    std::string cur;
    for (size_t i = 0; i < size && args.size() < 32; ++i) {
        if (data[i] == 0) {
            args.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(data[i]));
        }
    }
    args.push_back(cur);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Options o;
    FILE* saved = stderr;
    stderr = std::fopen("/dev/null", "w");
    const int r = parse(static_cast<int>(args.size()), argv.data(), o);
    std::fclose(stderr);
    stderr = saved;
    if (r != -1 && r != 2) std::abort();
    return 0;
}
