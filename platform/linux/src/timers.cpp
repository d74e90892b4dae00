// Timers: the library's timer objects (ctimer) and the program's one-shot
// timeouts, each a timer of the loop (loop_timers.h).
#include <errno.h>
#include <limits.h>

#include <map>
#include <new>
#include <unordered_map>

#include "after_fork.h"
#include "asset_bundle/linux_platform.h"
#include "event_loop.h"
#include "export.h"
#include "loop_timers.h"

namespace ab_linux {
namespace {

// Outlives an expiry: the loop timer stays idle for the next setup and is deleted only by
// ctimer_unsetup_internal.
struct ctimer_entry {
    timer_id timer;
    ctimer_cb cb;
};

struct timeout_entry {
    timer_id timer;
    ab_loop_timeout_cb cb;
    void *user_data;
};

struct timer_state {
    std::map<ctimer *, ctimer_entry> ctimers;  // by the address of the timer object
    std::unordered_map<int, timeout_entry> timeouts;  // by timeout id
    int next_timeout_id = 1;
};

// Allocated once and never destroyed, so calls made during static destruction still find it.
timer_state &state() {
    static timer_state &s = *new timer_state;
    return s;
}

// About 4.6e18 ns, half the range of int64_t, which leaves room to add the current time to a
// delay.
constexpr int64_t max_delay_ns = int64_t(1) << 62;

// Applies the time scale and keeps the result between 1 and max_delay_ns. The negated comparison
// also sends NaN and infinity to the cap, which could not be converted to an integer. A scale of 0
// gives 1 ns, so the deadline still lies after the moment it is counted from.
int64_t scaled_ns(double ns) {
    ns *= time_scale();
    if (!(ns < double(max_delay_ns))) return max_delay_ns;
    return ns < 1 ? 1 : int64_t(ns);
}

int on_ctimer_due(uint64_t key) {
    ctimer *timer = reinterpret_cast<ctimer *>(uintptr_t(key));
    auto it = state().ctimers.find(timer);
    if (it == state().ctimers.end()) return 0;
    // Idle before the callback, so that it may arm the timer again.
    *timer = 0;
    // Copied out first, since the callback may unsetup this timer and so erase the entry.
    ctimer_cb cb = it->second.cb;
    cb();
    return 1;
}

// The iterator is invalid afterwards, so callers copy what they still need from the entry
// beforehand.
void remove_timeout(std::unordered_map<int, timeout_entry>::iterator it) {
    timer_delete(it->second.timer);
    state().timeouts.erase(it);
}

int on_timeout_due(uint64_t key) {
    timer_state &s = state();
    auto it = s.timeouts.find(int(key));
    if (it == s.timeouts.end()) return 0;
    ab_loop_timeout_cb cb = it->second.cb;
    void *user_data = it->second.user_data;
    // Cancelling this id from within the callback therefore gives -ENOENT.
    remove_timeout(it);  // one-shot: gone before its callback runs
    cb(user_data);
    return 1;
}

}  // namespace
}  // namespace ab_linux

using namespace ab_linux;

// Arms the timer, or moves it when it is already armed, and returns 1. The object's address is
// both the map key and the loop timer's key, so the object must stay in place until it is unset.
AB_EXPORT int ctimer_setup_internal(int, ctimer *timer, int, int, int value, int unit,
                                    ctimer_cb callback, int, int, int) {
    renew_if_forked();
    if (!timer || !callback || value < 0 || (unit != 0 && unit != 1)) return -EINVAL;
    timer_state &s = state();
    auto it = s.ctimers.find(timer);
    if (it == s.ctimers.end()) {
        timer_id id = no_timer;
        int r = timer_new(on_ctimer_due, uint64_t(uintptr_t(timer)), &id);
        if (r < 0) return r;
        try {
            it = s.ctimers.emplace(timer, ctimer_entry{id, callback}).first;
        } catch (const std::bad_alloc &) {
            timer_delete(id);
            return -ENOMEM;
        }
    }
    ctimer_entry &entry = it->second;
    // Unit 1 counts in seconds and unit 0 in milliseconds: a value of 3 is 3e9 ns or 3e6 ns before
    // scaling.
    int64_t ns = scaled_ns(double(value) * (unit == 1 ? 1e9 : 1e6));
    int r = timer_arm(entry.timer, monotonic_ns() + ns);  // drops an expiry not yet handled
    // The entry is kept on failure too, so a later setup reuses its loop timer; an existing entry
    // also keeps its former callback.
    if (r < 0) return r;
    entry.cb = callback;
    *timer = ctimer(entry.timer) + 1;  // non-zero while armed
    return 1;
}

AB_EXPORT int ctimer_unsetup_internal(ctimer *timer, int) {
    renew_if_forked();
    if (!timer) return -EINVAL;
    timer_state &s = state();
    auto it = s.ctimers.find(timer);
    if (it != s.ctimers.end()) {
        timer_delete(it->second.timer);
        *timer = 0;
        s.ctimers.erase(it);
    }
    return 0;
}

// Looks at the ctimer objects alone; a pending timeout of the program does not count.
AB_EXPORT int ab_loop_timers_armed(void) {
    for (const auto &t : state().ctimers)
        if (timer_armed(t.second.timer)) return 1;
    return 0;
}

AB_EXPORT int ab_loop_add_timeout(uint32_t delay_ms, ab_loop_timeout_cb cb, void *user_data) {
    renew_if_forked();
    if (!cb) return -EINVAL;
    timer_state &s = state();
    // Guarantees that a free id exists, so the search below ends.
    if (s.timeouts.size() >= size_t(INT_MAX) - 1) return -ENOSPC;
    int timeout_id = s.next_timeout_id;
    while (s.timeouts.count(timeout_id)) timeout_id = timeout_id == INT_MAX ? 1 : timeout_id + 1;
    timer_id timer = no_timer;
    int r = timer_new(on_timeout_due, uint64_t(timeout_id), &timer);
    if (r < 0) return r;
    std::unordered_map<int, timeout_entry>::iterator it;
    try {
        it = s.timeouts.emplace(timeout_id, timeout_entry{timer, cb, user_data}).first;
    } catch (const std::bad_alloc &) {
        timer_delete(timer);
        return -ENOMEM;
    }
    // Not scaled by time_scale(), unlike the ctimer delays. The largest delay_ms gives about
    // 4.3e15 ns, far from overflow, and 0 becomes 1 ns.
    int64_t ns = int64_t(delay_ms) * 1000000;
    r = timer_arm(timer, monotonic_ns() + (ns < 1 ? 1 : ns));
    if (r < 0) {
        remove_timeout(it);
        return r;
    }
    // Advanced only on success. Ids wrap from INT_MAX to 1, so they stay positive and cannot be
    // mistaken for an error. With 7 next but still pending, 8 is handed out and 9 comes next.
    s.next_timeout_id = timeout_id == INT_MAX ? 1 : timeout_id + 1;
    return timeout_id;
}

AB_EXPORT int ab_loop_cancel_timeout(int id) {
    renew_if_forked();
    timer_state &s = state();
    auto it = s.timeouts.find(id);
    if (it == s.timeouts.end()) return -ENOENT;
    remove_timeout(it);
    return 0;
}
