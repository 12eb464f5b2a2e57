// qlrt-log: the board's device log (Modbus answers in the SPI flash) as CSV,
// from a flash image or read from a board over its serial link, with an
// optional plot through gnuplot.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qlrt/board_link.h"
#include "qlrt/flash_log.h"
#include "qlrt/options.h"
#include "qlrt/stop_signals.h"

namespace {

const char kUsage[] =
    "Usage: qlrt-log [OPTIONS] IMAGE\n"
    "       qlrt-log [OPTIONS] --device PATH\n"
    "Prints the device log of a QL.R.T. board as CSV: one row per written slot of the\n"
    "SPI flash, from a flash image file (qlrt-sim --flash) or read from a board.\n"
    "\n"
    "Columns: slot, serial, port (UART0 or UART1), address, function, byte_count (of the\n"
    "Modbus answer), reg0 ... reg35 (register values, empty past the answer's count),\n"
    "crc_ok (yes when the answer's own CRC holds), note. Records that do not decode\n"
    "have a note beginning \"undecodable:\" and empty answer fields; the board's flash\n"
    "test records have the note \"flash test record\".\n"
    "\n"
    "Options:\n"
    "  -d, --device PATH   read the log from the board on serial device PATH (for example\n"
    "                      /dev/ttyACM0 or the virtual board's --usb path) with the flash\n"
    "                      read command, from slot 0 up to the first unwritten slot.\n"
    "                      Blank slots with records after them (a board that started\n"
    "                      its log over an older one erases ahead of itself) are read\n"
    "                      again; those still blank get a row with the note \"erased\n"
    "                      while read\", and standard error names them\n"
    "  -o, --output FILE   write the CSV to FILE instead of standard output\n"
    "      --plot FILE     draw the register values over the serial number into the PNG\n"
    "                      image FILE, one panel per port (needs gnuplot)\n"
    "  -f, --follow        after the rows there are, print each record as it is written,\n"
    "                      until interrupted (SIGINT or SIGTERM)\n"
    "      --interval MS   how often --follow looks for new records (default 250)\n"
    "  -h, --help          show this help and exit\n"
    "      --version       show the version and exit\n"
    "\n"
    "A progress bar goes to standard error while a board is read, when that is a terminal.\n"
    "\n"
    "Exit status: 0 on success, 1 if the image, the board or gnuplot fails, 2 on a usage\n"
    "error.\n";

// The note of a slot the board erased while it was read.
constexpr char kErasedNote[] = "erased while read";

// An empty string means that the option was not given. After parse_args has returned -1, exactly
// one of image and device is filled, and main picks the source by looking at device alone.
struct Options {
    std::string image;
    std::string device;
    std::string output;
    std::string plot;
    bool follow = false;
    int interval_ms = 250;
};

constexpr char kTool[] = "qlrt-log";
int usage_error(const std::string& msg) { return qlrt::usage_error(kTool, msg); }

// ---- records in, rows out ----

class Sink {
public:
    explicit Sink(FILE* out) : out_(out) {}
    void header() { put(qlrt::csv_header()); }
    void record(const qlrt::FlashRecord& r) {
        put(qlrt::csv_row(r));
        if (r.kind == qlrt::FlashRecord::Kind::Undecodable) undecodable_.push_back(r.slot);
        if (r.kind == qlrt::FlashRecord::Kind::Answer) answers_.push_back(r);
    }
    // A row made elsewhere.
    void line(const std::string& row) { put(row); }
    bool ok() const { return ok_; }
    const std::vector<qlrt::FlashRecord>& answers() const { return answers_; }
    void report_undecodable() const {
        if (undecodable_.empty()) return;
        std::string list;
        for (size_t i = 0; i < undecodable_.size() && i < 10; ++i)
            list += (i ? ", " : "") + std::to_string(undecodable_[i]);
        if (undecodable_.size() > 10) list += ", ...";
        std::fprintf(stderr, "qlrt-log: %zu record%s do%s not decode (slot%s %s)\n", undecodable_.size(),
                     undecodable_.size() == 1 ? "" : "s", undecodable_.size() == 1 ? "es" : "",
                     undecodable_.size() == 1 ? "" : "s", list.c_str());
    }

private:
    void put(const std::string& s) {
        // Flushing after each row lets a reader at the other end of a pipe see followed records at
        // once, and brings a full disk or a closed pipe to light at the row concerned instead of
        // at fclose.
        if (std::fwrite(s.data(), 1, s.size(), out_) != s.size() || std::fflush(out_) != 0) ok_ = false;
    }
    FILE* out_;
    bool ok_ = true;
    std::vector<unsigned> undecodable_;
    std::vector<qlrt::FlashRecord> answers_;
};

// ---- flash image ----

std::optional<std::vector<uint8_t>> read_image(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::vector<uint8_t> img;
    // Room for the file as it stands (a flash image is rarely the whole 8 MiB).
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        img.reserve(std::min(size_t(st.st_size), size_t{qlrt::kFlashSize} + 1));
    char buf[1 << 16];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        img.insert(img.end(), buf, buf + in.gcount());
        if (img.size() > qlrt::kFlashSize) {
            error = path + " is larger than the 8 MiB flash";
            return std::nullopt;
        }
    }
    if (in.bad()) {
        error = "cannot read " + path;
        return std::nullopt;
    }
    return img;
}

// What --follow prints of an image that changes: a slot again once its record
// has changed and then stayed the same for one look (a record being programmed
// is not caught half-written).
class FollowedImage {
public:
    // The record area a slot held when it was printed.
    void shown(unsigned slot, const std::vector<uint8_t>& area) { shown_[slot] = area; }
    // The slots of `image` to print now, in slot order.
    std::vector<unsigned> look(const std::vector<uint8_t>& image) {
        std::vector<unsigned> out;
        for (unsigned k = 0; size_t{k} * qlrt::kSlotSize + qlrt::kRecordSize <= image.size(); ++k) {
            const uint8_t* p = image.data() + size_t{k} * qlrt::kSlotSize;
            if (qlrt::record_erased(p)) {
                shown_.erase(k);
                seen_.erase(k);
                continue;
            }
            const auto holds = [p](const std::vector<uint8_t>& area) {
                return std::equal(area.begin(), area.end(), p);
            };
            auto s = shown_.find(k);
            if (s != shown_.end() && holds(s->second)) {
                seen_.erase(k);  // back to what was printed: a change starts afresh
                continue;
            }
            auto prev = seen_.find(k);
            if (prev != seen_.end() && holds(prev->second)) {
                out.push_back(k);
                shown_[k] = std::move(prev->second);
                seen_.erase(prev);
            } else {
                seen_[k].assign(p, p + qlrt::kRecordSize);
            }
        }
        return out;
    }

private:
    // Both maps go by slot number. shown_ has the area last printed, seen_ an area that differs
    // from it and waits for a second look to confirm it.
    std::map<unsigned, std::vector<uint8_t>> shown_, seen_;
};

int run_image(const Options& o, Sink& sink) {
    std::string error;
    auto img = read_image(o.image, error);
    if (!img) {
        std::fprintf(stderr, "qlrt-log: %s\n", error.c_str());
        return 1;
    }
    sink.header();
    FollowedImage followed;
    for (unsigned k : qlrt::used_slots(img->data(), img->size())) {
        const uint8_t* p = img->data() + size_t{k} * qlrt::kSlotSize;
        sink.record(qlrt::decode_record(k, p));
        followed.shown(k, std::vector<uint8_t>(p, p + qlrt::kRecordSize));
    }
    if (!o.follow) return sink.ok() ? 0 : 1;

    while (!qlrt::stop_requested() && sink.ok()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(o.interval_ms));
        auto now = read_image(o.image, error);
        if (!now) continue;  // being replaced: look again later
        for (unsigned k : followed.look(*now))
            sink.record(qlrt::decode_record(k, now->data() + size_t{k} * qlrt::kSlotSize));
    }
    return sink.ok() ? 0 : 1;
}

// ---- a board over its serial link ----

// One byte of a flash read reply: " Flash_A Data[1F] is 0A " (index, value).
bool parse_data_line(const std::string& l, unsigned& index, unsigned& value) {
    static const char kHead[] = " Flash_A Data[";
    if (l.rfind(kHead, 0) != 0) return false;
    // sizeof counts the terminating zero too, so one is taken off. That leaves i at 14, the place
    // of the first index digit.
    size_t i = sizeof kHead - 1;
    // Reads exactly two upper-case hex digits at i and moves i past them, so the calls below
    // continue where the last one stopped. "1F" gives 1 * 16 + 15 = 31; a single digit or a
    // lower-case letter makes it fail.
    auto hex = [&](unsigned& v) {
        unsigned digits = 0;
        v = 0;
        for (; i < l.size() && digits < 2; ++i, ++digits) {
            const char c = l[i];
            if (c >= '0' && c <= '9') v = v * 16 + unsigned(c - '0');
            else if (c >= 'A' && c <= 'F') v = v * 16 + unsigned(c - 'A' + 10);
            else break;
        }
        return digits == 2;
    };
    // i never passes the end of the line, because hex() stops there, so compare() and the later
    // substr() cannot throw on a line that was cut short.
    if (!hex(index) || l.compare(i, 5, "] is ") != 0) return false;
    i += 5;
    if (!hex(value)) return false;
    // The single trailing space has to be there and be the last character. It shows that the value
    // is complete and that no other text has run into the line.
    return l.substr(i) == " ";
}

// The reply to one flash read of n bytes, line by line: one data line per
// byte, the lowest address last.
class FlashReadReply {
public:
    // -1 marks a byte that has not come yet. It lies outside 0 to 255, so a received 0x00 or 0xFF
    // cannot be mistaken for a gap.
    explicit FlashReadReply(unsigned n) : got_(n, -1) {}
    // Takes a line; true once the lowest address has come (the reply is over).
    bool take(const std::string& line) {
        unsigned index = 0, value = 0;
        // Lines of other kinds and indexes beyond the requested length are passed over, so
        // unrelated board output does not spoil a reply.
        if (parse_data_line(line, index, value) && index < got_.size()) {
            // Only the first arrival of an index counts. A repeated line replaces the value but
            // cannot make have_ reach the full count while another byte is still absent.
            if (got_[index] < 0) ++have_;
            got_[index] = int(value);
            // Index 0 ends the reply even if earlier lines were lost. bytes() then finds have_ too
            // small and returns nothing, which makes BoardReader::read ask again.
            if (index == 0) done_ = true;
        }
        return done_;
    }
    // The bytes, once every one has come.
    std::optional<std::vector<uint8_t>> bytes() const {
        if (have_ != got_.size()) return std::nullopt;
        std::vector<uint8_t> out(got_.size());
        for (size_t i = 0; i < got_.size(); ++i) out[i] = uint8_t(got_[i]);
        return out;
    }

private:
    std::vector<int> got_;
    size_t have_ = 0;
    bool done_ = false;
};

class BoardReader {
public:
    explicit BoardReader(const std::string& path) : link_(path) {}

    // The identity line within a few seconds: the link leads to a board.
    bool hello() {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (!link_.send_command("Who?.")) return false;
            const auto until = Clock::now() + std::chrono::seconds(1);
            while (Clock::now() < until) {
                if (!pump(50)) return false;
                for (; !lines_.empty(); lines_.pop_front())
                    if (lines_.front() == "I am Torvik QL.R.T.44FE") {
                        lines_.clear();
                        return true;
                    }
            }
        }
        return false;
    }

    // Asks for `n` bytes (1 to 255) at flash address `addr`; replies come in
    // the order of the requests.
    bool request(uint32_t addr, unsigned n) {
        char cmd[64];
        std::snprintf(cmd, sizeof cmd, "SFA.R8Add=%X.DATA=%02X.", addr, n);
        return link_.send_command(cmd);
    }

    // The reply of n bytes that comes next: its lines run from index n - 1
    // down to 0. nullopt when another reply's line comes first (this one was
    // lost or cut short; that line stays for the next reply), when nothing
    // comes for 3 s, or when the link fails (failed() tells).
    std::optional<std::vector<uint8_t>> reply(unsigned n) {
        FlashReadReply r(n);
        int expected = int(n) - 1;
        auto quiet_since = Clock::now();
        while (expected >= 0) {
            if (lines_.empty()) {
                if (Clock::now() - quiet_since > std::chrono::seconds(3)) return std::nullopt;
                if (!pump(50)) {
                    link_failed_ = true;
                    return std::nullopt;
                }
                if (!lines_.empty()) quiet_since = Clock::now();
                continue;
            }
            unsigned index = 0, value = 0;
            if (!parse_data_line(lines_.front(), index, value)) {
                lines_.pop_front();  // another line of the board's (a test record's address)
                continue;
            }
            if (int(index) != expected) return std::nullopt;
            r.take(lines_.front());
            lines_.pop_front();
            --expected;
        }
        return r.bytes();
    }

    // Drops what the board still sends, until it has been quiet for `ms`.
    bool settle(int ms) {
        lines_.clear();
        for (auto quiet_since = Clock::now(); Clock::now() - quiet_since < std::chrono::milliseconds(ms);) {
            std::string in;
            if (!link_.read_some(in, 20)) return false;
            if (!in.empty()) quiet_since = Clock::now();
        }
        return true;
    }

    bool link_failed() const { return link_failed_; }
    void report() const { splitter_.report_overlong("qlrt-log"); }

private:
    using Clock = std::chrono::steady_clock;

    bool pump(int ms) {
        std::string in;
        if (!link_.read_some(in, ms)) return false;
        splitter_.feed(in, [&](const std::string& l) { lines_.push_back(l); });
        splitter_.warn_overlong("qlrt-log");
        return true;
    }

    qlrt::SerialLink link_;
    qlrt::LineSplitter splitter_;
    std::deque<std::string> lines_;
    bool link_failed_ = false;
};

// The log's slots read in ascending order, kWindow reads in flight. The reads
// of one window ask for lengths of their own (the record and 0 to kWindow - 1
// bytes more, by slot), so a reply lost or cut short shows at the first line
// of the next one instead of lending it its lines. Each read takes the whole
// record at once: the board copies it out of the flash before it lists it,
// so a record is never seen half-programmed.
class SlotReader {
public:
    static constexpr unsigned kWindow = 8;
    static constexpr int kAttempts = 3;

    SlotReader(BoardReader& board, unsigned end) : board_(board), end_(end) {}

    // Starts the stream at `slot`, dropping reads still in flight.
    bool start(unsigned slot) {
        if (!stop()) return false;
        next_send_ = slot;
        return true;
    }
    // The record of the next slot of the stream; nullopt when the board does
    // not answer (after kAttempts).
    std::optional<std::vector<uint8_t>> next() {
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            while (flight_.size() < kWindow && next_send_ < end_) {
                if (!board_.request(next_send_ * qlrt::kSlotSize, length(next_send_))) return std::nullopt;
                flight_.push_back(next_send_++);
            }
            if (flight_.empty()) return std::nullopt;
            const unsigned slot = flight_.front();
            if (auto bytes = board_.reply(length(slot))) {
                flight_.pop_front();
                bytes->resize(qlrt::kRecordSize);
                return bytes;
            }
            if (board_.link_failed()) return std::nullopt;
            // Start again at this slot once the board has finished the rest.
            flight_.clear();
            if (!board_.settle(200)) return std::nullopt;
            next_send_ = slot;
        }
        return std::nullopt;
    }
    // One slot alone, outside the stream (which must be stopped).
    std::optional<std::vector<uint8_t>> read_alone(unsigned slot) {
        const unsigned saved_end = end_;
        end_ = slot + 1;
        next_send_ = slot;
        auto r = next();
        end_ = saved_end;
        return r;
    }
    // Takes the replies of the reads in flight; false when the link fails.
    bool stop() {
        bool clean = true;
        for (; !flight_.empty(); flight_.pop_front())
            if (!board_.reply(length(flight_.front()))) clean = false;
        return clean || board_.settle(200);
    }

private:
    static unsigned length(unsigned slot) { return qlrt::kRecordSize + slot % kWindow; }

    BoardReader& board_;
    unsigned end_;
    unsigned next_send_ = 0;
    std::deque<unsigned> flight_;
};

class Progress {
public:
    // Looked up once. When standard error is no terminal, the three methods print nothing, which
    // keeps control characters out of log files.
    Progress() : tty_(::isatty(STDERR_FILENO) == 1) {}
    void show(const char* what, unsigned done, unsigned total) {
        if (!tty_) return;
        constexpr unsigned kWidth = 30;
        // Multiplies before dividing, since done / total alone would be 0 until the end: 45 of 120
        // gives 1350 / 120 = 11 marks of 30. A total of 0 shows a full bar and avoids a division
        // by zero.
        const unsigned filled = total ? done * kWidth / total : kWidth;
        std::string bar(filled, '#');
        bar.resize(kWidth, '.');
        // The carriage return puts the new text over the old one, and the escape sequence clears
        // what a longer earlier text leaves behind.
        std::fprintf(stderr, "\rqlrt-log: %s [%s] %u/%u\033[K", what, bar.c_str(), done, total);
        std::fflush(stderr);
    }
    void count(const char* what, unsigned n) {
        if (!tty_) return;
        std::fprintf(stderr, "\rqlrt-log: %s %u\033[K", what, n);
        std::fflush(stderr);
    }
    void done() {
        if (tty_) std::fputs("\r\033[K", stderr);
    }

private:
    bool tty_;
};

// The row of a slot whose record the board erased while the log was read.
std::string erased_row(unsigned slot) {
    const std::string header = qlrt::csv_header();
    const size_t commas = size_t(std::count(header.begin(), header.end(), ','));
    return std::to_string(slot) + std::string(commas, ',') + kErasedNote + "\n";
}

// The first slot of the sector after the next one: the board's erase-ahead
// keeps the rest of the sector it writes in and the next sector blank, so a
// log that goes on past a blank stretch starting at `slot` has a record there.
unsigned past_erase_ahead(unsigned slot) {
    constexpr unsigned kSlotsPerSector = 4;
    return (slot / kSlotsPerSector + 2) * kSlotsPerSector;
}

int run_device(const Options& o, Sink& sink) {
    std::unique_ptr<BoardReader> board;
    try {
        board = std::make_unique<BoardReader>(o.device);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qlrt-log: %s\n", e.what());
        return 1;
    }
    auto fail = [&](const std::string& what) {
        board->report();
        std::fprintf(stderr, "qlrt-log: %s on %s\n", what.c_str(), o.device.c_str());
        return 1;
    };
    if (!board->hello()) return fail("no identity line from a board");
    Progress progress;
    const unsigned slots = qlrt::kFlashSize / qlrt::kSlotSize;
    SlotReader reader(*board, slots);
    sink.header();
    // The log runs from slot 0 up to its first unwritten slot, which the
    // board's erase-ahead keeps blank: unless records follow the blank
    // stretch, as on a board that started its log afresh over an older one
    // (its erase-ahead then runs through the records being read). Blank slots
    // with records after them are read once more, and those still blank are
    // named; none is left out silently.
    std::vector<unsigned> blank;  // since the last record
    std::vector<unsigned> erased;
    unsigned k = 0;
    const char* const kNoAnswer = "no answer to the flash read command";
    for (; k < slots && !qlrt::stop_requested(); ++k) {
        progress.count("slots read:", k);
        auto rec = reader.next();
        if (!rec) return progress.done(), fail(kNoAnswer);
        if (qlrt::record_erased(rec->data())) {
            blank.push_back(k);
            if (k >= past_erase_ahead(blank.front())) break;  // the end of the log
            continue;
        }
        const bool odd_serial = unsigned((*rec)[0] << 8 | (*rec)[1]) != k;
        if (blank.empty() && !odd_serial) {
            sink.record(qlrt::decode_record(k, rec->data()));
            continue;
        }
        // Out of the stream: the blank slots again, and a record whose serial
        // is not its slot (a reply taken for another's would show so).
        if (!reader.stop()) return progress.done(), fail(kNoAnswer);
        for (unsigned b : blank) {
            auto again = reader.read_alone(b);
            if (!again) return progress.done(), fail(kNoAnswer);
            if (qlrt::record_erased(again->data())) {
                sink.line(erased_row(b));
                erased.push_back(b);
            } else {
                sink.record(qlrt::decode_record(b, again->data()));
            }
        }
        blank.clear();
        if (odd_serial) {
            rec = reader.read_alone(k);
            if (!rec) return progress.done(), fail(kNoAnswer);
        }
        sink.record(qlrt::decode_record(k, rec->data()));
        if (!reader.start(k + 1)) return progress.done(), fail(kNoAnswer);
    }
    if (!reader.stop()) return progress.done(), fail(kNoAnswer);
    progress.done();
    if (!erased.empty()) {
        std::string list;
        for (size_t i = 0; i < erased.size() && i < 16; ++i) list += (i ? ", " : "") + std::to_string(erased[i]);
        if (erased.size() > 16) list += ", ...";
        std::fprintf(stderr, "qlrt-log: the board erased %zu slot%s while the log was read (slot%s %s): %s\n",
                     erased.size(), erased.size() == 1 ? "" : "s", erased.size() == 1 ? "" : "s", list.c_str(),
                     "their records are lost");
    }
    // Following starts where the board writes: the first blank slot.
    unsigned used = blank.empty() ? k : blank.front();
    while (o.follow && !qlrt::stop_requested() && sink.ok() && used < slots) {
        auto rec = reader.read_alone(used);
        if (!rec) return fail(kNoAnswer);
        if (qlrt::record_erased(rec->data())) {
            std::this_thread::sleep_for(std::chrono::milliseconds(o.interval_ms));
            continue;
        }
        sink.record(qlrt::decode_record(used, rec->data()));
        ++used;
    }
    board->report();
    return sink.ok() ? 0 : 1;
}

// ---- plot ----

std::string gnuplot_string(const std::string& s) {
    // Within single quotes gnuplot takes backslashes literally, and a quote is written twice, so
    // it's becomes 'it''s'. A line break cannot be expressed this way, which is why parse_args
    // refuses one.
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') q += '\'';
        q += c;
    }
    return q + "'";
}

// The gnuplot script that draws `panels` (title, data file) into the PNG file
// `png`: one panel per port, max_regs register columns.
std::string plot_script(const std::string& png, const std::vector<std::pair<std::string, std::string>>& panels,
                        unsigned max_regs) {
    std::string script = "set terminal pngcairo size 1400," + std::to_string(panels.size() > 1 ? 1000 : 560) +
                         " font 'sans,10'\n"
                         "set output " +
                         gnuplot_string(png) +
                         "\n"
                         "set datafile missing 'NaN'\n"
                         "set grid\nset palette rgbformulae 33,13,10\nunset colorbox\n"
                         "set xlabel 'serial number'\n"
                         "set ylabel 'register value'\n"
                         "set key outside right top vertical maxrows 18 font 'sans,8'\n";
    if (panels.empty()) {
        script +=
            "set title 'QL.R.T. device log: no Modbus answers'\n"
            "unset key\nset xrange [0:1]\nset yrange [0:1]\nplot 2 notitle\n";
    } else {
        script += "set multiplot layout " + std::to_string(panels.size()) + ",1 title 'QL.R.T. device log'\n";
        for (const auto& [title, file] : panels) {
            script += "set title " + gnuplot_string(title + " answers") + "\n";
            script += "plot for [i=2:" + std::to_string(max_regs + 1) + "] " + gnuplot_string(file) +
                      " using 1:i with linespoints pointtype 7 pointsize 0.4 linecolor palette frac (i-2)/" +
                      std::to_string(std::max(1u, max_regs - 1)) + ".0 title sprintf('reg%d', i-2)\n";
        }
        script += "unset multiplot\n";
    }
    return script;
}

int plot(const std::string& png, const std::vector<qlrt::FlashRecord>& answers) {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char dir_template[] = "/tmp/qlrt-log.XXXXXX";
    if (!::mkdtemp(dir_template)) {
        std::fprintf(stderr, "qlrt-log: cannot make a folder for the plot data: %s\n", std::strerror(errno));
        return 1;
    }
    const std::string dir = dir_template;
    std::vector<std::pair<std::string, std::string>> panels;  // title, data file
    unsigned max_regs = 0;
    for (unsigned tag : {1u, 2u}) {
        const std::string file = dir + "/uart" + std::to_string(tag - 1) + ".dat";
        // Closed at the end of each turn of the loop, so the data is written out before gnuplot
        // opens the file.
        std::ofstream out(file);
        unsigned rows = 0;
        for (const auto& r : answers) {
            if (r.tag != tag || r.registers.empty()) continue;
            out << r.serial;
            for (unsigned i = 0; i < qlrt::kPolledRegisters; ++i) {
                // Each row gets kPolledRegisters values, with NaN in place of the missing ones. A
                // short answer then leaves gaps in the curves and does not shift or remove
                // columns.
                out << ' ';
                if (i < r.registers.size()) out << r.registers[i];
                else out << "NaN";
            }
            out << '\n';
            ++rows;
            if (r.registers.size() > max_regs) max_regs = unsigned(r.registers.size());
        }
        // A port without rows gets no panel, although its file has been created; that is why the
        // clean-up below removes both names.
        if (rows) panels.emplace_back(tag == 1 ? "UART0" : "UART1", file);
    }
    const std::string script = plot_script(png, panels, max_regs);
    // popen starts a shell, so it succeeds even when gnuplot is not installed. That failure shows
    // only in the status from pclose, and the initial -1 covers popen itself failing.
    FILE* gp = ::popen("gnuplot", "w");
    int status = -1;
    if (gp) {
        std::fwrite(script.data(), 1, script.size(), gp);
        // Waits until gnuplot has ended. The data files must not be removed earlier, as gnuplot
        // reads them while it runs the script.
        status = ::pclose(gp);
    }
    for (const char* f : {"/uart0.dat", "/uart1.dat"}) std::remove((dir + f).c_str());
    ::rmdir(dir.c_str());
    if (status != 0) {
        std::fprintf(stderr, "qlrt-log: gnuplot failed (the Debian package gnuplot-nox provides it)\n");
        return 1;
    }
    return 0;
}

// Returns -1 when the arguments are good, else the exit status (0 after
// --help or --version, 2 on a usage error, with its message on standard error).
int parse_args(int argc, char** argv, Options& o) {
    const int r = qlrt::read_options(
        {kTool, kUsage}, argc, argv,
        {
            qlrt::text('d', "device", "a serial device", o.device),
            qlrt::text('o', "output", "a file name", o.output),
            qlrt::value(0, "plot", "a PNG file name",
                        [&](const std::string& v, std::string& why) {
                            // gnuplot's strings end at a line break.
                            if (v.find_first_of("\r\n") != std::string::npos)
                                why = "--plot needs a file name without line breaks";
                            if (v.empty() || !why.empty()) return false;
                            o.plot = v;
                            return true;
                        }),
            qlrt::flag('f', "follow", o.follow),
            qlrt::value(0, "interval", "10 to 60000 milliseconds", qlrt::whole(10, 60000, o.interval_ms)),
        },
        [&](const std::string& a, std::string& why) {
            if (!o.image.empty()) why = "more than one image";
            o.image = a;
            return why.empty();
        });
    if (r >= 0) return r;
    if (o.image.empty() == o.device.empty())
        return usage_error(o.image.empty() ? "give a flash image or --device"
                                           : "give either a flash image or --device");
    if (o.follow && !o.plot.empty()) return usage_error("--plot draws a finished log; it does not go with --follow");
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (const int r = parse_args(argc, argv, o); r >= 0) return r;

    qlrt::catch_stop_signals({.ignore_pipe = true});

    FILE* out = stdout;
    if (!o.output.empty()) {
        out = std::fopen(o.output.c_str(), "w");
        if (!out) {
            std::fprintf(stderr, "qlrt-log: cannot write %s: %s\n", o.output.c_str(), std::strerror(errno));
            return 1;
        }
    }
    Sink sink(out);
    int status = o.device.empty() ? run_image(o, sink) : run_device(o, sink);
    sink.report_undecodable();
    if (!sink.ok()) {
        std::fprintf(stderr, "qlrt-log: cannot write the CSV%s\n", o.output.empty() ? "" : (" to " + o.output).c_str());
        status = 1;
    }
    if (out != stdout) std::fclose(out);
    if (status == 0 && !o.plot.empty()) status = plot(o.plot, sink.answers());
    return status;
}
