/*
 * Runs callbacks in order of due time, with ties in order of scheduling, while a second index by
 * id lets cancel() find an entry.
 */
#include "sim/scheduler.h"

namespace sim {

Scheduler::Id Scheduler::at(Cycles when, Fn fn) {
    if (when < now_) when = now_;
    const Id id = next_id_++;
    queue_.emplace(std::make_pair(when, id), std::move(fn));
    index_.emplace(id, when);
    return id;
}

void Scheduler::cancel(Id id) {
    auto it = index_.find(id);
    if (it == index_.end()) return;
    queue_.erase(std::make_pair(it->second, id));
    index_.erase(it);
}

int Scheduler::run_due() {
    int ran = 0;
    while (!queue_.empty() && queue_.begin()->first.first <= now_) {
        // Removed before it runs, so the callback may schedule or cancel freely.
        auto node = queue_.extract(queue_.begin());
        index_.erase(node.key().second);
        node.mapped()();
        ++ran;
    }
    return ran;
}

}  // namespace sim
