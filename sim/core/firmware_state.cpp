#include "sim/firmware_state.h"

#include <cstddef>

extern "C" {
// Defined by cmake/firmware-state.ld; weak so that a program linked without it
// still links (and has no ranges).
extern uint64_t __qlrt_firmware_data_start[] __attribute__((weak));
extern uint64_t __qlrt_firmware_data_end[] __attribute__((weak));
extern uint64_t __qlrt_firmware_bss_start[] __attribute__((weak));
extern uint64_t __qlrt_firmware_bss_end[] __attribute__((weak));
}

namespace sim::firmware_state {

namespace {

struct Area {
    uint64_t* begin;
    uint64_t* end;
};

std::vector<Area> areas() {
    std::vector<Area> v;
    const Area found[] = {{__qlrt_firmware_data_start, __qlrt_firmware_data_end},
                          {__qlrt_firmware_bss_start, __qlrt_firmware_bss_end}};
    for (const Area& a : found)
        if (a.begin && a.end > a.begin) v.push_back(a);
    return v;
}

// Word by word through volatile pointers and without the address sanitizer:
// the ranges hold its redzones between the variables, and a memcpy would be
// checked against them.
__attribute__((no_sanitize_address)) void copy_words(volatile uint64_t* to, const volatile uint64_t* from, size_t n) {
    for (size_t i = 0; i < n; ++i) to[i] = from[i];
}

}  // namespace

std::vector<Range> ranges() {
    std::vector<Range> v;
    for (const Area& a : areas()) v.push_back({a.begin, a.end});
    return v;
}

std::vector<Range> working_ranges() {
    const Area bss{__qlrt_firmware_bss_start, __qlrt_firmware_bss_end};
    if (!bss.begin || bss.end <= bss.begin) return {};
    return {{bss.begin, bss.end}};
}

size_t bytes() {
    size_t n = 0;
    for (const Area& a : areas()) n += static_cast<size_t>(a.end - a.begin) * sizeof(uint64_t);
    return n;
}

void save_or_restore() {
    static std::vector<std::vector<uint64_t>> saved;
    const std::vector<Area> v = areas();
    if (saved.empty()) {
        for (const Area& a : v) {
            saved.emplace_back(static_cast<size_t>(a.end - a.begin));
            copy_words(saved.back().data(), a.begin, saved.back().size());
        }
        return;
    }
    for (size_t i = 0; i < v.size() && i < saved.size(); ++i) copy_words(v[i].begin, saved[i].data(), saved[i].size());
}

}  // namespace sim::firmware_state
