// qlrt-term: host terminal for the QL.R.T. board. Frames each command line with
// its CRC-16/MODBUS (LF, text, four upper-case hex digits, CR), and prints the
// board's lines, checking the CRC of those that carry one. On a terminal it
// offers line editing and history and time-stamps what the board sends.
#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <readline/history.h>
#include <readline/readline.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "qlrt/board_commands.h"
#include "qlrt/board_link.h"
#include "qlrt/options.h"
#include "qlrt/stop_signals.h"

namespace {

// The defaults and limits quoted in this text are typed out by hand: the device and 300 ms come
// from Options, 1000 from kMaxExpect, 1024 from kMatchedLength, 5 seconds from main(), and the
// history file's name from history_file(). Change them together.
const char kUsage[] =
    "Usage: qlrt-term [OPTIONS] [COMMAND...]\n"
    "Sends command lines to a QL.R.T. board and prints its replies.\n"
    "\n"
    "Each COMMAND (for example Who?. or UART1.Initial=1C200.) is framed with a line feed,\n"
    "its CRC-16/MODBUS as four hexadecimal digits and a carriage return. Without COMMAND\n"
    "arguments, command lines are read from standard input, one per line.\n"
    "Every line the board sends is printed on its own line, without the framing bytes.\n"
    "\n"
    "When standard input and output are a terminal and no COMMAND is given, the session\n"
    "is interactive: command lines can be edited, earlier ones come back with the arrow\n"
    "keys (history kept in ~/.qlrt_term_history), every line from the board is shown with\n"
    "the time it arrived, and a line whose CRC is wrong is marked \"<- wrong CRC\".\n"
    "The Tab key completes command words. Ctrl-D ends the session.\n"
    "\n"
    "The command help (typed, or as a COMMAND) lists the board's commands; it is\n"
    "answered here, not sent to the board.\n"
    "\n"
    "Options:\n"
    "  -d, --device PATH   serial device of the board (default /dev/ttyACM0)\n"
    "  -w, --wait MS       how long to wait for replies after each command and at the end\n"
    "                      (default 300)\n"
    "      --strip-crc     print lines that carry a correct CRC without their four digits\n"
    "      --timestamps    show the arrival time and the wrong-CRC mark also when not\n"
    "                      interactive\n"
    "  -e, --expect REGEX  after the commands, wait for a line from the board that REGEX\n"
    "                      (ECMAScript syntax, at most 1000 characters) finds in (in its\n"
    "                      first 1024 characters); stop as soon as one arrives\n"
    "  -t, --timeout SEC   with --expect: how long to wait for it (default 5); without:\n"
    "                      end the session after SEC seconds\n"
    "  -h, --help          show this help and exit\n"
    "      --version       show the version and exit\n"
    "\n"
    "Exit status: 0 on success, 1 if the device fails or a reply echoing a command carries\n"
    "a wrong CRC, 2 on a usage error, 3 if no line matched --expect in time.\n";

using Clock = std::chrono::steady_clock;

// The library's regex matcher recurses once per character: a line of some ten
// thousand characters (a device that never ends its lines) overflows the
// stack. Board lines are far shorter.
constexpr size_t kMatchedLength = 1024;
// Its compiler recurses once per group, and reads back-reference numbers and
// repeat counts without an overflow check.
constexpr size_t kMaxExpect = 1000;
// Four digits allow numbers up to 9999, far below where an int overflows.
constexpr size_t kMaxCountDigits = 4;

// Whether every back-reference number and {n,m} count of `re` has at most
// kMaxCountDigits digits.
bool counts_in_range(const std::string& re) {
    // Length of the run of digits starting at `i`; 0 when `i` is past the end, so a pattern ending
    // in a backslash needs no check of its own.
    auto digits_at = [&](size_t i) {
        size_t j = i;
        while (j < re.size() && re[j] >= '0' && re[j] <= '9') ++j;
        return j - i;
    };
    // Whether the scan is inside {...} or [...]. Braces in a bracket expression are ordinary
    // characters, so "[{12345]" is accepted although five digits follow the brace.
    bool brace = false, bracket = false;
    for (size_t i = 0; i < re.size(); ++i) {
        const char c = re[i];
        // Tested before the bracket state, so an escaped ']' does not end a bracket expression and
        // an escaped '{' does not start a count. "\12345" is refused for its five digits, "\1234"
        // passes.
        if (c == '\\') {
            if (digits_at(i + 1) > kMaxCountDigits) return false;
            ++i;  // the escaped character
        } else if (bracket) {
            bracket = c != ']';
        } else if (c == '[') {
            bracket = true;
        } else if (c == '{') {
            brace = true;
        } else if (c == '}') {
            // Until this point each character inside the braces is tested as the start of a run:
            // in "a{1,10000}" the 1 gives length 1, the comma 0, and the next 1 gives 5, which
            // refuses the pattern.
            brace = false;
        } else if (brace && digits_at(i) > kMaxCountDigits) {
            return false;
        }
    }
    return true;
}

// Local time of day to the millisecond. It uses the wall clock because Clock is steady and says
// nothing about the time of day; the microseconds are cut, not rounded, so 45678 shows as .045.
std::string now_stamp() {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    tm t{};
    ::localtime_r(&tv.tv_sec, &t);
    char b[32];
    std::snprintf(b, sizeof b, "%02d:%02d:%02d.%03ld", t.tm_hour, t.tm_min, t.tm_sec, long(tv.tv_usec / 1000));
    return b;
}

// State of one connection. Bytes travel from take_input() through feed() and the line splitter to
// handle_line() and print(). The struct does not close `fd`; main() does.
struct Term {
    int fd = -1;
    bool strip = false;
    bool stamps = false;
    bool interactive = false;
    std::optional<std::regex> expect;
    // Stays set once a line has matched, so a match made while commands are still being sent
    // counts for the final wait too.
    bool matched = false;
    // Keeps an unfinished line between reads; main() flushes it at the end.
    qlrt::LineSplitter lines;
    // The texts of all commands sent so far, without framing. Entries are not removed, so a late
    // reply is still recognised as the echo of an earlier command.
    std::vector<std::string> sent;
    // Does not stop the session; it turns the exit status into 1 at the end.
    bool bad_crc = false;
    std::string (*clock)() = now_stamp;  // the arrival time shown with a line

    // Takes a view and writes by length, since a line from the board may contain NUL bytes.
    void print(std::string_view text) {
        if (interactive) {
            // Move the line being edited out of the way, print, and redraw it.
            const int saved_point = rl_point;
            // The copy is allocated by readline and freed below. Text and cursor must be saved
            // before the buffer is emptied, because emptying it also moves the cursor to 0.
            char* saved = rl_copy_text(0, rl_end);
            rl_save_prompt();
            rl_replace_line("", 0);
            rl_redisplay();
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fputc('\n', stdout);
            rl_restore_prompt();
            rl_replace_line(saved, 0);
            // Set after the text is back: the position is valid only in the full line.
            rl_point = saved_point;
            rl_redisplay();
            std::free(saved);
        } else {
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fputc('\n', stdout);
        }
        // Standard output is fully buffered when it is a pipe or a file; without the flush a
        // reader would get the lines late and in blocks.
        std::fflush(stdout);
    }

    // Judges one line from the board, in this order: echo and CRC, --expect, then display. Checks
    // work on the line as received; stripping and time stamps affect only what is shown.
    void handle_line(const std::string& line) {
        // An acknowledgement echoes the command and must carry its CRC.
        bool echo = false;
        // After "Who?." was sent, "Who?.OK." followed by its digits is an echo: the line starts
        // with the five characters sent and "OK." comes right after. Other lines with a wrong CRC
        // can be marked but do not change the exit status.
        for (const auto& s : sent)
            if (line.size() >= s.size() + 3 && line.compare(0, s.size(), s) == 0 &&
                line.compare(s.size(), 3, "OK.") == 0)
                echo = true;
        const qlrt::LineCrc crc = qlrt::line_crc(line);
        const bool ok = crc == qlrt::LineCrc::Ok;
        // The test is for anything other than Ok, not just for Bad, so an echo cannot pass on
        // another result of line_crc().
        if (echo && !ok) {
            // During an interactive session a message on standard error would land in the line
            // being edited.
            if (!interactive) {
                const std::string msg = "qlrt-term: wrong CRC in reply: " + line + "\n";  // the line may hold NULs
                std::fwrite(msg.data(), 1, msg.size(), stderr);
            }
            bad_crc = true;
        }
        // The CRC digits are still in the line here, even with --strip-crc, so an expression such
        // as "OK\.$" does not find "OK." when four digits follow it.
        if (expect && !matched &&
            std::regex_search(line.begin(), line.begin() + std::ptrdiff_t(std::min(line.size(), kMatchedLength)),
                              *expect))
            matched = true;
        // The view points into `line` and is used up before this method returns. The four
        // characters cut are the CRC digits.
        const std::string_view text = (strip && ok) ? std::string_view(line).substr(0, line.size() - 4) : line;
        if (!stamps) {
            print(text);
            return;
        }
        std::string shown;
        shown.append("[").append(clock()).append("] ").append(text);
        if (crc == qlrt::LineCrc::Bad) shown += "  <- wrong CRC";
        print(shown);
    }

    void feed(const char* data, size_t n) {
        lines.feed(std::string_view(data, n), [this](const std::string& l) { handle_line(l); });
        lines.warn_overlong("qlrt-term");
    }

    // Reads from the device until `ms` milliseconds pass (or, when `until_match`,
    // until a line matches --expect). False when the device fails.
    bool pump(int ms, bool until_match = false) {
        // The deadline is fixed on entry, so a board that keeps sending cannot prolong the wait.
        const auto until = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            // Tested before the time, so a match in the last data read ends the wait as a match
            // even if the deadline has passed meanwhile.
            if (until_match && matched) return true;
            // A stop request is no device failure, hence true; callers find out by asking
            // stop_requested() themselves.
            if (qlrt::stop_requested()) return true;
            // Rounds down to whole milliseconds: with less than one left the wait is over.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return true;
            pollfd p{fd, POLLIN, 0};
            const int r = poll(&p, 1, static_cast<int>(left));
            // A signal interrupted the wait; going round again looks at the stop request and
            // recomputes the time left.
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return false;
            if (r == 0) return true;
            if (!take_input(p.revents)) return false;
        }
    }

    // Reads what the device has, after poll() told `revents` of it; false when
    // the device failed or closed.
    bool take_input(short revents) {
        // A hang-up may come while data is still waiting. As long as POLLIN is set the data is
        // read first, and the failure is reported on a later call.
        if ((revents & (POLLHUP | POLLERR)) && !(revents & POLLIN)) return false;
        // Also the normal case when poll() woke up for standard input or timed out and the device
        // has nothing.
        if (!(revents & POLLIN)) return true;
        char buf[512];
        // One read per call; whatever exceeds the buffer makes the next poll() return at once.
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) feed(buf, static_cast<size_t>(n));
        else if (n == 0 || (errno != EAGAIN && errno != EINTR)) return false;
        return true;
    }

    // Writes the whole frame or returns false when the device fails.
    bool send(const std::string& text) {
        const std::string f = qlrt::frame_command(text);
        // write() may accept only part of the frame; the next round continues at this offset.
        size_t off = 0;
        while (off < f.size()) {
            const ssize_t n = write(fd, f.data() + off, f.size() - off);
            if (n > 0) off += static_cast<size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
            else pump(1);
        }
        // Recorded without framing, because handle_line() compares it with the start of the reply.
        sent.push_back(text);
        return true;
    }
};

// The local answer to "help": the board's commands, values in hexadecimal.
std::vector<std::string> help_lines() {
    std::vector<std::string> out = {"Commands of the board (values in hexadecimal; Tab completes the words):"};
    for (const qlrt::BoardCommand& c : qlrt::kBoardCommands) {
        std::string l = "  " + std::string(c.word) + std::string(c.args);
        // Pads to column 38 so that the descriptions line up, but leaves at least two spaces: an
        // entry of 20 characters grows to 38, one of 40 to 42.
        l.resize(std::max<size_t>(l.size() + 2, 38), ' ');
        out.push_back(l + std::string(c.what));
    }
    out.emplace_back("Replies and report lines: docs/commands.md");
    return out;
}

bool is_help(const std::string& c) { return c == "help" || c == "help."; }

// Refusing control characters keeps LF and CR, which delimit a frame, out of the text. An empty
// text passes; the callers that read lines drop those beforehand.
bool command_ok(const std::string& c) {
    if (c.size() > qlrt::kMaxCommandText) return false;
    for (unsigned char ch : c)
        if (ch < 0x20 || ch > 0x7F) return false;
    return true;
}

// Takes the command lines out of what standard input gave so far (all of it
// once the input ended): one a line, without trailing carriage returns, empty
// lines left out. A line that is not a command line is counted in `skipped`.
std::vector<std::string> take_commands(std::string& in, bool eof, unsigned& skipped) {
    std::vector<std::string> out;
    size_t nl;
    // Without a newline the rest stays in `in` for the next call, unless the input has ended.
    // "Who?.\r\nUAR" yields "Who?." and keeps "UAR"; at the end of input "UAR" is returned as
    // well.
    while ((nl = in.find('\n')) != std::string::npos || (eof && !in.empty())) {
        std::string c = in.substr(0, nl == std::string::npos ? in.size() : nl);
        // Removed before the line is judged, so that the `continue` paths below also make
        // progress.
        in.erase(0, nl == std::string::npos ? in.size() : nl + 1);
        while (!c.empty() && c.back() == '\r') c.pop_back();
        if (c.empty()) continue;
        if (!command_ok(c)) {
            // Added to, not reset: the caller sets the start value.
            ++skipped;
            continue;
        }
        out.push_back(std::move(c));
    }
    return out;
}

// ---- interactive session ----

Term* g_term = nullptr;
// Readline's line callback takes no context argument, so on_readline() reports through these
// globals, and the loop in run_interactive() reads them.
bool g_eof = false;
bool g_link_failed = false;

// Called by readline from rl_callback_read_char() with each finished line, or with null at the end
// of input.
void on_readline(char* line) {
    if (!line) {
        g_eof = true;
        // Gives the terminal its normal settings back; run_interactive() then skips its own
        // removal.
        rl_callback_handler_remove();
        return;
    }
    std::string c = line;
    // The handler owns the line readline allocated. Freed right after the copy, it cannot leak
    // through the returns below.
    std::free(line);
    while (!c.empty() && (c.back() == ' ' || c.back() == '\t')) c.pop_back();
    if (c.empty()) return;
    // Before the checks, so that a refused line can be recalled and corrected.
    add_history(c.c_str());
    if (is_help(c)) {  // readline has left the prompt's line: print plainly
        for (const std::string& l : help_lines()) std::printf("%s\n", l.c_str());
        std::fflush(stdout);
        return;
    }
    if (!command_ok(c)) {
        g_term->print("qlrt-term: not sent: a command line holds at most " + std::to_string(qlrt::kMaxCommandText) +
                      " printable characters");
        return;
    }
    if (!g_term->send(c)) g_link_failed = true;
}

// Empty when HOME is unset or empty; the session then neither reads nor writes a history.
std::string history_file() {
    const char* home = std::getenv("HOME");
    return home && *home ? std::string(home) + "/.qlrt_term_history" : std::string();
}

// Tab completion of the command words; '.' and '=' belong to the word.
char* next_command_word(const char* text, int state) {
    // Readline calls this with state 0 for a new word and then with other values until it gets
    // null; position and prefix must therefore survive between calls.
    static size_t i;
    static std::string_view prefix;
    if (state == 0) {
        i = 0;
        prefix = text;
    }
    while (i < std::size(qlrt::kBoardCommands)) {
        const std::string_view w = qlrt::kBoardCommands[i++].word;
        // Readline frees each match, so it has to be a malloc'ed copy. strndup() takes the length
        // because a string_view need not end in a NUL.
        if (w.substr(0, prefix.size()) == prefix) return strndup(w.data(), w.size());
    }
    return nullptr;
}

char** complete_command(const char* text, int start, int) {
    rl_attempted_completion_over = 1;  // no file names
    // Readline would otherwise add a space after a unique match. It restores its default before
    // each completion, so this has to be set here every time.
    rl_completion_append_character = '\0';
    // Only the first word of the line is a command word.
    if (start != 0) return nullptr;
    return rl_completion_matches(text, next_command_word);
}

// Returns false when the device failed, in reading or in sending; end of input, a stop request and
// the timeout all count as success.
bool run_interactive(Term& t, std::optional<double> timeout) {
    g_term = &t;
    const std::string hist = history_file();
    using_history();
    stifle_history(1000);
    if (!hist.empty()) read_history(hist.c_str());
    // Readline then leaves signals to the handlers main() has already set up.
    rl_catch_signals = 0;
    rl_basic_word_break_characters = const_cast<char*>(" \t");
    rl_attempted_completion_function = complete_command;
    // Shows the prompt at once, so history, completion and g_term are set up before it.
    rl_callback_handler_install("qlrt> ", on_readline);
    // Half a second becomes 500 ms. Without a timeout the end is the largest time point, which is
    // only compared with, never calculated with.
    const auto end = timeout ? Clock::now() + std::chrono::milliseconds(std::llround(*timeout * 1000))
                             : Clock::time_point::max();
    bool ok = true;
    while (ok && !g_eof && !g_link_failed && !qlrt::stop_requested() && Clock::now() < end) {
        pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {t.fd, POLLIN, 0}};
        // Wakes up at least every 100 ms, so a timeout or stop request is noticed even when
        // neither side sends anything.
        const int r = poll(p, 2, 100);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (!t.take_input(p[1].revents)) ok = false;
        // A hang-up is passed on too, so that readline meets the end of input and calls
        // on_readline() with null.
        if (p[0].revents & (POLLIN | POLLHUP)) rl_callback_read_char();
    }
    if (!g_eof) rl_callback_handler_remove();
    std::fputc('\n', stdout);
    if (!hist.empty()) write_history(hist.c_str());
    t.interactive = false;  // what follows prints plainly
    return ok && !g_link_failed;
}

struct Options {
    std::string device = "/dev/ttyACM0";
    int wait_ms = 300;
    bool strip = false;
    bool stamps = false;
    // The text is kept beside the compiled form for the checks in parse_args() and the message in
    // main().
    std::optional<std::string> expect;
    std::optional<std::regex> expect_re;
    // Unset means 5 seconds with --expect and no limit without it.
    std::optional<double> timeout;
    std::vector<std::string> commands;
};

// Returns -1 when the arguments are good, else the exit status (0 after
// --help or --version, 2 on a usage error, with its message on standard error).
int parse_args(int argc, char** argv, Options& o) {
    const qlrt::ToolInfo tool{"qlrt-term", kUsage};
    const int r = qlrt::read_options(
        tool, argc, argv,
        {
            qlrt::text('d', "device", "a serial device", o.device),
            qlrt::value('w', "wait", "milliseconds, 0 to 600000", qlrt::whole(0, 600000, o.wait_ms)),
            qlrt::flag(0, "strip-crc", o.strip),
            qlrt::flag(0, "timestamps", o.stamps),
            qlrt::value('e', "expect", "a regular expression",
                        [&](const std::string& v, std::string&) {
                            o.expect = v;
                            return true;
                        }),
            qlrt::value('t', "timeout", "seconds, above 0 and at most 86400",
                        [&](const std::string& v, std::string&) {
                            const auto s = qlrt::parse_decimal(v, 0, 86400);
                            // parse_decimal() gets 0 as its lower bound, so zero is excluded here.
                            if (s && *s > 0) o.timeout = *s;
                            return s && *s > 0;
                        }),
        },
        [&](const std::string& c, std::string&) {
            o.commands.push_back(c);
            return true;
        });
    if (r >= 0) return r;
    // One bad COMMAND rejects the whole call before the device is opened, whereas a bad line from
    // standard input is merely skipped.
    for (const auto& c : o.commands) {
        for (unsigned char ch : c)
            if (ch < 0x20 || ch > 0x7F)
                return qlrt::usage_error(tool.name, "command lines hold printable characters only");
        if (c.size() > qlrt::kMaxCommandText)
            return qlrt::usage_error(tool.name, "a command line holds at most " +
                                                    std::to_string(qlrt::kMaxCommandText) + " characters, not " +
                                                    std::to_string(c.size()));
    }
    // Length and counts are checked before the expression is compiled, since the compiler is what
    // they protect.
    if (o.expect && o.expect->size() > kMaxExpect)
        return qlrt::usage_error(tool.name, "--expect: at most " + std::to_string(kMaxExpect) + " characters");
    if (o.expect && !counts_in_range(*o.expect))
        return qlrt::usage_error(tool.name, "--expect: back-references and repeat counts have at most " +
                                                std::to_string(kMaxCountDigits) + " digits");
    if (o.expect) {
        try {
            o.expect_re.emplace(*o.expect);
        } catch (const std::regex_error&) {
            return qlrt::usage_error(tool.name, "--expect: not a regular expression: " + qlrt::quoted(*o.expect));
        }
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (const int r = parse_args(argc, argv, opt); r >= 0) return r;
    const std::string& device = opt.device;
    const int wait_ms = opt.wait_ms;
    const bool strip = opt.strip;
    const bool stamps = opt.stamps;
    const std::optional<std::string>& expect = opt.expect;
    const std::optional<std::regex>& expect_re = opt.expect_re;
    const std::optional<double> timeout = opt.timeout;
    const std::vector<std::string>& commands = opt.commands;

    Term t;
    t.strip = strip;
    t.expect = expect_re;
    // With --expect the session is not interactive even on a terminal: commands then come from
    // standard input in the plain loop.
    t.interactive = commands.empty() && !expect && isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
    t.stamps = stamps || t.interactive;
    try {
        t.fd = qlrt::open_board_link(device);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qlrt-term: %s\n", e.what());
        return 1;
    }
    qlrt::catch_stop_signals({});

    // Taken after the device is open, so the time needed to open it does not count against
    // --timeout.
    const auto started = Clock::now();
    // With --expect the timeout does not cut the commands short; it limits the final wait below.
    auto session_over = [&] {
        return qlrt::stop_requested() ||
               (timeout && !expect && Clock::now() - started >= std::chrono::duration<double>(*timeout));
    };
    bool ok = true;
    if (t.interactive) {
        ok = run_interactive(t, timeout);
    } else if (!commands.empty()) {
        for (const auto& c : commands) {
            if (session_over()) break;
            if (is_help(c)) {
                for (const std::string& l : help_lines()) std::printf("%s\n", l.c_str());
                continue;
            }
            // After a failure `ok` stays false and the short circuit keeps further commands from
            // being sent.
            ok = ok && t.send(c) && t.pump(wait_ms);
        }
    } else {
        // Commands from standard input while the board's lines are printed as they come.
        std::string in;
        bool eof = false;
        while (ok && !eof && !session_over()) {
            pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {t.fd, POLLIN, 0}};
            // Without a timeout there is nothing to check periodically, so poll() may block; a
            // signal ends it with EINTR and session_over() is asked again.
            if (poll(p, 2, timeout ? 100 : -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (!t.take_input(p[1].revents)) ok = false;
            // When the writer closes a pipe, poll() may report a hang-up without POLLIN; the read
            // then returns 0 and ends the input.
            if (p[0].revents & (POLLIN | POLLHUP)) {
                char buf[512];
                const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
                if (n <= 0) eof = true;
                else in.append(buf, static_cast<size_t>(n));
                unsigned skipped = 0;
                for (const std::string& c : take_commands(in, eof, skipped)) {
                    if (is_help(c)) {
                        for (const std::string& l : help_lines()) std::printf("%s\n", l.c_str());
                        continue;
                    }
                    // Lines that arrived together go out one after another without a wait; their
                    // replies are read in later rounds or in the final wait.
                    ok = ok && t.send(c);
                }
                for (; skipped; --skipped)
                    std::fprintf(stderr, "qlrt-term: skipped a line that is not a command line\n");
            }
        }
    }
    if (ok && expect) {
        const double wait_s = timeout.value_or(5.0);
        // The time spent on commands counts: with the default of 5 seconds and 0.9 already gone,
        // 4.1 remain. If nothing is left, the wait is 0 and the result depends on `matched` alone.
        const auto left = std::chrono::duration<double>(wait_s) - (Clock::now() - started);
        const int left_ms = int(std::max(0.0, std::chrono::duration<double, std::milli>(left).count()));
        if (!t.matched) ok = t.pump(left_ms, true);
    } else if (ok && !session_over()) {
        // Gives replies to the last commands time to arrive, also after an interactive session
        // ended with Ctrl-D.
        ok = t.pump(wait_ms);
    }
    // Must come before the exit status is worked out: an unfinished last line can still match
    // --expect or carry a wrong CRC.
    t.lines.flush([&t](const std::string& l) { t.handle_line(l); });
    t.lines.report_overlong("qlrt-term");
    if (!ok) std::fprintf(stderr, "qlrt-term: lost the connection to %s\n", device.c_str());
    close(t.fd);
    // A lost device or a wrong CRC takes precedence over a missing match, so status 3 means that
    // neither occurred.
    if (!ok || t.bad_crc) return 1;
    if (expect && !t.matched) {
        std::fprintf(stderr, "qlrt-term: no line matched --expect %s\n", expect->c_str());
        return 3;
    }
    return 0;
}
