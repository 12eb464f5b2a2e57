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
    Id at(Cycles when, Fn fn) { return insert(when, std::move(fn), false); }
    Id after(Cycles delay, Fn fn) { return at(now_ + delay, std::move(fn)); }
    // An event the firmware cannot see: it changes no register value a read
    // returns and raises no interrupt (a character that starts on a wire,
    // whose bits are sampled later). A firmware waiting for something is not
    // woken for it: the virtual core skips on past it.
    Id at_unseen(Cycles when, Fn fn) { return insert(when, std::move(fn), true); }
    // Called by a running event that has found it changes nothing the
    // firmware sees, in the same sense (an IN token the device NAKs again).
    void running_unseen() { running_unseen_ = true; }
    void cancel(Id id);
    bool pending(Id id) const;
    Cycles next_due() const { return queue_.empty() ? kNever : queue_.back().when; }
    // Runs every event due at or before now; returns how many ran. `seen`,
    // when given, tells whether any of them was one the firmware can see.
    int run_due(bool* seen = nullptr);
    void advance(Cycles c) { now_ += c; }
    void advance_to(Cycles t) {
        if (t > now_) now_ = t;
    }

private:
    Id insert(Cycles when, Fn fn, bool unseen);
    Cycles now_ = 0;
    Id next_id_ = 1;
    bool running_unseen_ = false;
    struct Event {
        Cycles when;
        Id id;
        Fn fn;
        bool unseen;
    };
    // Latest first, the next due at the back. A handful of events wait at a
    // time, and every one is scheduled and run again and again: a vector
    // that keeps its room takes no allocation per event (the map and index it
    // replaces took two, the cost of a fuzz input's virtual time under the
    // address sanitizer's allocator).
    std::vector<Event> queue_;
};

}  // namespace sim
