// The socketcand server as a client speaks to it over TCP: the input, in
// pieces, from one client, and a second client in raw mode that watches the
// bus. Whatever the first sent: every reply is a whole message of the
// protocol, each frame the server took reached the watcher as that frame,
// the client still gets an answer ("< echo >", or the error of a client that
// has no bus open), frames from the watcher reach it once it is in raw mode,
// and a new client is still greeted.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_board.h"
#include "sim/socketcand.h"

namespace {

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The server listens on a local socket of its own (an abstract name): the
// same server code as over TCP, without the loopback's TCP stack, which cost
// nine tenths of every input. Its replies are in the client's socket when a
// poll returns, so nothing here waits unless the server failed to answer.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) fuzz::fail("cannot make a socket", std::strerror(errno));
        // Bound to a name the kernel picks.
        const sa_family_t family = AF_UNIX;
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&family), sizeof family) != 0 || ::listen(fd_, 16) != 0)
            fuzz::fail("cannot listen", std::strerror(errno));
        len_ = sizeof addr_;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &len_) != 0)
            fuzz::fail("getsockname", std::strerror(errno));
    }
    int fd() const { return fd_; }
    const sockaddr_un& address() const { return addr_; }
    socklen_t address_size() const { return len_; }

private:
    int fd_ = -1;
    sockaddr_un addr_{};
    socklen_t len_ = 0;
};

class Client {
public:
    explicit Client(const Listener& l) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) fuzz::fail("cannot make a socket", std::strerror(errno));
        while (::connect(fd_, reinterpret_cast<const sockaddr*>(&l.address()), l.address_size()) != 0)
            if (errno != EINTR) fuzz::fail("cannot connect", std::strerror(errno));
    }
    ~Client() { ::close(fd_); }
    void send(std::string_view s) {
        while (!s.empty()) {
            const ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) fuzz::fail("the server closed the connection", std::strerror(errno));
            s.remove_prefix(size_t(n));
        }
    }
    // What arrived so far.
    std::string& received() {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            in_.append(buf, size_t(n));
        }
        return in_;
    }

private:
    int fd_ = -1;
    std::string in_;
};

struct Server {
    Listener listener;
    sim::SocketcandServer server{sim::SocketcandServer::Listening{listener.fd()}};
    std::unique_ptr<Client> watcher;
    std::unique_ptr<Client> next;  // connected and greeted: the next input's client
    std::vector<sim::CanFrame> sent;

    Server() {
        server.set_clock([] { return 1.5; });
        server.set_raw_hold(std::chrono::milliseconds(0));
        watcher = std::make_unique<Client>(listener);
        watcher->send("< open can0 >< rawmode >");
        serve_until(*watcher, "< hi >< ok >< ok >");
        watcher->received().clear();
        greet_next();
    }
    // A new client, served until it is greeted.
    bool greet_next() {
        next = std::make_unique<Client>(listener);
        return serve_until(*next, "< hi >");
    }
    void poll(int timeout_ms = 0) {
        server.poll([&](const sim::CanFrame& f) { sent.push_back(f); }, timeout_ms);
    }
    // Serves until `c` has received `tail` at its end (or a second); a
    // server that answered already is not waited for.
    bool serve_until(Client& c, const std::string& tail) {
        for (int i = 0; i < 1000; ++i) {
            if (ends_with(c.received(), tail)) return true;
            poll(1);
        }
        return ends_with(c.received(), tail);
    }
};

// Splits a reply stream into its messages; false when there is text outside one.
bool messages(const std::string& s, std::vector<std::string>& out) {
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] == ' ') {
            ++i;
            continue;
        }
        if (s[i] != '<') return false;
        const size_t end = s.find('>', i);
        if (end == std::string::npos) return false;
        out.push_back(s.substr(i, end + 1 - i));
        i = end + 1;
    }
    return true;
}

bool known_reply(const std::string& m) {
    for (const char* head : {"< hi >", "< ok >", "< echo >", "< error ", "< frame ", "< rtrframe "})
        if (m.rfind(head, 0) == 0) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Server s;
    fuzz::Input in(data, size);
    const size_t piece = 1 + in.byte() % 64;
    s.sent.clear();
    {
        const std::unique_ptr<Client> client = std::move(s.next);
        Client& c = *client;
        while (!in.empty()) {
            c.send(in.bytes(piece));
            s.poll();
        }
        // The answer to an echo tells that the client is still served. The
        // client read nothing so far, so replies may wait at the server for
        // room in its socket: the stream is looked at once a poll after the
        // client took all there was brings nothing more (an earlier reply
        // may be the same words as the answer).
        c.send("< echo >");
        std::string tail;
        size_t seen = 0;
        for (int waits = 0; waits < 1000 && tail.empty();) {
            s.poll(0);
            if (const size_t got = c.received().size(); got != seen) {
                seen = got;
                continue;
            }
            for (const std::string answer : {"< echo >", "< error no bus open >"})
                if (ends_with(c.received(), answer)) tail = answer;
            if (tail.empty()) {
                s.poll(1);
                ++waits;
            }
        }
        if (tail.empty()) fuzz::fail("a client whose echo gets no answer", c.received());
        std::vector<std::string> replies;
        if (!messages(c.received(), replies)) fuzz::fail("a reply that is not a whole message", c.received());
        if (replies.empty() || replies[0] != "< hi >") fuzz::fail("a client not greeted first", c.received());
        for (const std::string& m : replies)
            if (!known_reply(m)) fuzz::fail("a reply the protocol has not", m);
        const bool raw = s.server.raw_clients() == 2;
        if (raw && tail != "< echo >") fuzz::fail("a raw-mode client told that it has no bus open");

        // The frames the server took went to the watcher, as those frames.
        std::string want;
        for (const sim::CanFrame& f : s.sent) want += ' ' + sim::format_socketcand_frame(f, 1.5);
        if (!want.empty() && !s.serve_until(*s.watcher, want))
            fuzz::fail("a frame taken that the watcher never got", want);
        if (s.watcher->received() != want)
            fuzz::fail("the watcher got other frames than the server took", s.watcher->received());
        s.watcher->received().clear();
        // A frame from the watcher reaches the client in raw mode.
        if (raw) {
            s.watcher->send("< send 123 2 11 22 >");
            if (!s.serve_until(c, " < frame 123 1.500000 1122 >")) fuzz::fail("a raw-mode client that gets no frames");
            s.sent.clear();
        }
    }
    // The client is gone; the next one is greeted (and sends the next input).
    if (!s.greet_next()) fuzz::fail("a new client not greeted");
    return 0;
}
