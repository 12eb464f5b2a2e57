// Command-line options of the host tools, read from a table: "-x", "--name";
// with a value "-xVALUE", "-x VALUE", "--name=VALUE", "--name VALUE"; short
// flags together ("-fh"); "--" ends the options. Options and operands come in
// any order. Every tool answers --help (its usage on standard output) and
// --version, and says a usage error on standard error in one line naming
// itself, then "Try 'TOOL --help'.", exit status 2.
#pragma once
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace qlrt {

// The version every tool prints for --version.
inline constexpr char kToolsVersion[] = "2";

struct Option {
    // Takes a value; false when it is not one the option takes, with `why`
    // set to the message, or left empty for "--NAME needs NEED, not 'VALUE'".
    using Take = std::function<bool(const std::string& value, std::string& why)>;

    char short_name = 0;         // 0: only the long form
    const char* long_name = "";  // without its dashes
    const char* need = nullptr;  // what the value must be; nullptr: a flag
    Take take;                   // a value option's
    std::function<void()> set;   // a flag's
    bool once = false;           // given twice is a usage error
};

// A flag that sets `to`.
Option flag(char short_name, const char* long_name, bool& to);
Option flag(char short_name, const char* long_name, std::function<void()> set);
// An option with a value; `need` reads "a serial device", "seconds from 0 to 10".
Option value(char short_name, const char* long_name, const char* need, Option::Take take, bool once = false);
// The value as it stands, refused when empty.
Option text(char short_name, const char* long_name, const char* need, std::string& to, bool once = false);
Option text(char short_name, const char* long_name, const char* need, std::optional<std::string>& to,
            bool once = false);

// Numbers as the tools take them: whole numbers in decimal digits alone,
// decimals as "2", "2.5", ".5", "1e3" (no sign-less "inf", "nan" or hex);
// nullopt when out of [lo, hi] or not such a number.
std::optional<uint64_t> parse_whole(std::string_view s, uint64_t lo, uint64_t hi);
std::optional<double> parse_decimal(std::string_view s, double lo, double hi);
// A whole or decimal number in [lo, hi] into `to`.
template <class T>
Option::Take whole(uint64_t lo, uint64_t hi, T& to) {
    return [lo, hi, &to](const std::string& v, std::string&) {
        const auto n = parse_whole(v, lo, hi);
        if (n) to = static_cast<T>(*n);
        return n.has_value();
    };
}
template <class T>
Option::Take decimal(double lo, double hi, T& to) {
    return [lo, hi, &to](const std::string& v, std::string&) {
        const auto n = parse_decimal(v, lo, hi);
        if (n) to = *n;
        return n.has_value();
    };
}

// A value as a message shows it: in single quotes, control and 8-bit bytes
// as \xHH, cut after 64 characters, so that the message stays one line.
std::string quoted(std::string_view value);

struct ToolInfo {
    const char* name;   // "qlrt-term"
    const char* usage;  // what --help prints
};

// Takes an operand (an argument that is no option); false with `why` set
// when it is not one the tool takes.
using Operand = std::function<bool(const std::string& arg, std::string& why)>;

// Reads argv against `options` (--help, -h and --version are every tool's).
// Returns -1 when the tool goes on, 0 after --help or --version (printed), 2
// after a usage error (said). Without `operand`, an operand is a usage error.
int read_options(const ToolInfo& tool, int argc, char** argv, std::initializer_list<Option> options,
                 const Operand& operand = {});

// Says a usage error of `tool` ("TOOL: MESSAGE" and the pointer to --help on
// standard error) and returns 2.
int usage_error(const char* tool, const std::string& message);

}  // namespace qlrt
