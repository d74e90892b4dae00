// The loop's timers: the deadline heap, the work of each timer, and the turn
// of the loop that runs those due.
#include "loop_timers.h"

#include <errno.h>

#include <new>
#include <vector>

#include "deadline_heap.h"
#include "event_loop.h"

namespace ab_linux {
namespace {

struct timer_work {
    timer_fn fn;
    uint64_t key;
};

struct timers_state {
    deadline_heap heap;
    std::vector<timer_work> work;  // by timer
    // During a turn: its moment; the loop's wakeup is set once at its end.
    bool in_turn = false;
    int64_t turn_ns = 0;
};

// Never destroyed: callbacks may reach the platform while the process exits.
timers_state &state() {
    static timers_state &s = *new timers_state;
    return s;
}

// After a change of the heap: the loop wakes for its earliest deadline.
void update_wakeup() {
    if (!state().in_turn) loop_wake_at(timers_next_deadline());
}

}  // namespace

int timer_new(timer_fn fn, uint64_t key, timer_id *id) {
    timers_state &s = state();
    deadline_heap::slot slot = 0;
    if (!s.heap.make(&slot)) return -ENOMEM;
    try {
        if (slot >= s.work.size()) s.work.resize(size_t(slot) + 1);
    } catch (const std::bad_alloc &) {
        s.heap.release(slot);
        return -ENOMEM;
    }
    s.work[slot] = timer_work{fn, key};
    *id = slot;
    return 0;
}

void timer_delete(timer_id id) {
    if (id == no_timer) return;
    timers_state &s = state();
    bool was_armed = s.heap.armed(id);
    s.heap.release(id);
    if (was_armed) update_wakeup();
}

int timer_arm(timer_id id, int64_t deadline_ns) {
    int r = loop_ensure();
    if (r < 0) return r;
    timers_state &s = state();
    // Armed during a turn, it runs at the next one at the earliest.
    if (s.in_turn && deadline_ns <= s.turn_ns) deadline_ns = s.turn_ns + 1;
    s.heap.arm(id, deadline_ns);
    update_wakeup();
    return 0;
}

void timer_disarm(timer_id id) {
    timers_state &s = state();
    if (id == no_timer || !s.heap.armed(id)) return;
    s.heap.disarm(id);
    update_wakeup();
}

bool timer_armed(timer_id id) { return id != no_timer && state().heap.armed(id); }

int64_t timers_next_deadline() {
    const deadline_heap &heap = state().heap;
    return heap.empty() ? 0 : heap.earliest_deadline();
}

int timers_run_due(int limit) {
    timers_state &s = state();
    int ran = 0;
    {
        struct turn_scope {  // ended even if a callback throws
            timers_state &s;
            explicit turn_scope(timers_state &st) : s(st) { s.in_turn = true; }
            ~turn_scope() { s.in_turn = false; }
        } scope(s);
        s.turn_ns = monotonic_ns();
        for (int fired = 0; fired < limit && !s.heap.empty(); ++fired) {
            if (s.heap.earliest_deadline() > s.turn_ns || loop_stopping()) break;
            const deadline_heap::slot due = s.heap.earliest();
            s.heap.disarm(due);
            const timer_work work = s.work[due];  // the work may make timers
            ran += work.fn(work.key);
        }
    }
    loop_wake_at(timers_next_deadline());
    return ran;
}

}  // namespace ab_linux
