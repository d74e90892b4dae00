// The epoll loop: its descriptors (the epoll set and the timerfd of its
// timers), sources, batches, the blocking and the embedded ways to run it,
// and the program's own fd watches.
#include "event_loop.h"

#include <errno.h>
#include <math.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <new>

#include "after_fork.h"
#include "asset_bundle/linux_platform.h"
#include "export.h"
#include "loop_timers.h"

namespace ab_linux {
namespace {

struct source {
    ready_fn fn;
};

// The timerfd's mark in the epoll set; the sources' ids start at 1.
constexpr uint64_t timerfd_mark = 0;

struct fd_watch {
    source_id id;
    uint32_t events;
    ab_loop_fd_cb cb;
    void *user_data;
};

struct loop_state {
    int epoll_fd = -1;
    int timer_fd = -1;
    int64_t wake_ns = 0;  // what the timerfd is set to; -1: unknown
    std::map<source_id, source> sources;
    source_id next_id = 1;
    bool dispatching = false;
    bool running = false;
    bool stop_requested = false;
    std::map<int, fd_watch> watches;             // by fd
    std::map<source_id, int> watch_fd_by_source;
};

// Never destroyed: callbacks may reach the platform while the process exits.
loop_state &state() {
    static loop_state &s = *new loop_state;
    return s;
}

void set_timerfd(int64_t deadline_ns) {
    loop_state &s = state();
    itimerspec when{};  // all zero: disarmed
    if (deadline_ns > 0) {
        when.it_value.tv_sec = deadline_ns / 1000000000;
        when.it_value.tv_nsec = deadline_ns % 1000000000;
    }
    // Also drops an expiry that the loop has not seen yet.
    const bool set = timerfd_settime(s.timer_fd, TFD_TIMER_ABSTIME, &when, nullptr) == 0;
    s.wake_ns = set ? deadline_ns : -1;
}

// Ready sources per batch, and due timers per batch.
constexpr int batch_size = 64;

struct ready {
    source_id id;
    uint32_t events;
};

// One epoll_wait and the callbacks of what it found. Returns the number of
// callbacks that ran, or a negative errno value.
int dispatch_batch(int timeout_ms) {
    loop_state &s = state();
    if (s.dispatching) return -EBUSY;
    renew_if_forked();
    int epoll_fd = loop_ensure();
    if (epoll_fd < 0) return epoll_fd;

    // A timer that is due already runs now, whether or not its expiry has
    // reached the timerfd yet.
    const int64_t next_timer = timers_next_deadline();
    if (timeout_ms != 0 && next_timer != 0 && next_timer <= monotonic_ns()) timeout_ms = 0;
    epoll_event events[batch_size];
    int n = epoll_wait(epoll_fd, events, batch_size, timeout_ms);
    if (n < 0) return errno == EINTR ? 0 : -errno;

    ready batch[batch_size];
    int count = 0;
    for (int i = 0; i < n; ++i) {
        // epoll_event is packed: its id is copied out, never bound as a
        // reference to a misaligned field.
        const source_id ready_id = events[i].data.u64;
        if (ready_id == timerfd_mark) {
            s.wake_ns = -1;  // the timers' turn sets it again, which drops the expiry
            continue;
        }
        if (s.sources.count(ready_id)) batch[count++] = {ready_id, events[i].events};
    }

    int ran = 0;
    struct dispatching_scope {  // cleared even if a callback throws
        bool &flag;
        explicit dispatching_scope(bool &f) : flag(f) { flag = true; }
        ~dispatching_scope() { flag = false; }
    } scope(s.dispatching);
    for (int i = 0; i < count; ++i) {
        if (loop_stopping()) break;
        auto it = s.sources.find(batch[i].id);
        if (it == s.sources.end()) continue;  // removed by an earlier callback
        ran += it->second.fn(batch[i].id, batch[i].events);
    }
    if (!loop_stopping()) ran += timers_run_due(batch_size);
    return ran;
}

int on_watch_ready(source_id id, uint32_t events) {
    loop_state &s = state();
    auto by_source = s.watch_fd_by_source.find(id);
    if (by_source == s.watch_fd_by_source.end()) return 0;
    int fd = by_source->second;
    const fd_watch &w = s.watches.at(fd);
    ab_loop_fd_cb cb = w.cb;
    void *user_data = w.user_data;
    cb(fd, events, user_data);
    return 1;
}

}  // namespace

int loop_ensure() {
    loop_state &s = state();
    if (s.epoll_fd >= 0) return s.epoll_fd;
    int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0) return -errno;
    int timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = timerfd_mark;
    if (timer_fd < 0 || epoll_ctl(epoll_fd, EPOLL_CTL_ADD, timer_fd, &ev) < 0) {
        int err = errno;
        if (timer_fd >= 0) close(timer_fd);
        close(epoll_fd);
        return -err;
    }
    s.epoll_fd = epoll_fd;
    s.timer_fd = timer_fd;
    s.wake_ns = 0;
    // Timers armed before the loop was made (or, in a forked child, before
    // it was made again) wake the new one.
    loop_wake_at(timers_next_deadline());
    return epoll_fd;
}

int loop_add(int fd, uint32_t events, ready_fn fn, source_id *id) {
    int epoll_fd = loop_ensure();
    if (epoll_fd < 0) return epoll_fd;
    loop_state &s = state();
    source_id new_id = s.next_id;
    try {
        s.sources.emplace(new_id, source{fn});
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = new_id;
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) < 0) {
        int err = errno;
        s.sources.erase(new_id);
        return -err;
    }
    ++s.next_id;
    *id = new_id;
    return 0;
}

void loop_remove(source_id id) {
    loop_state &s = state();
    s.sources.erase(id);
    // The caller closes the fd right after, which takes it out of the epoll
    // set as well; EPOLL_CTL_DEL needs the fd, so the users remove it first.
}

void loop_wake_at(int64_t deadline_ns) {
    loop_state &s = state();
    if (s.timer_fd < 0 || fork_pending() || deadline_ns == s.wake_ns) return;
    set_timerfd(deadline_ns);
}

// A fork inside a callback stops the batch too: the sources in it are the
// parent's.
bool loop_stopping() { return fork_pending() || (state().running && state().stop_requested); }

void loop_renew_after_fork() {
    loop_state &s = state();
    // The parent's set and timerfd stay as they are: closed, never changed.
    if (s.epoll_fd >= 0) close(s.epoll_fd);
    if (s.timer_fd >= 0) close(s.timer_fd);
    s.epoll_fd = s.timer_fd = -1;
    s.sources.clear();  // next_id goes on: ids of the parent's sources stay unknown
    s.watch_fd_by_source.clear();
    for (auto it = s.watches.begin(); it != s.watches.end();) {
        fd_watch &w = it->second;
        if (loop_add(it->first, w.events, on_watch_ready, &w.id) == 0) {
            try {
                s.watch_fd_by_source.emplace(w.id, it->first);
                ++it;
                continue;
            } catch (const std::bad_alloc &) {
                loop_remove(w.id);
                epoll_ctl(s.epoll_fd, EPOLL_CTL_DEL, it->first, nullptr);
            }
        }
        it = s.watches.erase(it);  // the child cannot watch it
    }
}

int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double time_scale() {
    const char *text = getenv("ASSET_BUNDLE_TIME_SCALE");
    if (!text || !*text) return 1.0;
    // A plain decimal, read by hand so that the locale's decimal point does
    // not matter.
    double value = 0;
    bool digits = false;
    const char *p = text;
    for (; *p >= '0' && *p <= '9'; ++p, digits = true) value = value * 10 + (*p - '0');
    if (*p == '.') {
        double place = 0.1;
        for (++p; *p >= '0' && *p <= '9'; ++p, digits = true, place /= 10)
            value += (*p - '0') * place;
    }
    if (*p || !digits || !(value > 0) || !isfinite(value)) return 1.0;
    return value;
}

void close_fd(int fd) {
    int saved = errno;
    if (fd >= 0) {
        int epoll_fd = state().epoll_fd;
        if (epoll_fd >= 0) epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
    }
    errno = saved;
}

}  // namespace ab_linux

using namespace ab_linux;

AB_EXPORT int ab_loop_run(void) {
    renew_if_forked();
    loop_state &s = state();
    if (s.dispatching || s.running) return -EBUSY;
    struct running_scope {  // cleared even if a callback throws
        loop_state &s;
        explicit running_scope(loop_state &st) : s(st) { s.running = true, s.stop_requested = false; }
        ~running_scope() { s.running = false, s.stop_requested = false; }
    } scope(s);
    while (!s.stop_requested) {
        int r = dispatch_batch(-1);
        if (r < 0) return r;
    }
    return 0;
}

AB_EXPORT void ab_loop_stop(void) {
    if (state().running) state().stop_requested = true;
}

AB_EXPORT int ab_loop_get_fd(void) {
    renew_if_forked();
    return loop_ensure();
}

AB_EXPORT int ab_loop_dispatch(void) { return dispatch_batch(0); }

AB_EXPORT int ab_loop_dispatch_wait(int timeout_ms) {
    return dispatch_batch(timeout_ms < 0 ? -1 : timeout_ms);
}

AB_EXPORT int ab_loop_add_fd(int fd, uint32_t events, ab_loop_fd_cb cb, void *user_data) {
    renew_if_forked();
    if (fd < 0 || !cb) return -EINVAL;
    loop_state &s = state();
    if (s.watches.count(fd)) return -EEXIST;
    source_id id = 0;
    events &= EPOLLIN | EPOLLOUT | EPOLLPRI | EPOLLRDHUP;
    int r = loop_add(fd, events, on_watch_ready, &id);
    if (r < 0) return r;
    try {
        s.watches.emplace(fd, fd_watch{id, events, cb, user_data});
        s.watch_fd_by_source.emplace(id, fd);
    } catch (const std::bad_alloc &) {
        s.watches.erase(fd);
        epoll_ctl(s.epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
        loop_remove(id);
        return -ENOMEM;
    }
    return 0;
}

AB_EXPORT int ab_loop_remove_fd(int fd) {
    renew_if_forked();
    loop_state &s = state();
    auto it = s.watches.find(fd);
    if (it == s.watches.end()) return -ENOENT;
    source_id id = it->second.id;
    // The fd may already be closed (EBADF) or replaced; the record goes anyway.
    epoll_ctl(s.epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    loop_remove(id);
    s.watch_fd_by_source.erase(id);
    s.watches.erase(it);
    return 0;
}
