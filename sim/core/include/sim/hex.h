// Hexadecimal fields of text protocols (the board's report lines, slcan,
// socketcand): the one host-side reader, for the models and the host tools.
#pragma once
#include <cstdint>
#include <string_view>

namespace sim {

enum class HexCase { Upper, Any };

// 1 to max_digits (at most 8) hexadecimal digits, nothing else; out is set only on success.
constexpr bool parse_hex(std::string_view t, uint32_t& out, unsigned max_digits = 8, HexCase letters = HexCase::Any) {
    if (t.empty() || t.size() > max_digits || t.size() > 8) return false;
    uint32_t v = 0;
    for (char c : t) {
        unsigned d;
        if (c >= '0' && c <= '9') d = unsigned(c - '0');
        else if (c >= 'A' && c <= 'F') d = unsigned(c - 'A' + 10);
        else if (letters == HexCase::Any && c >= 'a' && c <= 'f') d = unsigned(c - 'a' + 10);
        else return false;
        v = v * 16 + d;
    }
    out = v;
    return true;
}

static_assert([] {
    uint32_t v = 0;
    return parse_hex("1fFfFfFf", v) && v == 0x1FFFFFFFu;
}());
static_assert([] {
    uint32_t v = 7;
    return !parse_hex("ab", v, 8, HexCase::Upper) && v == 7;
}());
static_assert([] {
    uint32_t v = 0;
    return !parse_hex("123456789", v) && !parse_hex("", v) && !parse_hex("12", v, 1);
}());

}  // namespace sim
