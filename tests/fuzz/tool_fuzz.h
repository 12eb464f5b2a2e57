// What the targets for the host tools' own inputs share: command lines cut
// from an input, and a tool's standard output and error caught in memory.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_board.h"
#include "qlrt/options.h"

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
    argv.reserve(args.size() + 1);
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return parse(static_cast<int>(args.size()), argv.data());
}

// Runs fn() with standard output and error going to memory: two memory
// streams kept from call to call and written again from their start (a new
// pair costs two zeroed buffers of BUFSIZ an input); a call within fn() gets
// a pair of its own.
struct Caught {
    std::string out, err;
};
struct MemoryStream {
    FILE* file = nullptr;
    char* buf = nullptr;
    size_t size = 0;
    void open() {
        file = open_memstream(&buf, &size);
        if (!file) std::abort();
    }
    void close() {
        std::fclose(file);
        std::free(buf);
    }
    // What went in since from_start(), as the stream's buffer now holds it.
    std::string taken() {
        std::fflush(file);
        return std::string(buf, size);
    }
    void from_start() {
        if (std::fseek(file, 0, SEEK_SET) != 0) std::abort();
    }
};
template <class Fn>
Caught catch_output(Fn fn) {
    static MemoryStream kept_out, kept_err;
    static bool kept_busy = false;
    const bool nested = kept_busy;
    MemoryStream own_out, own_err;
    MemoryStream& out = nested ? own_out : kept_out;
    MemoryStream& err = nested ? own_err : kept_err;
    if (!out.file) {
        out.open();
        err.open();
    }
    out.from_start();
    err.from_start();
    kept_busy = true;
    FILE* saved_out = stdout;
    FILE* saved_err = stderr;
    stdout = out.file;
    stderr = err.file;
    fn();
    stdout = saved_out;
    stderr = saved_err;
    kept_busy = nested;
    Caught c{out.taken(), err.taken()};
    if (nested) {
        out.close();
        err.close();
    }
    return c;
}

inline bool starts_with(const std::string& s, const std::string& head) { return s.rfind(head, 0) == 0; }
inline bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Reads a tool's options from `args` with what every option reader owes its
// caller: --help (0) prints the usage alone on standard output, --version (0)
// the tool's name and version; a usage error
// (2) prints nothing there and, on standard error, a message of at least
// `min_error` bytes that starts with "TOOL: " and ends in `error_tail`; options
// to run with (-1) print nothing. True for options to run with.
template <class Options, class Parse>
bool read_options(const std::vector<std::string>& args, Parse parse, Options& o, const std::string& usage,
                  const std::string& tool, const std::string& error_tail, size_t min_error) {
    int r = 0;
    const Caught c = catch_output(
        [&] { r = with_argv(args, [&](int argc, char** argv) { return parse(argc, argv, o); }); });
    if (r == 0) {
        const bool version = c.out == tool + " " + qlrt::kToolsVersion + "\n";
        if ((c.out != usage && !version) || !c.err.empty())
            fuzz::fail("--help prints the usage on standard output alone", c.out + c.err);
        return false;
    }
    if (r == 2) {
        if (!c.out.empty()) fuzz::fail("a usage error prints on standard output", c.out);
        if (!starts_with(c.err, tool + ": ") || !ends_with(c.err, error_tail) || c.err.size() < min_error)
            fuzz::fail("a usage error without its message", c.err);
        return false;
    }
    if (r != -1) fuzz::fail("parse_args returned an exit status outside 0 and 2", std::to_string(r));
    if (!c.out.empty() || !c.err.empty()) fuzz::fail("good arguments print something", c.out + c.err);
    return true;
}

// Options taken must read back the same from a command line made of them.
template <class Options, class Parse, class Same>
void check_reads_back(const std::vector<std::string>& line, Parse parse, const Options& o, Same same) {
    Options again;
    int r = 0;
    catch_output([&] { r = with_argv(line, [&](int argc, char** argv) { return parse(argc, argv, again); }); });
    if (r != -1 || !same(o, again)) fuzz::fail("the options read differently from a command line of their own");
}

}  // namespace toolfuzz
