// How the long-running tools end: SIGINT and SIGTERM (and SIGHUP where a tool
// asks) set a flag the tool's loop looks at, so it tidies up and prints its
// counts; SIGPIPE is ignored where asked, so a reader that went away shows as
// a write error instead of ending the tool unseen.
#pragma once
#include <initializer_list>

namespace qlrt {

struct StopSignals {
    bool hangup = false;       // SIGHUP stops too
    bool ignore_pipe = false;  // SIGPIPE ignored
};
void catch_stop_signals(StopSignals which);
// Also calls `handler` (async-signal-safe) on each of `signals`.
void catch_signals(std::initializer_list<int> signals, void (*handler)(int));

// Whether a stop signal arrived (or request_stop was called).
bool stop_requested();
void request_stop();

}  // namespace qlrt
