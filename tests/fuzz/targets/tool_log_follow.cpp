// qlrt-log --follow over an image that changes between its looks: the input
// is a few slots' worth of writes and erases with looks in between. A slot is
// printed once its record has changed since it was last printed (or erased)
// and read the same in two looks in a row, and at no other time.
#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz_board.h"
#include "tool_fuzz.h"

#define main qlrt_log_main
#include "../../../tools/qlrt-log/qlrt_log.cpp"
#undef main

namespace {

using Area = std::array<uint8_t, qlrt::kRecordSize>;

Area area(const std::vector<uint8_t>& image, unsigned k) {
    Area a;
    std::memcpy(a.data(), image.data() + size_t{k} * qlrt::kSlotSize, a.size());
    return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const unsigned slots = 1 + in.byte() % 6;
    std::vector<uint8_t> image(size_t{slots} * qlrt::kSlotSize, 0xFF);
    // A written start: what run_image prints before it follows.
    while (!in.empty()) {
        const uint8_t b = in.byte();
        if (b == 0xFF) break;
        const unsigned offset = in.byte() % 4;
        image[size_t{b % slots} * qlrt::kSlotSize + offset] = in.byte() & 0x3;
    }
    FollowedImage followed;
    std::map<unsigned, Area> printed;  // what each slot showed when last printed
    std::vector<Area> before(slots);   // each slot's record at the last look
    for (unsigned k = 0; k < slots; ++k) before[k] = area(image, k);
    for (unsigned k : qlrt::used_slots(image.data(), image.size())) {
        followed.shown(k, std::vector<uint8_t>(before[k].begin(), before[k].end()));
        printed[k] = before[k];
    }
    while (!in.empty()) {
        const uint8_t b = in.byte();
        if (b != 0xFF) {
            const unsigned k = b % slots;
            const uint8_t op = in.byte();
            if (op == 0xFE) std::fill_n(image.begin() + static_cast<long>(k) * qlrt::kSlotSize, qlrt::kSlotSize, 0xFF);
            else image[size_t{k} * qlrt::kSlotSize + op % 4] = in.byte() & 0x3;
            continue;
        }
        const std::vector<unsigned> got = followed.look(image);
        std::vector<unsigned> want;
        for (unsigned k = 0; k < slots; ++k) {
            const Area cur = area(image, k);
            const bool held = cur == before[k];
            before[k] = cur;
            if (qlrt::record_erased(cur.data())) {
                printed.erase(k);
                continue;
            }
            const auto p = printed.find(k);
            if (held && (p == printed.end() || p->second != cur)) {
                want.push_back(k);
                printed[k] = cur;
            }
        }
        if (got != want) {
            std::string detail = "printed:";
            for (unsigned k : got) detail += " " + std::to_string(k);
            detail += "; due:";
            for (unsigned k : want) detail += " " + std::to_string(k);
            fuzz::fail("--follow printed other slots than the ones whose new record held for two looks", detail);
        }
    }
    return 0;
}
