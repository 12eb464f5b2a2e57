/*
 * Turns stop signals into one process-wide atomic flag, which the handler or request_stop sets and
 * the tool's loop polls.
 */
#include "qlrt/stop_signals.h"

#include <signal.h>

#include <atomic>

namespace qlrt {

namespace {

std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void on_stop(int) { g_stop.store(true); }

}  // namespace

void catch_signals(std::initializer_list<int> signals, void (*handler)(int)) {
    // SA_RESTART stays off, so a blocking poll fails with EINTR and its loop soon looks at the
    // flag.
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    for (int s : signals) sigaction(s, &sa, nullptr);
}

void catch_stop_signals(StopSignals which) {
    catch_signals({SIGINT, SIGTERM}, on_stop);
    if (which.hangup) catch_signals({SIGHUP}, on_stop);
    if (which.ignore_pipe) signal(SIGPIPE, SIG_IGN);
}

bool stop_requested() { return g_stop.load(); }
void request_stop() { g_stop.store(true); }

}  // namespace qlrt
