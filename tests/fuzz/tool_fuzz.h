// What the targets for the host tools' own inputs share: command lines cut
// from an input, and a tool's standard output and error caught in memory.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace toolfuzz {

// The arguments of a command line: the input cut at zero bytes (at most 32),
// after the program's name.
inline std::vector<std::string> split_args(const char* program, const uint8_t* data, size_t size) {
    std::vector<std::string> args{program};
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
    return args;
}

// Calls parse(argc, argv) on `args` as main gets them.
template <class Parse>
int with_argv(std::vector<std::string> args, Parse parse) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return parse(static_cast<int>(args.size()), argv.data());
}

// Runs fn() with standard output and error going to memory.
struct Caught {
    std::string out, err;
};
template <class Fn>
Caught catch_output(Fn fn) {
    char* out_buf = nullptr;
    char* err_buf = nullptr;
    size_t out_size = 0, err_size = 0;
    FILE* out = open_memstream(&out_buf, &out_size);
    FILE* err = open_memstream(&err_buf, &err_size);
    if (!out || !err) std::abort();
    FILE* saved_out = stdout;
    FILE* saved_err = stderr;
    stdout = out;
    stderr = err;
    fn();
    stdout = saved_out;
    stderr = saved_err;
    std::fclose(out);
    std::fclose(err);
    Caught c{std::string(out_buf, out_size), std::string(err_buf, err_size)};
    std::free(out_buf);
    std::free(err_buf);
    return c;
}

inline bool starts_with(const std::string& s, const std::string& head) { return s.rfind(head, 0) == 0; }
inline bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace toolfuzz
