/*
 * Runs the simulator as a child process for the tests, talks over pseudo-terminals and reads back
 * the log left in a flash image. SimProcess sends the child's output to files, so a test can look
 * at it while the child still runs; run_sim wraps one run from start to end. Waiting is done by
 * short looks repeated up to a steady-clock limit. PtyClient opens a terminal that already exists,
 * while FakeBoard makes one and plays the far end. record_at turns a log slot into fields plus a
 * text of what is wrong with it.
 */
#include "log_support.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "crc.h"

extern char** environ;

namespace tool {

namespace {

// A file that cannot be opened reads as an empty string; read_file is the one that tells the two
// apart.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void pause_briefly() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

// A bound of wall time, read off the clock: on a loaded machine a look and its
// pause take far longer than the pause alone, so counting pauses overruns it.
class Deadline {
public:
    // The clock counts in whole ticks, so fractional seconds need the explicit cast; they do not
    // convert by themselves.
    explicit Deadline(double seconds)
        : end_(std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                      std::chrono::duration<double>(seconds))) {}
    bool passed() const { return std::chrono::steady_clock::now() >= end_; }

private:
    std::chrono::steady_clock::time_point end_;
};

}  // namespace

TempDir::TempDir() {
    char tmpl[] = "/tmp/qlrt-tool-test-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // With an error code, a failed removal is ignored instead of being thrown out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string sim_program() {
    // A QLRT_SIM that is set but empty counts as unset, and the built program is used.
    const char* other = std::getenv("QLRT_SIM");
    return other && *other ? other : std::string(QLRT_BIN_DIR) + "/qlrt-sim";
}

SimProcess::SimProcess(const TempDir& dir, std::vector<std::string> args)
    : SimProcess(dir, Program{sim_program()}, std::move(args)) {}

SimProcess::SimProcess(const TempDir& dir, const Program& prog, std::vector<std::string> args) {
    // Shared by all instances, so several runs in one directory keep separate files: the first
    // qlrt-sim writes qlrt-sim.1.out, the next program started gets number 2.
    static int serial = 0;
    const std::string program = prog.path;
    // For a name without a slash, npos + 1 wraps to 0 and the whole name is kept.
    const std::string base = program.substr(program.find_last_of('/') + 1);
    const std::string stem = dir / (base + "." + std::to_string(++serial));
    out_path_ = stem + ".out";
    err_path_ = stem + ".err";
    args.insert(args.begin(), program);
    // The pointers lead into the strings of args, so args must not change between here and the
    // spawn. That is why the program name is inserted first.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + program);
    }
}

SimProcess::~SimProcess() { stop(); }

// Also collects the exit status: the first call after the child ends reaps it and fills status_.
// Later calls return early, because a reaped process number may be given to another process.
bool SimProcess::running() {
    if (pid_ < 0 || reaped_) return false;
    const pid_t r = ::waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) reaped_ = true;
    return !reaped_;
}

// Gives the exit status only for a normal exit. A timeout or a death by signal gives nullopt, and
// after a timeout the child is still running.
std::optional<int> SimProcess::wait(double seconds) {
    for (const Deadline d(seconds); running() && !d.passed();) pause_briefly();
    // running() must come before WIFEXITED, since status_ means nothing until the child is reaped.
    if (running() || pid_ < 0 || !WIFEXITED(status_)) return std::nullopt;
    return WEXITSTATUS(status_);
}

// Asks with SIGTERM, allows five seconds, then kills and blocks until the child is reaped. Once
// the child has ended it does nothing, so the destructor may follow an explicit call.
void SimProcess::stop() {
    if (!running()) return;
    ::kill(pid_, SIGTERM);
    for (const Deadline d(5); running() && !d.passed();) pause_briefly();
    if (running()) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        reaped_ = true;
    }
}

void SimProcess::terminate() {
    // Sends the signal without waiting; wait() picks up the result. The check keeps the signal
    // from going to a process number already given back.
    if (running()) ::kill(pid_, SIGTERM);
}

void SimProcess::interrupt() {
    if (running()) ::kill(pid_, SIGINT);
}

void SimProcess::signal(int sig) {
    if (running()) ::kill(pid_, sig);
}

std::string SimProcess::out() const { return slurp(out_path_); }
std::string SimProcess::err() const { return slurp(err_path_); }

RunResult run_sim(const TempDir& dir, std::vector<std::string> args, double seconds) {
    SimProcess p(dir, std::move(args));
    RunResult r;
    r.status = p.wait(seconds);
    // Ends a run that overran its time. Its status stays nullopt, and the files are read only once
    // nothing writes to them any more.
    p.stop();
    r.out = p.out();
    r.err = p.err();
    return r;
}

void expect_usage_error(const TempDir& dir, const std::vector<std::string>& args, const std::string& message) {
    const RunResult r = run_sim(dir, args, 30);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    const std::string head = "qlrt-sim: ", tail = "\nTry 'qlrt-sim --help'.\n";
    // The size test comes first so that the subtractions cannot wrap. The first newline must be
    // the one that opens the tail, which makes the message a single line: "--uart0 needs a value"
    // gives 10 + 21 + 24 = 55 characters with the first newline at 31.
    const bool shaped = r.err.size() > head.size() + tail.size() && r.err.compare(0, head.size(), head) == 0 &&
                        r.err.compare(r.err.size() - tail.size(), tail.size(), tail) == 0 &&
                        r.err.find('\n') == r.err.size() - tail.size();
    EXPECT_TRUE(shaped) << "not one usage line and the pointer to --help: " << r.err;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
}

bool SimProcess::until(const std::function<bool()>& done, double seconds) {
    for (const Deadline d(seconds); !d.passed();) {
        if (done()) return true;
        // The child may have done its last work between the look above and its exit, so one more
        // look decides.
        if (!running()) return done();
        pause_briefly();
    }
    return done();
}

bool SimProcess::made(const std::string& path, double seconds) {
    struct stat st {};
    // stat follows links, so a link counts only once its target exists too.
    return until([&] { return ::stat(path.c_str(), &st) == 0; }, seconds);
}

bool SimProcess::printed(const std::string& text, double seconds) {
    // Searches all output since the start, so text printed before the call matches at once.
    return until([&] { return out().find(text) != std::string::npos; }, seconds);
}

std::optional<std::string> SimProcess::said(const std::regex& re, double seconds) {
    std::string group;
    const bool found = until(
        [&] {
            std::smatch m;
            const std::string e = err();
            if (!std::regex_search(e, m, re)) return false;
            // Returns the first capture group if the pattern has one, otherwise the whole match.
            // It is copied here because m points into e, which ends with the lambda.
            group = m.size() > 1 ? m[1].str() : m[0].str();
            return true;
        },
        seconds);
    if (!found) return std::nullopt;
    return group;
}

// Like SimProcess::until but tied to no process, so a condition that stays false takes the full
// time.
bool wait_until(const std::function<bool()>& done, double seconds) {
    for (const Deadline d(seconds); !d.passed();) {
        if (done()) return true;
        pause_briefly();
    }
    return done();
}

ShellRun sh(const std::string& command) {
    ShellRun r;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int st = ::pclose(p);
    // A command ended by a signal gives -1. Only standard output is captured; standard error goes
    // where the test's own goes.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::optional<Bytes> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

PtyClient::PtyClient(const std::string& path) {
    // Non-blocking, so a full or silent terminal cannot hang the test; O_NOCTTY keeps it from
    // becoming the controlling terminal.
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return;
    // Raw mode stops the terminal from echoing the board's bytes back to it and from translating
    // line ends or control characters.
    termios t{};
    if (::tcgetattr(fd_, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(fd_, TCSANOW, &t);
    }
}

PtyClient::~PtyClient() {
    if (fd_ >= 0) ::close(fd_);
}

size_t PtyClient::write_some(std::string_view bytes) {
    size_t done = 0;
    while (fd_ >= 0 && done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        // Stops at the first refusal and returns the count taken so far. errno is left for write()
        // to judge.
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

bool PtyClient::write(const std::string& bytes) {
    using Clock = std::chrono::steady_clock;
    const auto give_up = Clock::now() + std::chrono::seconds(30);
    size_t done = 0;
    while (fd_ >= 0 && done < bytes.size()) {
        done += write_some(std::string_view(bytes).substr(done));
        if (done == bytes.size()) break;
        // EAGAIN only means the buffer is full, so the rest is tried again until 30 seconds are
        // up; any other error ends the write.
        if (errno != EAGAIN || Clock::now() >= give_up) return false;
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 20);
    }
    return fd_ >= 0;
}

// True means the terminal is still usable, not that bytes came: a quiet interval returns true as
// well. False means end of file or a real error, and stops the callers' loops.
bool PtyClient::read_some(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (fd_ < 0) return false;
    if (::poll(&p, 1, ms) <= 0) return true;
    char buf[4096];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) {
        in_.append(buf, static_cast<size_t>(n));
        return true;
    }
    return n < 0 && (errno == EAGAIN || errno == EINTR);
}

void PtyClient::drain() {
    // Starting one above the size forces a first pass; the loop ends when a read adds nothing.
    for (size_t before = in_.size() + 1; in_.size() != before;) {
        before = in_.size();
        if (!read_some(0)) return;
    }
}

// Searches everything received since the terminal was opened and consumes nothing, so an answer
// that came earlier matches again at once.
bool PtyClient::wait_for(const std::string& text, double seconds) {
    using Clock = std::chrono::steady_clock;
    const auto give_up = Clock::now() + std::chrono::duration<double>(seconds);
    while (in_.find(text) == std::string::npos) {
        if (Clock::now() >= give_up || !read_some(20)) return false;
    }
    return true;
}

// Waits for n bytes not yet handed out but returns all there are: with taken_ at 10 and 17 bytes
// received, next(4) gives 7. On a timeout or a lost terminal it gives fewer than n.
std::string PtyClient::next(size_t n, double seconds) {
    using Clock = std::chrono::steady_clock;
    const auto give_up = Clock::now() + std::chrono::duration<double>(seconds);
    while (in_.size() < taken_ + n && Clock::now() < give_up && read_some(20)) {
    }
    std::string got = in_.substr(taken_);
    taken_ = in_.size();
    return got;
}

FakeBoard::FakeBoard() {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
    termios t{};
    ::tcgetattr(slave_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
    // The slave stays open here as well, since on Linux reads from the master fail while nobody
    // holds the slave.
    path_ = ::ttyname(slave_);
}

FakeBoard::~FakeBoard() {
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
}

bool FakeBoard::say(const std::string& bytes) {
    return master_ >= 0 && ::write(master_, bytes.data(), bytes.size()) == ssize_t(bytes.size());
}

bool FakeBoard::heard(const std::string& want, double seconds) {
    using Clock = std::chrono::steady_clock;
    const auto give_up = Clock::now() + std::chrono::duration<double>(seconds);
    while (in_.find(want) == std::string::npos && Clock::now() < give_up) {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0) continue;
        char buf[512];
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0) in_.append(buf, size_t(n));
    }
    return in_.find(want) != std::string::npos;
}

// Checks a slot against the layout: two-byte serial number, port tag, 77-byte answer, full stop,
// zeros up to kRecordSize, then erased bytes. Faults are gathered rather than stopping at the
// first, and an empty fault means a good record.
LogRecord record_at(const Bytes& image, unsigned k) {
    LogRecord r;
    const size_t base = size_t{k} * kSlotSize;
    // Returns before any field is read, so registers is empty for such a slot.
    if (image.size() < base + kSlotSize) {
        r.fault = "slot beyond the image";
        return r;
    }
    const uint8_t* p = image.data() + base;
    // High byte first: 0x01 0x2C is 300.
    r.serial = p[0] << 8 | p[1];
    r.tag = p[2];
    r.answer.assign(p + 3, p + 80);
    std::ostringstream fault;
    if (r.serial != k) fault << "serial number " << r.serial << " in slot " << k << "; ";
    if (r.tag != 1 && r.tag != 2) fault << "port tag " << r.tag << "; ";
    if (p[3] != 0xAA || p[4] != 0x03 || p[5] != 72)
        fault << "answer begins " << int(p[3]) << " " << int(p[4]) << " " << int(p[5]) << "; ";
    // Three header bytes and 72 data bytes; the CRC after them is stored low byte first, so 0x1234
    // appears as 0x34 0x12.
    const std::string_view body(reinterpret_cast<const char*>(p + 3), 75);
    const uint16_t crc = test::crc16_modbus(body);
    if (p[78] != (crc & 0xFF) || p[79] != (crc >> 8)) fault << "answer CRC does not check; ";
    if (p[80] != 0x2E) fault << "no full stop after the answer; ";
    for (unsigned i = 81; i < kRecordSize; ++i)
        if (p[i] != 0) fault << "byte " << i << " is " << int(p[i]) << ", not 0; ";
    for (unsigned i = kRecordSize; i < kSlotSize; ++i)
        if (p[i] != 0xFF) {
            // One stray byte is enough; a slot full of other data would otherwise add a line's
            // worth of text for each byte.
            fault << "byte " << i << " of the slot written; ";
            break;
        }
    // Values are high byte first from byte 6, so register 35 sits in bytes 76 and 77, just before
    // the CRC. They are filled in even when a fault was found.
    for (unsigned reg = 0; reg < 36; ++reg)
        r.registers.push_back(static_cast<uint16_t>(p[6 + 2 * reg] << 8 | p[7 + 2 * reg]));
    r.fault = fault.str();
    return r;
}

bool slot_erased(const Bytes& image, unsigned k) {
    const size_t base = size_t{k} * kSlotSize;
    // A slot not wholly inside the image does not count as erased.
    if (image.size() < base + kSlotSize) return false;
    for (size_t i = base; i < base + kSlotSize; ++i)
        if (image[i] != 0xFF) return false;
    return true;
}

sim::CanFrame can_frame(uint32_t id, bool ext, bool rtr, uint8_t dlc, std::vector<uint8_t> data) {
    sim::CanFrame f;
    f.id = id;
    f.extended = ext;
    f.remote = rtr;
    // Kept as given and not matched to data, so a frame may announce another length than it
    // carries. Data beyond eight bytes is dropped.
    f.dlc = dlc;
    for (size_t i = 0; i < data.size() && i < 8; ++i) f.data[i] = data[i];
    return f;
}

}  // namespace tool
