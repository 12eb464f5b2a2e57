// The board's lines as qlrt-term shows them: the bytes from the board (in
// pieces), with --strip-crc and --timestamps on or off and a few commands sent
// before. A line with a correct CRC loses its digits under --strip-crc and is
// never marked; a line with a wrong one is marked and keeps them; an
// acknowledgement of a sent command with a wrong CRC fails the session. The
// lines are the ones the other tools split from the same bytes. --expect looks
// at a line's first 1024 characters, however long it is.
#include <algorithm>
#include <string>
#include <string_view>

#include "fuzz_board.h"
#include "qlrt/board_link.h"
#include "tool_fuzz.h"

#define main qlrt_term_main
#include "../../../tools/qlrt-term/qlrt_term.cpp"
#undef main

namespace {

constexpr char kStamp[] = "12:34:56.789";
std::string fixed_stamp() { return kStamp; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t flags = in.byte();
    Term t;
    t.strip = flags & 1;
    t.stamps = flags & 2;
    t.clock = fixed_stamp;
    for (unsigned k = 0; k < (flags >> 2) % 4u; ++k) {
        std::string s;
        while (!in.empty()) {
            const uint8_t b = in.byte();
            if (b == 0) break;
            s.push_back(char(b));
        }
        t.sent.push_back(s);
    }
    const size_t piece = 1 + in.byte() % 64;
    std::string bytes(in.rest());
    // --expect with a pattern whose matcher recurses at every character (made
    // once: a copy shares the compiled pattern), over lines that may be long:
    // the bytes again and again, past twice the longest line taken (room for
    // two lines that run past it).
    static const std::regex pattern("^(a|b)*c");
    if (flags & 0x10) t.expect = pattern;
    if (flags & 0x20) {
        const std::string once = bytes;
        while (!once.empty() && bytes.size() <= 2 * qlrt::LineSplitter::kMaxLine) bytes += once;
    }

    const toolfuzz::Caught c = toolfuzz::catch_output([&] {
        for (size_t i = 0; i < bytes.size(); i += piece) t.feed(bytes.data() + i, std::min(piece, bytes.size() - i));
        t.lines.flush([&t](const std::string& l) { t.handle_line(l); });
    });

    // What the program owes for each line the other tools split from the bytes.
    qlrt::LineSplitter split;
    std::string want_out, want_err;
    bool bad_echo = false, match = false;
    auto take = [&](const std::string& l) {
        const std::string_view head = std::string_view(l).substr(0, 1024);
        const size_t other = head.find_first_not_of("ab");
        if (other != std::string::npos && head[other] == 'c') match = true;
        const qlrt::LineCrc crc = qlrt::line_crc(l);
        if (t.stamps) want_out.append("[").append(kStamp).append("] ");
        want_out.append(l, 0, t.strip && crc == qlrt::LineCrc::Ok ? l.size() - 4 : l.size());
        if (t.stamps && crc == qlrt::LineCrc::Bad) want_out.append("  <- wrong CRC");
        want_out.push_back('\n');
        for (const std::string& s : t.sent) {
            if (l.size() >= s.size() + 3 && l.compare(0, s.size(), s) == 0 && l.compare(s.size(), 3, "OK.") == 0 &&
                crc != qlrt::LineCrc::Ok) {
                bad_echo = true;
                want_err.append("qlrt-term: wrong CRC in reply: ").append(l).push_back('\n');
                break;
            }
        }
    };
    split.feed(bytes, take);
    split.flush(take);
    if (c.out != want_out)
        fuzz::fail("the lines shown are not the board's lines, stripped and marked by their CRC", c.out);
    // A line past the splitter's bound is said once, wherever it came: a
    // message of its own (a wrong-CRC reply may quote the same words).
    std::string err = c.err;
    const std::string overlong = "qlrt-term: a line from the device ran past ";
    size_t at = toolfuzz::starts_with(err, overlong) ? 0 : err.find('\n' + overlong);
    if (at != std::string::npos && at != 0) ++at;
    if (at != std::string::npos) err.erase(at, err.find('\n', at) + 1 - at);
    if ((err != c.err) != (split.overlong_lines() != 0)) fuzz::fail("an overlong line not said once on stderr", c.err);
    if (err != want_err)
        fuzz::fail("the wrong-CRC replies reported are not the acknowledgements with a wrong CRC", c.err);
    if (t.expect && t.matched != match) fuzz::fail("--expect matched other than in the lines' first 1024 characters");
    if (t.bad_crc != bad_echo) fuzz::fail("the session's outcome does not follow the acknowledgements' CRCs");
    return 0;
}
