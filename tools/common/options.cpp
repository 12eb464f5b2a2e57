/*
 * Builds option table entries and reads argv against them. The factories wrap a destination
 * reference or a callback in an Option; read_options walks the arguments once from left to right,
 * looks each option up by its long or short name and runs its callback on the spot, so options
 * ahead of a usage error have already taken effect. A refused value comes back as false and ends
 * in usage_error, shown through quoted. The callbacks keep references to their destinations, which
 * must therefore outlive the read_options call.
 */
#include "qlrt/options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace qlrt {

Option flag(char short_name, const char* long_name, bool& to) {
    return flag(short_name, long_name, [&to] { to = true; });
}

Option flag(char short_name, const char* long_name, std::function<void()> set) {
    // `need` stays null here, which is how read_options tells a flag from an option with a value.
    Option o;
    o.short_name = short_name;
    o.long_name = long_name;
    o.set = std::move(set);
    return o;
}

Option value(char short_name, const char* long_name, const char* need, Option::Take take, bool once) {
    Option o;
    o.short_name = short_name;
    o.long_name = long_name;
    o.need = need;
    o.take = std::move(take);
    o.once = once;
    return o;
}

Option text(char short_name, const char* long_name, const char* need, std::string& to, bool once) {
    return value(
        short_name, long_name, need,
        [&to](const std::string& v, std::string&) {
            // `why` is left empty, so read_options words the message from `need`.
            if (v.empty()) return false;
            to = v;
            return true;
        },
        once);
}

Option text(char short_name, const char* long_name, const char* need, std::optional<std::string>& to, bool once) {
    return value(
        short_name, long_name, need,
        [&to](const std::string& v, std::string&) {
            if (v.empty()) return false;
            to = v;
            return true;
        },
        once);
}

std::optional<uint64_t> parse_whole(std::string_view s, uint64_t lo, uint64_t hi) {
    // The length counts leading zeros too, so twenty characters are refused even when they spell
    // 1.
    if (s.empty() || s.size() > 19) return std::nullopt;  // 19 digits fit in 64 bits
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + uint64_t(c - '0');
    }
    if (v < lo || v > hi) return std::nullopt;
    return v;
}

std::optional<double> parse_decimal(std::string_view s, double lo, double hi) {
    // The character check comes before strtod, which by itself would also take "inf", "nan",
    // hexadecimal and leading blanks. A minus sign passes here and is left to the range check.
    if (s.empty() || s.size() > 64 || s.find_first_not_of("0123456789.eE+-") != std::string_view::npos)
        return std::nullopt;
    // strtod needs a terminated string, which a string_view does not promise.
    const std::string str(s);
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(str.c_str(), &end);
    // "2.5.1" fails because strtod stops after "2.5", short of the end; "1e999" fails through
    // errno.
    if (errno != 0 || end != str.c_str() + str.size() || !std::isfinite(v) || v < lo || v > hi) return std::nullopt;
    return v;
}

std::string quoted(std::string_view value) {
    constexpr size_t kShown = 64;
    std::string q = "'";
    for (size_t i = 0; i < value.size() && i < kShown; ++i) {
        // Without the cast a byte such as 0x80 could be negative where char is signed, and would
        // print as \xFFFFFF80.
        const unsigned char c = static_cast<unsigned char>(value[i]);
        if (c < 0x20 || c >= 0x7F) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02X", c);
            q += b;
        } else {
            q += char(c);
        }
    }
    // The limit counts bytes of the value, not of the output: an escaped byte takes four
    // characters but counts as one.
    if (value.size() > kShown) q += "...";
    return q + "'";
}

int usage_error(const char* tool, const std::string& message) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", tool, message.c_str(), tool);
    return 2;
}

namespace {

std::string dashed(const Option& o) {
    if (*o.long_name) return std::string("--") + o.long_name;
    return std::string("-") + o.short_name;
}

}  // namespace

int read_options(const ToolInfo& tool, int argc, char** argv, std::initializer_list<Option> options,
                 const Operand& operand) {
    // Pointers avoid copying the callbacks. They stay valid because the list's array lives until
    // the caller's whole call expression ends.
    const std::vector<const Option*> table = [&] {
        std::vector<const Option*> t;
        for (const Option& o : options) t.push_back(&o);
        return t;
    }();
    std::vector<bool> seen(table.size(), false);
    auto error = [&](const std::string& m) { return usage_error(tool.name, m); };

    // Applies option `k` with its value (nullopt for none given inline);
    // `next` gives the following argument when the value is not inline.
    int i = 1;
    // Returns -1 to go on, else the exit status. It shares `i` with the loop below, so taking the
    // following argument as a value also makes the loop skip it.
    auto apply = [&](size_t k, std::optional<std::string> inline_value) -> int {
        const Option& o = *table[k];
        if (o.once && seen[k]) return error(dashed(o) + " given twice");
        seen[k] = true;
        if (!o.need) {
            if (inline_value) return error(dashed(o) + " takes no value");
            o.set();
            return -1;
        }
        std::string v;
        if (inline_value) {
            v = std::move(*inline_value);
        } else if (i + 1 < argc) {
            // The next argument is taken as it stands, even with a leading dash: "-l -b" gives -l
            // the value "-b".
            v = argv[++i];
        } else {
            return error(dashed(o) + " needs a value");
        }
        std::string why;
        if (!o.take(v, why)) return error(why.empty() ? dashed(o) + " needs " + o.need + ", not " + quoted(v) : why);
        return -1;
    };
    auto take_operand = [&](const std::string& a) -> int {
        std::string why;
        if (!operand) return error("unexpected argument " + quoted(a));
        if (!operand(a, why)) return error(why.empty() ? "unexpected argument " + quoted(a) : why);
        return -1;
    };
    auto help = [&] {
        std::fputs(tool.usage, stdout);
        return 0;
    };
    auto version = [&] {
        std::printf("%s %s\n", tool.name, kToolsVersion);
        return 0;
    };

    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") {
            for (++i; i < argc; ++i)
                if (const int r = take_operand(argv[i]); r >= 0) return r;
            break;
        }
        if (a.rfind("--", 0) == 0) {
            const size_t eq = a.find('=');
            // Only the first '=' splits: "--log=a=b" gives the name "log" and the value "a=b".
            const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            std::optional<std::string> inline_value;
            if (eq != std::string::npos) inline_value = a.substr(eq + 1);
            if (name == "help" || name == "version") {
                if (inline_value) return error("--" + name + " takes no value");
                return name == "help" ? help() : version();
            }
            // An option without a long name is passed over, otherwise "--=x" with its empty name
            // would match it.
            size_t k = 0;
            while (k < table.size() && (!*table[k]->long_name || name != table[k]->long_name)) ++k;
            if (k == table.size()) return error("unknown option " + quoted(a.substr(0, eq)));
            if (const int r = apply(k, std::move(inline_value)); r >= 0) return r;
            continue;
        }
        // An empty argument and a lone "-" count as operands.
        if (a.size() < 2 || a[0] != '-') {
            if (const int r = take_operand(a); r >= 0) return r;
            continue;
        }
        // Short options, flags together; a value option takes the rest or the next argument.
        for (size_t j = 1; j < a.size(); ++j) {
            const char c = a[j];
            if (c == 'h') return help();
            size_t k = 0;
            while (k < table.size() && table[k]->short_name != c) ++k;
            if (k == table.size()) return error("unknown option " + quoted(std::string("-") + c));
            std::optional<std::string> rest;
            // A flag leaves `rest` empty, so the letters after it are read as further options.
            if (table[k]->need && j + 1 < a.size()) rest = a.substr(j + 1);
            if (const int r = apply(k, std::move(rest)); r >= 0) return r;
            if (table[k]->need) break;
        }
    }
    return -1;
}

}  // namespace qlrt
