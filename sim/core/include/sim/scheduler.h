// Cycle clock and event scheduler of the virtual chip.
#pragma once
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "sim/time.h"

namespace sim {

class Scheduler {
    friend class BoardSnapshot;  // compares the queue
public:
    using Id = uint64_t;
    using Fn = std::function<void()>;

    Cycles now() const { return now_; }
    // Schedules fn at absolute cycle `when` (not before now); events due at the
    // same cycle run in the order they were scheduled.
    Id at(Cycles when, Fn fn);
    Id after(Cycles delay, Fn fn) { return at(now_ + delay, std::move(fn)); }
    void cancel(Id id);
    bool pending(Id id) const;
    Cycles next_due() const { return queue_.empty() ? kNever : queue_.back().when; }
    // Runs every event due at or before now; returns how many ran.
    int run_due();
    void advance(Cycles c) { now_ += c; }
    void advance_to(Cycles t) { if (t > now_) now_ = t; }

private:
    Cycles now_ = 0;
    Id next_id_ = 1;
    struct Event {
        Cycles when;
        Id id;
        Fn fn;
    };
    // Latest first, the next due at the back. A handful of events wait at a
    // time, and every one is scheduled and run again and again: a vector
    // that keeps its room takes no allocation per event (the map and index it
    // replaces took two, the cost of a fuzz input's virtual time under the
    // address sanitizer's allocator).
    std::vector<Event> queue_;
};

}  // namespace sim
