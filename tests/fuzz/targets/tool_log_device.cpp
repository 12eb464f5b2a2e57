// The lines qlrt-log reads from a board while it reads the log over the link:
// the replies to its flash read command (in pieces, among other lines). A line
// taken as a byte prints back to the same line; the reply gives the bytes of
// the lines taken, the last one for each address, once every address came.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "fuzz_board.h"
#include "qlrt/board_link.h"
#include "tool_fuzz.h"

#define main qlrt_log_main
#include "../../../tools/qlrt-log/qlrt_log.cpp"
#undef main

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const unsigned n = 1 + in.byte() % 255;
    const size_t piece = 1 + in.byte() % 64;
    FlashReadReply reply(n);
    std::map<unsigned, unsigned> want;
    bool ended = false;
    qlrt::LineSplitter split;
    auto take = [&](const std::string& l) {
        unsigned index = 0, value = 0;
        if (parse_data_line(l, index, value)) {
            char back[40];
            std::snprintf(back, sizeof back, " Flash_A Data[%02X] is %02X ", index, value);
            if (l != back) fuzz::fail("a byte line that does not print back to itself", l);
            if (index < n) want[index] = value;
            if (index == 0) ended = true;
        }
        if (reply.take(l) != ended) fuzz::fail("the reply ended other than at the lowest address", l);
    };
    while (!in.empty()) split.feed(in.bytes(piece), take);
    const auto bytes = reply.bytes();
    if (bytes.has_value() != (want.size() == n)) fuzz::fail("a reply taken with bytes missing, or refused with all");
    if (bytes) {
        for (unsigned i = 0; i < n; ++i)
            if ((*bytes)[i] != want[i]) fuzz::fail("a reply byte other than the last line for its address");
    }
    return 0;
}
