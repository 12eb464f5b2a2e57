/*
 * Lets CAN programs share one simulated bus over stream sockets, speaking socketcand's text
 * messages. A call to poll() moves the data: received bytes collect in a client's input, are cut
 * into messages and answered according to that client's mode, and a valid send goes to the owner's
 * callback and then to the other raw-mode clients. Frames from the owner enter through
 * broadcast(). Both paths append to per-client output buffers, which flush() empties as far as the
 * socket accepts. Clients are erased only at the end of poll(), because indexes and references
 * into the list are in use until then.
 */
#include "sim/socketcand.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "sim/hex.h"
#include "sim/tcp_listen.h"

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

// A client that has just been told "< ok >" for raw mode reads that reply on
// its own before frames follow; python-can compares the whole first read with
// "< ok >", so frames wait this long behind it.
constexpr auto kRawHold = std::chrono::milliseconds(100);

// Splits on runs of blanks, so " send  123 0 " gives "send", "123", "0", and blank text gives no
// words. The results are views into `s` and must not outlive it.
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    out.reserve(11);  // a send of eight bytes, in one allocation
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
        size_t j = i;
        while (j < s.size() && !(s[j] == ' ' || s[j] == '\t' || s[j] == '\r' || s[j] == '\n')) ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

double wall_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Accepts only an exact word count: "send 123 2 11 22" has length 2 and so must have 3 + 2 = 5
// words. A missing or surplus byte rejects the whole message, so no partly filled frame comes out.
std::optional<CanFrame> parse_socketcand_send(std::string_view body) {
    const auto w = words(body);
    if (w.size() < 3) return std::nullopt;
    const bool remote = w[0] == "sendrtr";
    if (!remote && w[0] != "send") return std::nullopt;

    CanFrame f;
    uint32_t id = 0, len = 0;
    // Extended CAN identifiers have 29 bits, hence the upper limit.
    if (!sim::parse_hex(w[1], id, 8) || id > 0x1FFFFFFFu) return std::nullopt;
    if (!sim::parse_hex(w[2], len, 2) || len > 8) return std::nullopt;
    f.id = id;
    // The number of digits matters as well as the value: "123" is standard, "00000123" is extended
    // although its value is small, and "800" is extended because it does not fit in 11 bits.
    f.extended = w[1].size() == 8 || id > 0x7FFu;
    f.remote = remote;
    f.dlc = uint8_t(len);
    // A remote frame states a length but carries no bytes, so "sendrtr 123 8" is complete with
    // three words.
    const size_t data_words = remote ? 0 : len;
    if (w.size() != 3 + data_words) return std::nullopt;
    for (size_t i = 0; i < data_words; ++i) {
        uint32_t b = 0;
        if (!sim::parse_hex(w[3 + i], b, 2)) return std::nullopt;
        f.data[i] = uint8_t(b);
    }
    return f;
}

// For standard identifier 0x123 with bytes 11 22 at 1.5 seconds the result is "< frame 123
// 1.500000 1122 >"; the data bytes are not separated.
std::string format_socketcand_frame(const CanFrame& f, double timestamp) {
    // Rounding to whole microseconds before splitting lets the carry reach the seconds: 1.9999996
    // becomes 2.000000, not 1 with a seven-digit fraction. Zero and negative times give 0.
    const uint64_t us = timestamp > 0 ? static_cast<uint64_t>(std::llround(timestamp * 1e6)) : 0;
    char head[64];
    const uint32_t id = f.extended ? (f.id & 0x1FFFFFFFu) : (f.id & 0x7FFu);
    std::snprintf(head, sizeof head, f.extended ? "%s %08X %llu.%06llu " : "%s %03X %llu.%06llu ",
                  f.remote ? "< rtrframe" : "< frame", unsigned(id), static_cast<unsigned long long>(us / 1000000),
                  static_cast<unsigned long long>(us % 1000000));
    std::string out = head;
    char b[8];
    if (f.remote) {
        std::snprintf(b, sizeof b, "%u", unsigned(f.dlc > 8 ? 8 : f.dlc));
        out += b;
    } else {
        for (unsigned i = 0; i < f.size(); ++i) {
            std::snprintf(b, sizeof b, "%02X", f.data[i]);
            out += b;
        }
    }
    out += " >";
    return out;
}

struct SocketcandServer::Impl {
    // A client only moves forward, from Greeted to Open to Raw; no message takes it back.
    enum class Mode { Greeted, Open, Raw };
    struct Client {
        int fd = -1;
        Mode mode = Mode::Greeted;
        std::string in, out;
        // Output stays queued until this time. The initial value is the clock's epoch, so nothing
        // is held before raw mode.
        Clock::time_point hold_until{};
        // Set on end of stream or a failed send. From then on nothing is queued or sent, and
        // poll() closes the socket and erases the entry.
        bool closing = false;
        bool held = false;  // a frame waits in `in` for the owner to be ready
        bool tcp = false;   // a TCP connection (a local socket has no ACK to hurry)
        uint64_t lost = 0;  // frames dropped since the client was last told
    };

    int listen_fd = -1;
    uint16_t port = 0;
    std::string bus;
    std::vector<Client> clients;
    uint64_t bad = 0;
    uint64_t dropped = 0;
    std::function<bool()> ready;
    std::function<double()> clock = wall_seconds;
    std::chrono::milliseconds raw_hold = kRawHold;
    std::vector<pollfd> fds;   // a poll's descriptors, kept for the next one
    std::vector<pollfd> also;  // the one more descriptor of poll(on_send, timeout, fd)

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        for (auto& c : clients) ::close(c.fd);
        if (listen_fd >= 0) ::close(listen_fd);
    }

    void queue(Client& c, std::string_view text) {
        if (c.closing) return;
        c.out.append(text);
    }

    // A frame for a client: dropped whole while its backlog is at the bound.
    void queue_frame(Client& c, std::string_view text) {
        if (c.closing) return;
        // The new text counts too, so the backlog never passes the bound through frames: with
        // 262130 bytes waiting, 14 more fit in the 262144 and 15 do not. Cutting a frame instead
        // would leave the client an unclosed message.
        if (c.out.size() + text.size() > kMaxPending) {
            ++dropped;
            ++c.lost;
            return;
        }
        if (c.lost != 0 && c.out.empty()) tell_lost(c);
        c.out.append(text);
    }

    // Resetting the count makes each notice cover only the frames lost since the previous one.
    void tell_lost(Client& c) {
        c.out += "< error " + std::to_string(c.lost) + " frames dropped >";
        c.lost = 0;
    }

    // Sends until the buffer is empty or the socket is full. What remains keeps its place at the
    // front, and poll() then waits for POLLOUT to go on.
    void flush(Client& c, Clock::time_point now) {
        if (c.closing || c.out.empty() || now < c.hold_until) return;
        while (!c.out.empty()) {
            const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                c.out.erase(0, size_t(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            c.closing = true;
            return;
        }
        // The backlog has just gone, so the notice takes its place in the stream before any later
        // frame. It leaves with the next flush.
        if (c.lost != 0 && c.out.empty()) tell_lost(c);
    }

    // `on_send` runs while parse_input() holds a reference into `clients`, so it must not call
    // poll(), which can add or erase entries. broadcast() leaves the list as it is.
    void handle(size_t idx, std::string_view body, const std::function<void(const CanFrame&)>& on_send) {
        Client& c = clients[idx];
        const auto w = words(body);
        const std::string_view verb = w.empty() ? std::string_view{} : w[0];
        switch (c.mode) {
            case Mode::Greeted:
                // The name must match exactly. After a wrong one the client stays in Greeted and
                // may try again.
                if (verb == "open" && w.size() == 2 && w[1] == bus) {
                    c.mode = Mode::Open;
                    queue(c, "< ok >");
                } else if (verb == "open") {
                    queue(c, "< error could not open bus >");
                } else {
                    ++bad;
                    queue(c, "< error no bus open >");
                }
                return;
            case Mode::Open:
                if (verb == "rawmode" && w.size() == 1) {
                    c.mode = Mode::Raw;
                    queue(c, "< ok >");
                    // The reply is sent before the hold starts; the other way round, "< ok >"
                    // would be held too and go out together with the first frames.
                    flush(c, Clock::now());
                    c.hold_until = Clock::now() + raw_hold;
                } else if (verb == "echo") {
                    queue(c, "< echo >");
                } else {
                    ++bad;
                    queue(c, "< error unknown command >");
                }
                return;
            case Mode::Raw:
                if (verb == "echo") {
                    queue(c, "< echo >");
                    return;
                }
                if (auto f = parse_socketcand_send(body)) {
                    // The owner gets the frame before it is queued for the other clients. The text
                    // is formatted once and shared by all of them.
                    if (on_send) on_send(*f);
                    const std::string text = ' ' + format_socketcand_frame(*f, clock());
                    for (size_t j = 0; j < clients.size(); ++j)
                        if (j != idx && clients[j].mode == Mode::Raw) queue_frame(clients[j], text);
                    return;
                }
                ++bad;
                queue(c,
                      verb == "send" || verb == "sendrtr" ? "< error malformed frame >" : "< error unknown command >");
                return;
        }
    }

    // Splits the client's input into "< ... >" messages.
    void parse_input(size_t idx, const std::function<void(const CanFrame&)>& on_send) {
        // Only complete messages are consumed; `pos` marks how far, and the rest stays for the
        // next read.
        std::string& in = clients[idx].in;
        size_t pos = 0;
        for (;;) {
            while (pos < in.size() && in[pos] != '<') {
                const char ch = in[pos];
                if (ch != ' ' && ch != '\r' && ch != '\n' && ch != '\t') {
                    // Text outside a message: skip to the next one.
                    ++bad;
                    while (pos < in.size() && in[pos] != '<') ++pos;
                    break;
                }
                ++pos;
            }
            if (pos >= in.size()) break;
            const size_t end = in.find('>', pos);
            const size_t next_open = in.find('<', pos + 1);
            if (next_open != std::string::npos && (end == std::string::npos || next_open < end)) {
                // An unclosed message followed by another one.
                ++bad;
                // In "< send 12< echo >" the first part is given up and parsing resumes at the
                // second "<", so the echo is still answered.
                pos = next_open;
                continue;
            }
            if (end == std::string::npos) {
                // An unfinished message normally waits for more bytes; this bound keeps a client
                // that never sends ">" from growing the buffer without end.
                if (in.size() - pos > kMaxMessage) {
                    ++bad;
                    pos = in.size();
                }
                break;
            }
            if (clients[idx].mode == Mode::Raw && ready && !ready()) {
                // `pos` still points at the "<", so the whole message stays in `in` and is parsed
                // again later. Other modes do not ask ready(), so a client can still open the bus
                // while the owner is full.
                clients[idx].held = true;  // the message waits; so does the socket
                break;
            }
            const std::string body = in.substr(pos + 1, end - pos - 1);
            pos = end + 1;
            handle(idx, body, on_send);
        }
        clients[idx].in.erase(0, pos);
    }
};

SocketcandServer::SocketcandServer(uint16_t port, std::string bus_name) : impl_(std::make_unique<Impl>()) {
    impl_->bus = std::move(bus_name);
    const TcpListener l = listen_loopback(port, 16, "socketcand server");
    impl_->listen_fd = l.fd;
    impl_->port = l.port;
}

SocketcandServer::SocketcandServer(Listening socket, std::string bus_name) : impl_(std::make_unique<Impl>()) {
    impl_->bus = std::move(bus_name);
    // The Impl destructor closes this descriptor, so the caller must not.
    impl_->listen_fd = socket.fd;
    ::fcntl(socket.fd, F_SETFL, ::fcntl(socket.fd, F_GETFL) | O_NONBLOCK);  // accept() until none wait
}

// Defined here because unique_ptr needs the complete Impl to delete it.
SocketcandServer::~SocketcandServer() = default;

uint16_t SocketcandServer::port() const { return impl_->port; }
size_t SocketcandServer::clients() const { return impl_->clients.size(); }
uint64_t SocketcandServer::bad_commands() const { return impl_->bad; }
uint64_t SocketcandServer::dropped_frames() const { return impl_->dropped; }
void SocketcandServer::set_ready(std::function<bool()> ready) { impl_->ready = std::move(ready); }
void SocketcandServer::set_clock(std::function<double()> clock) {
    // An empty function restores the default, so clock() can be called without a check.
    impl_->clock = clock ? std::move(clock) : wall_seconds;
}

void SocketcandServer::set_raw_hold(std::chrono::milliseconds hold) { impl_->raw_hold = hold; }

size_t SocketcandServer::raw_clients() const {
    return size_t(std::count_if(impl_->clients.begin(), impl_->clients.end(),
                                [](const Impl::Client& c) { return c.mode == Impl::Mode::Raw; }));
}

bool SocketcandServer::poll(const std::function<void(const CanFrame&)>& on_send, int timeout_ms, int also_fd) {
    std::vector<pollfd>& also = impl_->also;
    also.clear();
    if (also_fd >= 0) also.push_back({also_fd, POLLIN, 0});
    poll(on_send, timeout_ms, also);
    // Hang-up and error count as readable, so the owner reads the descriptor and finds out.
    return also_fd >= 0 && (also[0].revents & (POLLIN | POLLHUP | POLLERR));
}

void SocketcandServer::poll(const std::function<void(const CanFrame&)>& on_send, int timeout_ms,
                            std::vector<pollfd>& also) {
    Impl& s = *impl_;
    // Clients held for the owner go on where they stopped once it is ready.
    for (size_t i = 0; i < s.clients.size(); ++i) {
        // parse_input() may set `held` again if the owner fills up midway, so the flag is cleared
        // before the call.
        if (!s.clients[i].held || (s.ready && !s.ready())) continue;
        s.clients[i].held = false;
        s.parse_input(i, on_send);
    }
    auto now = Clock::now();
    // Output held behind a raw-mode reply shortens the wait.
    for (auto& c : s.clients) {
        if (!c.out.empty() && c.hold_until > now) {
            // Rounded up so the wait does not end before the hold does: with 40.2 ms left, a
            // timeout of 500 becomes 41. Rounding down would turn the last fraction into
            // zero-length waits.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(c.hold_until - now).count();
            if (timeout_ms < 0 || left < timeout_ms) timeout_ms = int(left);
        }
    }
    std::vector<pollfd>& fds = s.fds;
    fds.clear();
    // Entry 0 is the listener, client i is entry i + 1, and the owner's descriptors start at
    // `own`. The loops below rely on this order.
    fds.push_back({s.listen_fd, POLLIN, 0});
    for (auto& c : s.clients) {
        short ev = c.held ? 0 : POLLIN;
        // A held-back reply must not ask for POLLOUT: the socket is usually writable, and the wait
        // would end at once.
        if (!c.out.empty() && c.hold_until <= now) ev |= POLLOUT;
        // A held client is left out while it has nothing to take, so that its
        // hang-up does not end every wait.
        fds.push_back({ev == 0 ? -1 : c.fd, ev, 0});
    }
    const size_t own = fds.size();
    fds.insert(fds.end(), also.begin(), also.end());
    if (::poll(fds.data(), fds.size(), timeout_ms) < 0)  // EINTR: as a timeout
        for (auto& p : fds) p.revents = 0;
    for (size_t i = 0; i < also.size(); ++i) also[i].revents = fds[own + i].revents;
    // Taken again because a hold may have run out during the wait; the flush below then sends that
    // output.
    now = Clock::now();

    // Only these clients have an entry in `fds`; the ones accepted below are first polled on the
    // next call.
    const size_t known = s.clients.size();
    for (size_t i = 0; i < known; ++i) {
        Impl::Client& c = s.clients[i];
        const short re = fds[i + 1].revents;
        if (!c.held && (re & (POLLIN | POLLHUP | POLLERR))) {
            char buf[4096];
            // Once a message is held, reading stops and further bytes stay in the socket, which in
            // time makes the sender wait.
            while (!s.clients[i].held) {
                const ssize_t r = ::recv(s.clients[i].fd, buf, sizeof buf, MSG_DONTWAIT);
                if (r > 0) {
                    // The ACK goes now: a client that only sends would else
                    // wait for the delayed one before its next small write.
                    const int one = 1;
                    if (s.clients[i].tcp) ::setsockopt(s.clients[i].fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
                    s.clients[i].in.append(buf, size_t(r));
                    s.parse_input(i, on_send);
                    // A short read means the socket was drained, which saves a call that would
                    // only return EAGAIN. An end of stream is noticed on the next poll.
                    if (size_t(r) < sizeof buf) break;
                    continue;
                }
                if (r < 0 && errno == EINTR) continue;
                if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                s.clients[i].closing = true;  // end of stream or error
                break;
            }
        }
    }
    if (fds[0].revents & POLLIN) {
        for (;;) {
            const int fd = ::accept4(s.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) break;
            const int one = 1;
            Impl::Client c;
            // The option also serves as the test for TCP: it fails on a local socket, which leaves
            // `tcp` false and skips the quick ACK.
            c.tcp = ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
            c.fd = fd;
            s.clients.push_back(std::move(c));
            s.queue(s.clients.back(), "< hi >");
        }
    }
    // Comes after reading and accepting, so replies, passed-on frames and greetings can leave in
    // this same call.
    for (auto& c : s.clients) s.flush(c, now);
    for (auto it = s.clients.begin(); it != s.clients.end();) {
        if (it->closing) {
            ::close(it->fd);
            it = s.clients.erase(it);
        } else {
            ++it;
        }
    }
}

// Tries to send at once instead of waiting for poll(). A client whose send fails is only marked
// here, so the loop stays valid, and clients() counts it until the next poll().
void SocketcandServer::broadcast(const CanFrame& f, double timestamp) {
    Impl& s = *impl_;
    const std::string text = ' ' + format_socketcand_frame(f, timestamp);
    const auto now = Clock::now();
    for (auto& c : s.clients) {
        if (c.mode != Impl::Mode::Raw) continue;
        s.queue_frame(c, text);
        s.flush(c, now);
    }
}

}  // namespace sim
