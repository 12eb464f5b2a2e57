// qlrt-log: flash log records decoded into CSV rows, from an image that
// qlrt-sim wrote and from the virtual board over its USB link.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "crc.h"
#include "log_support.h"
#include "qlrt/flash_log.h"

namespace {

using tool::SimProcess;
using tool::TempDir;

// ---- records ----

// A record as the board writes it: serial, tag, the answer, ".", zeros.
std::vector<uint8_t> record(unsigned serial, uint8_t tag, std::vector<uint8_t> answer) {
    // The serial goes in high byte first, then the port tag, so the answer starts at offset 3;
    // tests that patch single bytes count from there.
    std::vector<uint8_t> r = {uint8_t(serial >> 8), uint8_t(serial), tag};
    r.insert(r.end(), answer.begin(), answer.end());
    r.push_back(0x2E);
    // The resize works both ways: it pads a short record with zeros and cuts a long one, so the
    // result is exactly kRecordSize bytes whatever the answer's length.
    r.resize(qlrt::kRecordSize, 0);
    return r;
}

std::vector<uint8_t> answer(const std::vector<uint16_t>& regs, uint8_t function = 3) {
    std::vector<uint8_t> a = {0xAA, function, uint8_t(regs.size() * 2)};
    for (uint16_t v : regs) {
        a.push_back(uint8_t(v >> 8));
        a.push_back(uint8_t(v));
    }
    const uint16_t crc = test::crc16_modbus(std::string_view(reinterpret_cast<const char*>(a.data()), a.size()));
    a.push_back(uint8_t(crc));
    a.push_back(uint8_t(crc >> 8));
    return a;
}

// Emits one comma per polled register whether or not there is a value, so a short answer keeps the
// later columns in place: {1, 2} gives ",1,2" and then bare commas.
std::string regs_cells(std::vector<uint16_t> regs) {
    std::string s;
    for (unsigned i = 0; i < qlrt::kPolledRegisters; ++i) s += "," + (i < regs.size() ? std::to_string(regs[i]) : "");
    return s;
}

TEST(FlashLogRecords, DecodeToRowsAndOddRecordsAreNamed) {
    std::vector<uint16_t> regs36;
    for (unsigned i = 0; i < 36; ++i) regs36.push_back(uint16_t(i * 1000 + 7));
    auto bad_crc = record(4, 1, answer(regs36));
    bad_crc[3 + 75] ^= 0x01;
    auto extra = record(5, 2, answer({1, 2}));  // two bytes arrived after the answer
    extra.insert(extra.begin() + 3 + 9, {0x11, 0x22});
    extra.resize(qlrt::kRecordSize);
    auto cut = record(6, 1, answer(std::vector<uint16_t>(40, 9)));  // 85 bytes: past the record
    cut.resize(qlrt::kRecordSize);
    std::vector<uint8_t> test_record = {0, 9, 2, 3, 4, 5, 6, 7};
    test_record.resize(qlrt::kRecordSize, 0xFF);
    auto exception = record(10, 1, {0xAA, 0x83, 0x02, 0xC0, 0xF1});
    auto dirty_tail = record(11, 2, answer({5}));
    dirty_tail[86] = 0x40;

    const std::string none = regs_cells({});
    struct Case {
        const char* what;
        unsigned slot;
        std::vector<uint8_t> bytes;
        std::string row;
    } cases[] = {
        {"36-register answer", 3, record(3, 1, answer(regs36)), "3,3,UART0,170,3,72" + regs_cells(regs36) + ",yes,\n"},
        {"answer CRC broken", 4, bad_crc, "4,4,UART0,170,3,72" + regs_cells(regs36) + ",no,\n"},
        {"serial not the slot", 8, record(7, 2, answer({1, 2})),
         "8,7,UART1,170,3,4" + regs_cells({1, 2}) + ",yes,serial number 7 in slot 8\n"},
        {"bytes after the answer", 5, extra,
         "5,5,UART1,170,3,4" + regs_cells({1, 2}) + ",yes,2 bytes after the answer\n"},
        {"tail not zero", 11, dirty_tail, "11,11,UART1,170,3,2" + regs_cells({5}) + ",yes,tail byte 86 is 0x40\n"},
        {"answer longer than the record", 6, cut,
         "6,6,UART0,,," + none + ",,undecodable: answer of 85 bytes cut off by the record\n"},
        {"test writer", 9, test_record, "9,9,,,," + none + ",,flash test record\n"},
        {"port tag", 12, record(12, 7, answer({1})), "12,12,,,," + none + ",,undecodable: port tag 0x07\n"},
        {"exception answer", 10, exception,
         "10,10,UART0,,," + none + ",,\"undecodable: function 0x83, not a register read answer\"\n"},
        {"byte count odd", 13, record(13, 2, {0xAA, 3, 3, 0, 0, 0, 0, 0}),
         "13,13,UART1,,," + none + ",,undecodable: byte count 3\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.bytes.size(), qlrt::kRecordSize);
        EXPECT_FALSE(qlrt::record_erased(c.bytes.data()));
        EXPECT_EQ(qlrt::csv_row(qlrt::decode_record(c.slot, c.bytes.data())), c.row);
    }
    const std::vector<uint8_t> erased(qlrt::kRecordSize, 0xFF);
    EXPECT_TRUE(qlrt::record_erased(erased.data()));
}

// ---- the program ----

struct LogRun {
    int status = -1;
    std::string out, err;
};

LogRun qlrt_log(const TempDir& dir, std::vector<std::string> args) {
    SimProcess p(dir, SimProcess::Program{std::string(QLRT_BIN_DIR) + "/qlrt-log"}, std::move(args));
    LogRun r;
    // An empty result from wait becomes -1, a status no test here expects, so such a run fails at
    // the caller's status check.
    r.status = p.wait(120).value_or(-1);
    r.out = p.out();
    r.err = p.err();
    return r;
}

// getline drops the newline and yields no extra empty line after the last one, so the size is the
// header plus the number of records.
std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Splits at every comma and ignores quotes, so it suits only rows whose note is not quoted.
std::vector<std::string> cells_of(const std::string& row) {
    std::vector<std::string> out;
    std::string cell;
    for (char c : row) {
        if (c == ',') {
            out.push_back(cell);
            cell.clear();
        } else {
            cell += c;
        }
    }
    // The last cell has no comma after it. Pushing it here keeps an empty note as a cell of its
    // own, which the cell count of 44 relies on.
    out.push_back(cell);
    return out;
}

TEST(QlrtLog, ThirtySecondsOfTheVirtualBoardGiveSixtyRowsOfWhatTheDevicesServed) {
    TempDir dir;
    const std::string image = dir / "flash.img";
    // Two ports polled once a second give 60 records in 30 s; the extra half second keeps the end
    // of the run away from a poll.
    const tool::RunResult sim = tool::run_sim(dir, {"--flash", image, "--for", "30.5"}, 120);
    ASSERT_EQ(sim.status, 0) << sim.err;
    const auto img = tool::read_file(image);
    ASSERT_TRUE(img);

    const std::string png = dir / "log.png";
    const LogRun r = qlrt_log(dir, {image, "--plot", png});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto rows = lines_of(r.out);
    ASSERT_EQ(rows.size(), 61u) << r.out;
    // csv_header ends with a newline that lines_of has removed from the row, so the last character
    // is cut off before comparing.
    EXPECT_EQ(rows[0], qlrt::csv_header().substr(0, qlrt::csv_header().size() - 1));
    // Indexed by port tag, 1 or 2, with element 0 unused. Zero means that no record of the port
    // has been seen yet.
    unsigned tenths_before[3] = {0, 0, 0};
    for (unsigned k = 0; k < 60; ++k) {
        SCOPED_TRACE("slot " + std::to_string(k));
        const tool::LogRecord want = tool::record_at(*img, k);
        ASSERT_EQ(want.fault, "");
        const auto cells = cells_of(rows[k + 1]);
        ASSERT_EQ(cells.size(), 6u + 36 + 2);
        EXPECT_EQ(cells[0], std::to_string(k));
        EXPECT_EQ(cells[1], std::to_string(k));
        EXPECT_EQ(cells[2], want.tag == 1 ? "UART0" : "UART1");
        EXPECT_EQ(cells[3] + " " + cells[4] + " " + cells[5], "170 3 72");
        // The built-in device serves register r as r × 1000 plus the tenths
        // of a second since power-on; each port is polled once a second.
        const unsigned tenths = std::stoul(cells[6]);
        // Register 0 is 0 × 1000 plus the tenths, so its cell gives the time that the other 35
        // registers must agree with: at 12 tenths, register 3 reads 3012.
        for (unsigned reg = 0; reg < 36; ++reg) {
            EXPECT_EQ(cells[6 + reg], std::to_string(want.registers[reg]));
            EXPECT_EQ(cells[6 + reg], std::to_string(reg * 1000 + tenths));
        }
        if (tenths_before[want.tag]) {
            EXPECT_EQ(tenths, tenths_before[want.tag] + 10);
        }
        tenths_before[want.tag] = tenths;
        EXPECT_EQ(cells[42], "yes");
        EXPECT_EQ(cells[43], "");
    }
    const auto picture = tool::read_file(png);
    ASSERT_TRUE(picture);
    ASSERT_GT(picture->size(), 10000u);
    // A PNG file starts with the byte 0x89 and then the letters, so the comparison skips the first
    // byte.
    EXPECT_EQ(std::string(picture->begin() + 1, picture->begin() + 4), "PNG");
}

TEST(QlrtLog, BrokenRecordsAreListedNotSkipped) {
    TempDir dir;
    const std::string image = dir / "flash.img";
    std::vector<uint8_t> img(qlrt::kFlashSize, 0xFF);
    auto put = [&](unsigned slot, std::vector<uint8_t> rec) {
        std::copy(rec.begin(), rec.end(), img.begin() + slot * qlrt::kSlotSize);
    };
    auto good = record(0, 1, answer({1, 2, 3}));
    put(0, good);
    auto broken = record(1, 2, answer({4, 5, 6}));
    broken[7] ^= 0x10;  // register 0 low byte: 4 becomes 20
    put(1, broken);
    put(2, record(2, 9, answer({1})));
    put(8000, record(3, 1, answer({7})));  // an earlier run, beyond a gap
    std::ofstream(image, std::ios::binary)
        .write(reinterpret_cast<const char*>(img.data()), std::streamsize(img.size()));

    const LogRun r = qlrt_log(dir, {image});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto rows = lines_of(r.out);
    ASSERT_EQ(rows.size(), 5u) << r.out;
    EXPECT_EQ(rows[1], "0,0,UART0,170,3,6" + regs_cells({1, 2, 3}) + ",yes,");
    EXPECT_EQ(rows[2], "1,1,UART1,170,3,6" + regs_cells({20, 5, 6}) + ",no,");
    EXPECT_EQ(rows[3], "2,2,,,," + regs_cells({}) + ",,undecodable: port tag 0x09");
    EXPECT_EQ(rows[4], "8000,3,UART0,170,3,2" + regs_cells({7}) + ",yes,serial number 3 in slot 8000");
    EXPECT_EQ(r.err, "qlrt-log: 1 record does not decode (slot 2)\n");
}

TEST(QlrtLog, UsageAndErrors) {
    TempDir dir;
    const LogRun help = qlrt_log(dir, {"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* opt : {"--device PATH", "--output FILE", "--plot FILE", "--follow", "Exit status"})
        EXPECT_NE(help.out.find(opt), std::string::npos) << opt;
    const std::string big = dir / "big.img";
    std::ofstream(big, std::ios::binary).write(std::string(qlrt::kFlashSize + 1, '\xFF').data(), qlrt::kFlashSize + 1);
    // Status 2 stands for a command line that is refused, 1 for a valid one whose image or device
    // cannot be used.
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{}, 2},
        {{"--bogus", "x.img"}, 2},
        {{"a.img", "b.img"}, 2},
        {{"a.img", "--device", "/dev/null"}, 2},
        {{"a.img", "--follow", "--plot", "x.png"}, 2},
        {{"a.img", "--interval", "5"}, 2},
        {{"--plot"}, 2},
        {{dir / "missing.img"}, 1},
        {{big}, 1},
        {{"--device", dir / "no-such-tty"}, 1},
        {{"--device", "/dev/null"}, 1},  // no board answers there
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        const LogRun r = qlrt_log(dir, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        // Not even the CSV header may appear on standard output when the run fails.
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err, "");
    }
}

TEST(QlrtLog, BoardReadAndFollowGiveTheRowsOfTheImage) {
    TempDir dir;
    const std::string image = dir / "flash.img";
    const std::string usb = dir / "ttyACM0";
    SimProcess sim(dir, {"--flash", image, "--usb", usb, "--for", "9.5"});
    ASSERT_TRUE(sim.made(usb, 10)) << sim.err();
    // Follow the image while the board writes it.
    SimProcess follow(dir, SimProcess::Program{std::string(QLRT_BIN_DIR) + "/qlrt-log"},
                      {image, "--follow", "--interval", "50"});
    // Read the board once it has logged a few records.
    std::vector<std::string> board_rows;
    // Each attempt reads the board afresh and replaces the rows, until there are the header and at
    // least six records. The board is still logging, and every read must succeed regardless.
    for (int attempt = 0; attempt < 100 && board_rows.size() < 7; ++attempt) {
        const LogRun r = qlrt_log(dir, {"--device", usb});
        ASSERT_EQ(r.status, 0) << r.err;
        board_rows = lines_of(r.out);
    }
    ASSERT_GE(board_rows.size(), 7u);
    // The simulator has to finish before the image is read as a whole; 9.5 s of two ports make 18
    // records, 19 rows with the header.
    ASSERT_EQ(sim.wait(60), 0) << sim.err();
    // The last record is in the image; give the follower a few looks at it.
    const LogRun whole = qlrt_log(dir, {image});
    ASSERT_EQ(whole.status, 0) << whole.err;
    const auto image_rows = lines_of(whole.out);
    ASSERT_EQ(image_rows.size(), 19u);
    follow.until([&] { return lines_of(follow.out()).size() >= image_rows.size(); }, 10);
    // The follower is stopped here rather than waited for; its output is then compared in full, so
    // a repeated or missing row fails.
    follow.stop();
    EXPECT_EQ(lines_of(follow.out()), image_rows);
    // The board was read in mid-run, so its rows are compared with the start of the image's rows,
    // not with all of them.
    for (size_t i = 0; i < board_rows.size(); ++i) EXPECT_EQ(board_rows[i], image_rows[i]) << "row " << i;
}

// A board started over an older log writes its own from slot 0, its
// erase-ahead blanking the sectors ahead of it: reading it gives a row for
// every slot up to the old log's end, new records, old ones, and the slots
// erased meanwhile named, none left out. The board runs in real time while the
// read takes what the machine gives it, so what the board has touched is read
// off the image once the read is over.
TEST(QlrtLog, ABoardThatStartedItsLogOverAnOlderOneLosesNoSlotSilently) {
    TempDir dir;
    const std::string image = dir / "flash.img", old_image = dir / "old.img", usb = dir / "ttyACM0";
    constexpr unsigned kOld = 200;
    std::vector<uint8_t> old(qlrt::kFlashSize, 0xFF);
    for (unsigned k = 0; k < kOld; ++k) {
        const auto r = record(k, 2, answer(std::vector<uint16_t>(36, uint16_t(k * 3 + 1))));
        std::copy(r.begin(), r.end(), old.begin() + std::ptrdiff_t(k) * qlrt::kSlotSize);
    }
    for (const std::string& f : {image, old_image})
        std::ofstream(f, std::ios::binary)
            .write(reinterpret_cast<const char*>(old.data()), std::streamsize(old.size()));
    const LogRun old_log = qlrt_log(dir, {old_image});
    ASSERT_EQ(old_log.status, 0) << old_log.err;
    const auto old_rows = lines_of(old_log.out);
    ASSERT_EQ(old_rows.size(), kOld + 1);

    SimProcess sim(dir, {"--flash", image, "--usb", usb, "--for", "120"});
    ASSERT_TRUE(sim.made(usb, 10)) << sim.err();
    const auto changed = [&](const tool::Bytes& img, unsigned k) {
        const auto at = std::ptrdiff_t(k) * qlrt::kSlotSize;
        return !std::equal(old.begin() + at, old.begin() + at + qlrt::kSlotSize, img.begin() + at);
    };
    // Its first record is in slot 0, and its erase-ahead has blanked sectors 0 and 1 (slots 0 to 7).
    ASSERT_TRUE(tool::wait_until(
        [&] {
            const auto img = tool::read_file(image);
            return img && changed(*img, 0) && !tool::slot_erased(*img, 0);
        },
        120));
    const LogRun r = qlrt_log(dir, {"--device", usb});
    ASSERT_EQ(r.status, 0) << r.err;
    // The board only moves forward: a slot it has not touched by now it had not touched during the read.
    const auto after = tool::read_file(image);
    ASSERT_TRUE(after);
    const auto touched = [&](unsigned k) { return changed(*after, k); };
    const auto rows = lines_of(r.out);
    ASSERT_EQ(rows.size(), kOld + 1) << r.out;
    EXPECT_EQ(rows[0], old_rows[0]);
    std::string erased;
    unsigned n_erased = 0;
    for (unsigned k = 0; k < kOld; ++k) {
        SCOPED_TRACE("slot " + std::to_string(k));
        const auto cells = cells_of(rows[k + 1]);
        ASSERT_EQ(cells[0], std::to_string(k));
        if (!touched(k)) {
            EXPECT_EQ(rows[k + 1], old_rows[k + 1]) << "the old log stands where the board has not been";
        } else if (cells.back() == "erased while read") {
            EXPECT_EQ(rows[k + 1], std::to_string(k) + std::string(cells.size() - 1, ',') + "erased while read");
            erased += (erased.empty() ? "" : ", ") + std::to_string(k);
            ++n_erased;
        } else if (rows[k + 1] != old_rows[k + 1]) {
            EXPECT_EQ(cells[1], std::to_string(k)) << "a new record of the board's";
        }
    }
    // Slot 7 was blank when the read began: unless the board wrote it before the read came to it, it is named.
    const auto row7 = cells_of(rows[8]);
    if (row7.back() != "erased while read") {
        EXPECT_NE(rows[8], old_rows[8]) << "slot 7 read as the old record it no longer held";
        EXPECT_EQ(row7[1], "7");
    }
    if (n_erased > 0) {
        EXPECT_NE(r.err.find("while the log was read (slot" + std::string(n_erased > 1 ? "s " : " ") + erased +
                             "): their records are lost"),
                  std::string::npos)
            << r.err;
    } else {
        EXPECT_EQ(r.err.find("their records are lost"), std::string::npos) << r.err;
    }
}

// A scripted board whose log is an image: one flash read reply goes missing
// and one stops halfway. The reads in flight are told apart by their lengths,
// so neither lends its lines to another: both slots are read again and the
// rows are the image's own.
TEST(QlrtLog, AReplyLostOrCutShortInThePipelineIsReadAgain) {
    TempDir dir;
    const std::string image = dir / "flash.img";
    std::vector<uint8_t> img(qlrt::kFlashSize, 0xFF);
    for (unsigned k = 0; k < 30; ++k) {
        const auto r = record(k, uint8_t(1 + k % 2), answer(std::vector<uint16_t>(36, uint16_t(k * 11))));
        std::copy(r.begin(), r.end(), img.begin() + std::ptrdiff_t(k) * qlrt::kSlotSize);
    }
    std::ofstream(image, std::ios::binary)
        .write(reinterpret_cast<const char*>(img.data()), std::streamsize(img.size()));
    const LogRun want = qlrt_log(dir, {image});
    ASSERT_EQ(want.status, 0) << want.err;

    tool::FakeBoard board;
    ASSERT_FALSE(board.path().empty());
    SimProcess log(dir, SimProcess::Program{std::string(QLRT_BIN_DIR) + "/qlrt-log"}, {"--device", board.path()});
    ASSERT_TRUE(board.heard(test::framed("Who?."), 30)) << board.received();
    ASSERT_TRUE(board.say(test::framed("I am Torvik QL.R.T.")));
    const std::regex read("\nSFA\\.R8Add=([0-9A-F]+)\\.DATA=([0-9A-F]+)\\.[0-9A-F]{4}\r");
    size_t answered = 0;  // of what the tool sent
    unsigned reads = 0;
    while (log.running()) {
        board.heard("\x01", 0.005);  // takes what the tool sent meanwhile
        std::string reply;
        for (std::smatch m;;) {
            const std::string in = board.received().substr(answered);
            if (!std::regex_search(in, m, read)) break;
            answered += size_t(m.position(0) + m.length(0));
            const uint32_t addr = uint32_t(std::stoul(m[1], nullptr, 16));
            const unsigned n = unsigned(std::stoul(m[2], nullptr, 16));
            // The third read gets no reply; the twelfth (after the reads
            // in flight have been taken and the stream started again) half.
            if (++reads == 3) continue;
            for (unsigned k = n; k-- > (reads == 12 ? n / 2 : 0);) {
                char line[40];
                std::snprintf(line, sizeof line, "\n Flash_A Data[%02X] is %02X \r", k, img[addr + k]);
                reply += line;
            }
        }
        if (!reply.empty()) {
            ASSERT_TRUE(board.say(reply));
        }
    }
    ASSERT_EQ(log.wait(10), 0) << log.err();
    EXPECT_EQ(log.out(), want.out);
    EXPECT_GT(reads, 40u) << "the slots of the two broken replies were read again";
}

}  // namespace
