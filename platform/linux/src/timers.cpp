// Timers: the library's timer objects (ctimer) and the program's one-shot
// timeouts, each on a timerfd of its own in the loop.
#include <errno.h>
#include <limits.h>
#include <sys/epoll.h>

#include <unistd.h>

#include <map>
#include <new>

#include "after_fork.h"
#include "asset_bundle/linux_platform.h"
#include "event_loop.h"
#include "export.h"

namespace ab_linux {
namespace {

struct ctimer_entry {
    int fd;
    source_id id;
    ctimer_cb cb;
    bool armed;
    int64_t deadline_ns;  // CLOCK_MONOTONIC, while armed
};

struct timeout_entry {
    int fd;
    source_id id;
    ab_loop_timeout_cb cb;
    void *user_data;
    int64_t deadline_ns;
};

struct timer_state {
    std::map<ctimer *, ctimer_entry> ctimers;  // by the address of the timer object
    std::map<source_id, ctimer *> ctimer_by_source;
    std::map<int, timeout_entry> timeouts;     // by timeout id
    std::map<source_id, int> timeout_by_source;
    int next_timeout_id = 1;
};

timer_state &state() {
    static timer_state &s = *new timer_state;
    return s;
}

constexpr int64_t max_delay_ns = int64_t(1) << 62;

int64_t scaled_ns(double ns) {
    ns *= time_scale();
    if (!(ns < double(max_delay_ns))) return max_delay_ns;
    return ns < 1 ? 1 : int64_t(ns);
}

int on_ctimer_ready(source_id id, uint32_t) {
    timer_state &s = state();
    auto by_source = s.ctimer_by_source.find(id);
    if (by_source == s.ctimer_by_source.end()) return 0;
    ctimer *timer = by_source->second;
    ctimer_entry &entry = s.ctimers.at(timer);
    if (!timerfd_consume(entry.fd) || !entry.armed) return 0;
    // Idle before the callback, so that it may arm the timer again.
    entry.armed = false;
    *timer = 0;
    loop_set_deadline(id, 0);
    ctimer_cb cb = entry.cb;
    cb();
    return 1;
}

void remove_ctimer(std::map<ctimer *, ctimer_entry>::iterator it) {
    timer_state &s = state();
    loop_remove(it->second.id);
    close_fd(it->second.fd);
    s.ctimer_by_source.erase(it->second.id);
    *it->first = 0;
    s.ctimers.erase(it);
}

void remove_timeout(std::map<int, timeout_entry>::iterator it) {
    timer_state &s = state();
    loop_remove(it->second.id);
    close_fd(it->second.fd);
    s.timeout_by_source.erase(it->second.id);
    s.timeouts.erase(it);
}

int on_timeout_ready(source_id id, uint32_t) {
    timer_state &s = state();
    auto by_source = s.timeout_by_source.find(id);
    if (by_source == s.timeout_by_source.end()) return 0;
    auto it = s.timeouts.find(by_source->second);
    if (!timerfd_consume(it->second.fd)) return 0;
    ab_loop_timeout_cb cb = it->second.cb;
    void *user_data = it->second.user_data;
    remove_timeout(it);  // one-shot: gone before its callback runs
    cb(user_data);
    return 1;
}

// A timerfd in the loop; 0 or a negative errno value.
int new_timer_source(ready_fn fn, int *fd, source_id *id) {
    int new_fd = timerfd_new();
    if (new_fd < 0) return new_fd;
    int r = loop_add(new_fd, EPOLLIN, fn, id);
    if (r < 0) {
        close_fd(new_fd);
        return r;
    }
    *fd = new_fd;
    return 0;
}

// Replaces an inherited timerfd (closed, never disarmed: it is the parent's
// too) with a new one in the child's loop, due at deadline_ns when armed.
bool renew_timer_source(ready_fn fn, bool armed, int64_t deadline_ns, int *fd, source_id *id) {
    close(*fd);
    *fd = -1;
    if (new_timer_source(fn, fd, id) < 0) return false;
    if (armed) {
        int64_t left = deadline_ns - monotonic_ns();
        timerfd_arm(*fd, left);
        loop_set_deadline(*id, deadline_ns);
    }
    return true;
}

bool is_armed(const ctimer_entry &e) { return e.armed; }
bool is_armed(const timeout_entry &) { return true; }
// A timer left without a descriptor is idle; the library's timer word says so.
// (The words of the others keep their values: the library sees no change.)
void forget_dropped(ctimer *timer) { *timer = 0; }
void forget_dropped(int) {}

// Renews every timer of `entries` and the index of their sources.
template <typename Key, typename Entry>
void renew_sources(std::map<Key, Entry> &entries, std::map<source_id, Key> &by_source,
                   ready_fn fn) {
    by_source.clear();
    for (auto it = entries.begin(); it != entries.end();) {
        Entry &e = it->second;
        if (renew_timer_source(fn, is_armed(e), e.deadline_ns, &e.fd, &e.id)) {
            try {
                by_source.emplace(e.id, it->first);
                ++it;
                continue;
            } catch (const std::bad_alloc &) {
                loop_remove(e.id);
                close_fd(e.fd);
            }
        }
        forget_dropped(it->first);
        it = entries.erase(it);
    }
}

}  // namespace

void timers_renew_after_fork() {
    timer_state &s = state();
    renew_sources(s.ctimers, s.ctimer_by_source, on_ctimer_ready);
    renew_sources(s.timeouts, s.timeout_by_source, on_timeout_ready);
}

}  // namespace ab_linux

using namespace ab_linux;

AB_EXPORT int ctimer_setup_internal(int, ctimer *timer, int, int, int value, int unit,
                                    ctimer_cb callback, int, int, int) {
    renew_if_forked();
    if (!timer || !callback || value < 0 || (unit != 0 && unit != 1)) return -EINVAL;
    timer_state &s = state();
    auto it = s.ctimers.find(timer);
    if (it == s.ctimers.end()) {
        int fd = -1;
        source_id id = 0;
        int r = new_timer_source(on_ctimer_ready, &fd, &id);
        if (r < 0) return r;
        try {
            it = s.ctimers.emplace(timer, ctimer_entry{fd, id, callback, false, 0}).first;
            s.ctimer_by_source.emplace(id, timer);
        } catch (const std::bad_alloc &) {
            s.ctimers.erase(timer);
            loop_remove(id);
            close_fd(fd);
            return -ENOMEM;
        }
    }
    ctimer_entry &entry = it->second;
    int64_t ns = scaled_ns(double(value) * (unit == 1 ? 1e9 : 1e6));
    int r = timerfd_arm(entry.fd, ns);  // also drops an expiry not yet handled
    if (r < 0) return r;
    entry.cb = callback;
    entry.armed = true;
    entry.deadline_ns = monotonic_ns() + ns;
    loop_set_deadline(entry.id, entry.deadline_ns);
    *timer = ctimer(entry.id);
    return 1;
}

AB_EXPORT int ctimer_unsetup_internal(ctimer *timer, int) {
    renew_if_forked();
    if (!timer) return -EINVAL;
    timer_state &s = state();
    auto it = s.ctimers.find(timer);
    if (it != s.ctimers.end()) remove_ctimer(it);
    return 0;
}

AB_EXPORT int ab_loop_timers_armed(void) {
    for (const auto &t : state().ctimers)
        if (t.second.armed) return 1;
    return 0;
}

AB_EXPORT int ab_loop_add_timeout(uint32_t delay_ms, ab_loop_timeout_cb cb, void *user_data) {
    renew_if_forked();
    if (!cb) return -EINVAL;
    timer_state &s = state();
    if (s.timeouts.size() >= size_t(INT_MAX) - 1) return -ENOSPC;
    int timeout_id = s.next_timeout_id;
    while (s.timeouts.count(timeout_id)) timeout_id = timeout_id == INT_MAX ? 1 : timeout_id + 1;
    int fd = -1;
    source_id id = 0;
    int r = new_timer_source(on_timeout_ready, &fd, &id);
    if (r < 0) return r;
    int64_t ns = int64_t(delay_ms) * 1000000;
    int64_t deadline_ns = monotonic_ns() + (ns < 1 ? 1 : ns);
    r = timerfd_arm(fd, ns);
    if (r < 0) {
        loop_remove(id);
        close_fd(fd);
        return r;
    }
    try {
        s.timeouts.emplace(timeout_id, timeout_entry{fd, id, cb, user_data, deadline_ns});
        s.timeout_by_source.emplace(id, timeout_id);
    } catch (const std::bad_alloc &) {
        s.timeouts.erase(timeout_id);
        loop_remove(id);
        close_fd(fd);
        return -ENOMEM;
    }
    loop_set_deadline(id, deadline_ns);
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
