// The socketcand server as a client speaks to it over TCP: the input, in
// pieces, from one client, and a second client in raw mode that watches the
// bus. Whatever the first sent: every reply is a whole message of the
// protocol, each frame the server took reached the watcher as that frame,
// the client still gets an answer ("< echo >", or the error of a client that
// has no bus open), frames from the watcher reach it once it is in raw mode,
// and a new client is still greeted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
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

class Client {
public:
    explicit Client(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0) fuzz::fail("cannot make a socket", std::strerror(errno));
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            // libFuzzer's timer signal may cut the wait short: the connection goes on.
            if (errno != EINTR) fuzz::fail("cannot connect", std::strerror(errno));
            pollfd p{fd_, POLLOUT, 0};
            while (::poll(&p, 1, 1000) < 0 && errno == EINTR) {
            }
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err) fuzz::fail("cannot connect", std::strerror(err));
        }
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Closed with a reset: thousands of connections a second leave no
        // TIME_WAIT behind to use up the local ports.
        const linger reset{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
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
    sim::SocketcandServer server{0};
    std::unique_ptr<Client> watcher;
    std::vector<sim::CanFrame> sent;

    Server() {
        server.set_clock([] { return 1.5; });
        server.set_raw_hold(std::chrono::milliseconds(0));
        watcher = std::make_unique<Client>(server.port());
        watcher->send("< open can0 >< rawmode >");
        serve_until(*watcher, "< hi >< ok >< ok >");
        watcher->received().clear();
    }
    void poll() {
        server.poll([&](const sim::CanFrame& f) { sent.push_back(f); }, 1);
    }
    // Serves until `c` has received `tail` at its end (or a second).
    bool serve_until(Client& c, const std::string& tail) {
        for (int i = 0; i < 1000; ++i) {
            poll();
            const std::string& r = c.received();
            if (ends_with(r, tail)) return true;
        }
        return false;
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
        Client c(s.server.port());
        while (!in.empty()) {
            c.send(in.bytes(piece));
            s.poll();
        }
        // The answer to an echo tells that the client is still served.
        c.send("< echo >");
        std::string tail;
        for (int i = 0; i < 1000 && tail.empty(); ++i) {
            s.poll();
            for (const std::string answer : {"< echo >", "< error no bus open >"})
                if (ends_with(c.received(), answer)) tail = answer;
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
        if (!want.empty() && !s.serve_until(*s.watcher, want)) fuzz::fail("a frame taken that the watcher never got", want);
        if (s.watcher->received() != want) fuzz::fail("the watcher got other frames than the server took", s.watcher->received());
        s.watcher->received().clear();
        // A frame from the watcher reaches the client in raw mode.
        if (raw) {
            s.watcher->send("< send 123 2 11 22 >");
            if (!s.serve_until(c, " < frame 123 1.500000 1122 >")) fuzz::fail("a raw-mode client that gets no frames");
            s.sent.clear();
        }
    }
    // The client is gone; the next one is greeted.
    Client next(s.server.port());
    if (!s.serve_until(next, "< hi >")) fuzz::fail("a new client not greeted");
    return 0;
}
