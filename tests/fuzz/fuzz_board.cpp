#include "fuzz_board.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sim/spi_flash.h"
#include "sim/usb.h"
#include "sim/usb_host.h"
#include "usb_dev_serial.h"

// libFuzzer's coverage counters (one byte an edge), where the build has them.
extern "C" {
extern uint8_t __start___sancov_cntrs[] __attribute__((weak, visibility("hidden")));
extern uint8_t __stop___sancov_cntrs[] __attribute__((weak, visibility("hidden")));
int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
}

namespace fuzz {

namespace {

// Texts the firmware sends with no line framing of their own.
constexpr std::string_view kUnframed[] = {"Please initial UART1 before used", "Please initial UART7 before used"};

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

std::string shown(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

constexpr std::string_view kIdentityText = "I am Torvik QL.R.T.";

}  // namespace

void fail(std::string_view what, std::string_view detail) {
    std::fprintf(stderr, "fuzz invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
    if (!detail.empty()) {
        if (detail.size() > 2000) {
            std::fprintf(stderr, "  %s\n  ...\n", shown(detail.substr(0, 600)).c_str());
            detail = detail.substr(detail.size() - 1400);
        }
        std::fprintf(stderr, "  %s\n", shown(detail).c_str());
    }
    std::abort();
}

void check_lines(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        bool unframed = false;
        for (std::string_view u : kUnframed)
            if (s.substr(i, u.size()) == u) {
                i += u.size();
                unframed = true;
                break;
            }
        if (unframed) continue;
        if (s[i] != '\n') fail("a line does not open with a line feed", s.substr(i, 200));
        const size_t end = s.find('\r', i + 1);
        if (end == std::string_view::npos) {
            // The rest of the stream is still on its way; it must not break off a line.
            const std::string_view rest = s.substr(i + 1);
            if (rest.find('\n') != std::string_view::npos) fail("a line feed inside a line", rest);
            return;
        }
        const std::string_view text = s.substr(i + 1, end - i - 1);
        // The protocol's text range is 0x20-0x7F (the receive paths take DEL as text).
        for (unsigned char c : text)
            if (c < 0x20 || c > 0x7F) fail("a line holds a control or 8-bit character", text);
        if (text.size() >= 5 && text[text.size() - 5] == '.' &&
            is_hex_digit(text[text.size() - 4]) && is_hex_digit(text[text.size() - 3]) &&
            is_hex_digit(text[text.size() - 2]) && is_hex_digit(text[text.size() - 1])) {
            const std::string_view body = text.substr(0, text.size() - 4);
            if (crc_digits(body) != text.substr(text.size() - 4)) fail("a line with a wrong CRC", text);
        }
        i = end + 1;
    }
}

namespace {

// A record's packet (kPacket bytes after the header) is a stretch of `sent`
// from some answer start on: the whole stretch to the record's end, or a part
// of at least `need` bytes that the full stop and zeros follow.
bool record_matches(std::string_view rec, std::string_view sent, size_t need) {
    constexpr size_t kHeader = 3, kPacket = 84;
    const std::string_view packet = rec.substr(kHeader, kPacket);
    for (size_t pos = sent.find('\xAA'); pos != std::string_view::npos; pos = sent.find('\xAA', pos + 1)) {
        size_t k = 0;
        while (k < kPacket && pos + k < sent.size() && sent[pos + k] == packet[k]) ++k;
        if (k == kPacket) return true;
        for (size_t j = std::max<size_t>(need, 1); j <= k; ++j) {
            if (packet[j] != '.') continue;
            bool zeros = true;
            for (size_t i = j + 1; i < kPacket && zeros; ++i) zeros = packet[i] == 0;
            if (zeros) return true;
        }
    }
    return false;
}

}  // namespace

void check_log(const uint8_t* flash, size_t size, const std::string* sent) {
    constexpr size_t kSlot = 1024, kRecord = 87;
    bool ended = false;
    for (size_t k = 0; k * kSlot + kSlot <= size; ++k) {
        const uint8_t* r = flash + k * kSlot;
        bool erased = true;
        for (size_t i = 0; i < kSlot && erased; ++i) erased = r[i] == 0xFF;
        if (erased) {
            ended = true;
            continue;
        }
        char where[64];
        std::snprintf(where, sizeof where, "slot %zu", k);
        const std::string_view rec(reinterpret_cast<const char*>(r), kRecord);
        if (ended) fail("a record after an unwritten slot", where);
        if (static_cast<size_t>(r[0] << 8 | r[1]) != k) fail("a record with the serial number of another slot", where);
        if (r[2] != 1 && r[2] != 2) fail("a record with an unknown port tag", rec);
        if (r[3] != 0xAA || r[4] != 0x03 || r[5] == 0) fail("a record that is no device answer", rec);
        const size_t need = static_cast<size_t>(r[5]) + 5;
        if (sent) {
            if (!record_matches(rec, sent[r[2] - 1], need))
                fail("a record that holds part of an answer or bytes its device did not send", rec);
        } else {
            // The packet (at least byte count + 5 bytes), the full stop, zeros.
            size_t n = 0;
            for (size_t m = kRecord - 3; m-- > 0;) {
                bool tail_zero = true;
                for (size_t i = 4 + m; i < kRecord && tail_zero; ++i) tail_zero = r[i] == 0;
                if (r[3 + m] == '.' && tail_zero) {
                    n = m;
                    break;
                }
            }
            // No full stop with zeros behind it: the packet filled the record (84
            // bytes or more; later bytes of the same pass are appended too).
            if (n != 0 && n < need) fail("a record that holds part of an answer", rec);
        }
        for (size_t i = kRecord; i < kSlot; ++i)
            if (r[i] != 0xFF) fail("a slot written past its record", where);
    }
}

FreshBoard::FreshBoard(sim::BoardOptions options) : board_(std::make_unique<sim::Board>(std::move(options))) {
    sim::Board& b = *board_;
    b.power_on();
    if (!b.usb_host) fail("the board has no USB host");
    // Steps of a few milliseconds: the host model works by itself, the loop only looks.
    for (int i = 0; i < 500 && !b.usb_host->enumerated() && !b.stopped(); ++i) b.run_for(sim::ms(4));
    if (!b.usb_host->enumerated()) fail("the USB host did not enumerate the board", b.stop_reason());
    for (int i = 0; i < 100 && (!g_bUSBConfigured || b.usb_host->control_busy()) && !b.stopped(); ++i)
        b.run_for(sim::ms(1));
    collect();
    out_.clear();
    all_.clear();
}

FreshBoard::~FreshBoard() = default;

void FreshBoard::collect() {
    const std::string got = board_->usb_received();
    out_ += got;
    all_ += got;
}

void FreshBoard::device_sends(unsigned uart, std::string_view bytes) {
    if (uart > 1) fail("no device of the log on that port");
    devices_are_the_input_ = true;
    device_sent_[uart] += bytes;
    board_->uart_send(uart, bytes);
}

void FreshBoard::send(std::string_view text) { board_->usb_send(framed(text)); }
void FreshBoard::send_raw(std::string_view bytes) { board_->usb_send(bytes); }

void FreshBoard::settle(sim::Cycles limit) {
    // A link kept busy on purpose is given a little time, not the whole limit.
    const bool idle = board_->run_until_idle(sim::ms(5), must_settle ? limit : std::min(limit, sim::ms(30)));
    collect();
    if (board_->stopped()) fail("the virtual core stopped", board_->stop_reason());
    if (!idle && must_settle) fail("the board did not settle", all_.substr(all_.size() > 600 ? all_.size() - 600 : 0));
}

std::string FreshBoard::take_output() {
    collect();
    std::string s;
    s.swap(out_);
    return s;
}

void FreshBoard::check_after(bool log_is_the_firmwares) {
    settle(sim::seconds(2));
    // A partial frame the input left open is closed by the line feed of Who?.
    (void)take_output();
    send("Who?.");
    settle();
    std::string answer = take_output();
    // Behind a flood of diagnostic lines the answer may take a while; lost is lost.
    for (int i = 0; i < 50 && answer.find(framed(kIdentityText)) == std::string::npos; ++i) {
        board_->run_for(sim::ms(20));
        answer += take_output();
    }
    if (answer.find(framed(kIdentityText)) == std::string::npos) fail("the board does not answer Who?. afterwards", answer);
    check_lines(all_);
    if (log_is_the_firmwares && board_->flash) {
        // The board starts from an erased flash: past the last byte programmed, all is erased.
        size_t end = 0;
        for (const auto& p : board_->flash->program_log()) end = std::max<size_t>(end, p.addr + p.length);
        const size_t slot = 1024;
        check_log(board_->flash->contents(), std::min<size_t>(sim::SpiFlash::kSize, (end + slot - 1) / slot * slot),
                  devices_are_the_input_ ? device_sent_ : nullptr);
    }
}


namespace {

// The board an input runs on is a copy made by fork. Forking the fuzzer
// itself would copy its page tables every time (tens of megabytes of corpus
// and feature tables), so a small process of its own holds the booted board:
// the keeper, started from this program's file at the first input. For every
// input the keeper forks a runner, which runs the input on its copy of the
// board, hands its coverage counters back through shared memory and ends.
//
//   fuzzer --input--> keeper --fork--> runner --counters, status--> fuzzer
enum class Role { Fuzzer, Booting, Runner };
Role g_role = Role::Fuzzer;
FreshBoard* g_board = nullptr;  // in the keeper and its runners

constexpr const char* kKeeperEnv = "QLRT_FUZZ_KEEPER";
constexpr size_t kMaxInput = size_t(4) << 20;

uint8_t* counters() { return __start___sancov_cntrs; }

size_t counter_bytes() {
    const uint8_t* begin = __start___sancov_cntrs;
    const uint8_t* end = __stop___sancov_cntrs;
    return begin && end > begin ? static_cast<size_t>(end - begin) : 0;
}

// One mapping shared by the three: the input, the runner's counters, and the
// counters of the boot (taken once, with the first input).
struct Shared {
    uint64_t size;
    uint32_t done;        // the runner got through the input and its checks
    uint32_t boot_ready;  // the keeper has put the boot's counters in
    uint8_t data[kMaxInput];
    uint8_t counters[1];  // counter_bytes() for the runner, then as many for the boot
};

size_t shared_bytes() { return sizeof(Shared) + 2 * counter_bytes(); }

Shared* map_shared(int fd) {
    void* p = ::mmap(nullptr, shared_bytes(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        std::perror("fuzz: shared mapping");
        std::abort();
    }
    return static_cast<Shared*>(p);
}

bool read_all(int fd, void* p, size_t n) {
    auto* b = static_cast<uint8_t*>(p);
    while (n) {
        const ssize_t r = ::read(fd, b, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        b += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool write_all(int fd, const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    while (n) {
        const ssize_t r = ::write(fd, b, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        b += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Calls the target with the input in the shared mapping, copied to a buffer
// of its own size (so a read past its end is caught).
void run_target(const Shared& s) {
    std::vector<uint8_t> copy(s.data, s.data + s.size);
    LLVMFuzzerTestOneInput(copy.data(), copy.size());
}

[[noreturn]] void keeper_main(int shm_fd, int from_fuzzer, int to_fuzzer) {
    Shared* s = map_shared(shm_fd);
    const size_t n = counter_bytes();
    uint8_t* const boot = s->counters + n;
    for (;;) {
        char go;
        if (!read_all(from_fuzzer, &go, 1)) ::_exit(0);  // the fuzzer is gone
        if (!g_board) {
            g_role = Role::Booting;
            run_target(*s);  // makes the board and sets it up; runs no input
            if (!g_board) ::_exit(71);
            if (n) {
                std::memcpy(boot, counters(), n);
                std::memset(counters(), 0, n);
            }
            s->boot_ready = 1;
        }
        s->done = 0;
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid < 0) {
            std::perror("fuzz: fork");
            ::_exit(72);
        }
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            g_role = Role::Runner;
            run_target(*s);
            if (n) std::memcpy(s->counters, counters(), n);
            s->done = 1;
            std::fflush(nullptr);
            ::_exit(0);
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0)
            if (errno != EINTR) ::_exit(73);
        if (!write_all(to_fuzzer, &status, sizeof status)) ::_exit(0);
    }
}

struct Keeper {
    Shared* shared = nullptr;
    int to_keeper = -1;
    int from_keeper = -1;
    bool boot_merged = false;
    // QLRT_FUZZ_REPEAT set: every input runs twice, and the two runs must
    // reach the same counters (a board that starts the same every time).
    bool check_repeat = std::getenv("QLRT_FUZZ_REPEAT") != nullptr;
};

Keeper start_keeper() {
    const int fd = ::memfd_create("qlrt-fuzz-keeper", 0);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(shared_bytes())) != 0) {
        std::perror("fuzz: shared memory for the keeper");
        std::abort();
    }
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) {
        std::perror("fuzz: pipes to the keeper");
        std::abort();
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("fuzz: fork of the keeper");
        std::abort();
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(70);
        char env[64];
        std::snprintf(env, sizeof env, "%d,%d,%d", fd, down[0], up[1]);
        ::setenv(kKeeperEnv, env, 1);
        char name[] = "qlrt-fuzz-keeper";
        char* argv[] = {name, nullptr};
        ::execv("/proc/self/exe", argv);
        std::perror("fuzz: exec of the keeper");
        ::_exit(127);
    }
    ::close(down[0]);
    ::close(up[1]);
    ::fcntl(down[1], F_SETFD, FD_CLOEXEC);
    ::fcntl(up[0], F_SETFD, FD_CLOEXEC);
    Keeper k;
    k.shared = map_shared(fd);
    ::close(fd);
    k.to_keeper = down[1];
    k.from_keeper = up[0];
    return k;
}

// Runs the input in a copy of the booted board; its counters replace this
// process's. A copy that failed ends this process too.
void run_in_a_copy(Keeper& k, const uint8_t* data, size_t size) {
    if (size > kMaxInput) size = kMaxInput;
    Shared* s = k.shared;
    s->size = size;
    std::memcpy(s->data, data, size);
    std::fflush(nullptr);
    int status = 0;
    if (!write_all(k.to_keeper, "r", 1) || !read_all(k.from_keeper, &status, sizeof status)) {
        std::fprintf(stderr, "fuzz: the process that keeps the booted board is gone (the board did not boot?)\n");
        std::abort();
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && s->done) {
        if (const size_t n = counter_bytes()) std::memcpy(counters(), s->counters, n);
        return;
    }
    if (WIFSIGNALED(status))
        std::fprintf(stderr, "fuzz: the input's run ended by signal %d (%s); its report is above\n", WTERMSIG(status),
                     strsignal(WTERMSIG(status)));
    else
        std::fprintf(stderr, "fuzz: the input's run ended with status %d; its report is above\n", WEXITSTATUS(status));
    std::abort();
}

}  // namespace

// In the keeper (started from this program's file with the variable set):
// serves inputs until the fuzzer goes; never returns.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* env = std::getenv(kKeeperEnv)) {
        int fd = -1, from = -1, to = -1;
        if (std::sscanf(env, "%d,%d,%d", &fd, &from, &to) != 3) ::_exit(74);
        ::unsetenv(kKeeperEnv);
        keeper_main(fd, from, to);
    }
    return 0;
}

void on_booted_board(const uint8_t* data, size_t size, const sim::BoardOptions& options,
                     const std::function<void(FreshBoard&)>& setup, const std::function<void(FreshBoard&)>& input) {
    switch (g_role) {
        case Role::Booting:
            g_board = new FreshBoard(options);  // lives as long as the keeper
            if (setup) setup(*g_board);
            return;
        case Role::Runner:
            input(*g_board);
            return;
        case Role::Fuzzer:
            break;
    }
    static Keeper k = start_keeper();
    run_in_a_copy(k, data, size);
    const size_t n = counter_bytes();
    if (n && k.check_repeat) {
        // The same input again: the same board must give the same edges and counts.
        const std::vector<uint8_t> first(counters(), counters() + n);
        std::memset(counters(), 0, n);
        run_in_a_copy(k, data, size);
        size_t differ = 0;
        for (size_t i = 0; i < n; ++i) differ += first[i] != counters()[i];
        if (differ) {
            std::fprintf(stderr, "fuzz: the same input ran twice reached %zu counters differently\n", differ);
            std::abort();
        }
    }
    // The boot's edges go with the first input that is not empty: libFuzzer
    // tries the empty input once at the start and keeps nothing of it.
    if (size == 0) return;
    if (n && !k.boot_merged && k.shared->boot_ready) {
        const uint8_t* boot = k.shared->counters + n;
        for (size_t i = 0; i < n; ++i) {
            const unsigned sum = counters()[i] + boot[i];
            counters()[i] = static_cast<uint8_t>(sum > 255 ? 255 : sum);
        }
    }
    k.boot_merged = true;
}

}  // namespace fuzz
