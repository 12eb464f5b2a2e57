#include "sim/scheduler.h"

#include <algorithm>

namespace sim {

Scheduler::Id Scheduler::insert(Cycles when, Fn fn, bool unseen) {
    if (when < now_) when = now_;
    const Id id = next_id_++;
    // Behind every event due later, in front of those due sooner or at the
    // same cycle (which were scheduled before it).
    auto it = std::upper_bound(queue_.begin(), queue_.end(), when,
                               [](Cycles w, const Event& e) { return w >= e.when; });
    queue_.insert(it, Event{when, id, std::move(fn), unseen});
    return id;
}

bool Scheduler::pending(Id id) const {
    return std::any_of(queue_.begin(), queue_.end(), [id](const Event& e) { return e.id == id; });
}

void Scheduler::cancel(Id id) {
    auto it = std::find_if(queue_.begin(), queue_.end(), [id](const Event& e) { return e.id == id; });
    if (it != queue_.end()) queue_.erase(it);
}

int Scheduler::run_due(bool* seen) {
    int ran = 0;
    bool any_seen = false;
    while (!queue_.empty() && queue_.back().when <= now_) {
        Fn fn = std::move(queue_.back().fn);
        running_unseen_ = queue_.back().unseen;
        queue_.pop_back();
        fn();
        any_seen = any_seen || !running_unseen_;
        ++ran;
    }
    if (seen) *seen = any_seen;
    return ran;
}

}  // namespace sim
