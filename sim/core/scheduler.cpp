#include "sim/scheduler.h"

#include <algorithm>

namespace sim {

Scheduler::Id Scheduler::at(Cycles when, Fn fn) {
    if (when < now_) when = now_;
    const Id id = next_id_++;
    // Behind every event due later, in front of those due sooner or at the
    // same cycle (which were scheduled before it).
    auto it = std::upper_bound(queue_.begin(), queue_.end(), when,
                               [](Cycles w, const Event& e) { return w >= e.when; });
    queue_.insert(it, Event{when, id, std::move(fn)});
    return id;
}

bool Scheduler::pending(Id id) const {
    return std::any_of(queue_.begin(), queue_.end(), [id](const Event& e) { return e.id == id; });
}

void Scheduler::cancel(Id id) {
    auto it = std::find_if(queue_.begin(), queue_.end(), [id](const Event& e) { return e.id == id; });
    if (it != queue_.end()) queue_.erase(it);
}

int Scheduler::run_due() {
    int ran = 0;
    while (!queue_.empty() && queue_.back().when <= now_) {
        Fn fn = std::move(queue_.back().fn);
        queue_.pop_back();
        fn();
        ++ran;
    }
    return ran;
}

}  // namespace sim
