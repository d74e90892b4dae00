/*
 * Runs jobs one at a time on a single thread and brings their second halves back to the loop. A
 * submitted job goes through `jobs` to run_jobs(), which passes its `then` through `finished` and
 * the eventfd to on_results(). One mutex guards both queues, while `outstanding` is left to the
 * loop's thread, so jobs must be submitted from there.
 */
#include "base/stage_worker.h"

#include <errno.h>
#include <stdint.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "asset_bundle/linux_platform.h"
#include "base/log.h"

namespace ab_server {

namespace {

struct job {
    std::function<void()> work;  // on the worker
    std::function<void()> then;  // on the loop
};

// What the loop runs for the worker: a job's `then`, or a call it posted.
struct loop_call {
    std::function<void()> run;
    bool ends_job = false;
};

struct worker_state {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<job> jobs;      // guarded by lock
    std::vector<loop_call> finished;  // guarded by lock
    bool stopping = false;      // guarded by lock
    size_t outstanding = 0;     // loop thread only: submitted, `then` not run yet
    int event_fd = -1;
    std::thread thread;
    void (*idle)(void *ctx) = nullptr;
    void *ctx = nullptr;
    void (*before_job)() = nullptr;
};

worker_state worker;

void wake_loop() {
    uint64_t one = 1;
    // Only an interrupted write is repeated; a full counter already has the loop due to wake.
    while (write(worker.event_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void run_jobs() {
    // Its lines come of the checks that clients ask for, as often as they
    // like: they are rate-limited as one client's are.
    log_budget budget;
    log_charge charge(&budget);
    for (;;) {
        job next;
        {
            std::unique_lock<std::mutex> hold(worker.lock);
            worker.wake.wait(hold, [] { return worker.stopping || !worker.jobs.empty(); });
            if (worker.stopping) return;
            next = std::move(worker.jobs.front());
            worker.jobs.pop_front();
        }
        if (worker.before_job != nullptr) worker.before_job();
        // The lock is free here, so submits and posts do not wait for a long job.
        next.work();
        {
            std::lock_guard<std::mutex> hold(worker.lock);
            // Queued after the work returned, hence behind the calls that the work itself posted.
            worker.finished.push_back(loop_call{std::move(next.then), true});
        }
        wake_loop();
    }
}

void on_results(int fd, uint32_t, void *) {
    uint64_t count = 0;
    // Resets the counter before the swap: a call queued after the swap raises it again and gets
    // its own wake-up.
    if (read(fd, &count, sizeof count) < 0) return;
    std::vector<loop_call> done;
    {
        std::lock_guard<std::mutex> hold(worker.lock);
        // The calls run without the lock, since they may submit or post.
        done.swap(worker.finished);
    }
    bool job_ended = false;
    for (loop_call &call : done) {
        // Counted down first, so a `then` that asks stage_worker_busy() no longer sees its own
        // job.
        if (call.ends_job) --worker.outstanding, job_ended = true;
        call.run();
    }
    // A `then` that submitted another job keeps `outstanding` above 0 and so puts off idle().
    if (job_ended && worker.outstanding == 0 && worker.idle != nullptr)
        worker.idle(worker.ctx);
}

}  // namespace

int stage_worker_start(void (*idle)(void *ctx), void *ctx) {
    worker.idle = idle;
    worker.ctx = ctx;
    worker.event_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (worker.event_fd < 0) return -1;
    if (ab_loop_add_fd(worker.event_fd, EPOLLIN, on_results, nullptr) != 0) {
        close(worker.event_fd);
        worker.event_fd = -1;
        errno = EINVAL;
        return -1;
    }
    try {
        worker.thread = std::thread(run_jobs);
    } catch (const std::system_error &e) {
        ab_loop_remove_fd(worker.event_fd);
        close(worker.event_fd);
        worker.event_fd = -1;
        errno = e.code().value();
        return -1;
    }
    return 0;
}

void stage_worker_stop() {
    if (!worker.thread.joinable()) return;
    {
        std::lock_guard<std::mutex> hold(worker.lock);
        worker.stopping = true;
        worker.jobs.clear();
    }
    worker.wake.notify_one();
    // The running job may still write to event_fd, so it is closed only after the join.
    worker.thread.join();
    ab_loop_remove_fd(worker.event_fd);
    close(worker.event_fd);
    worker.event_fd = -1;
}

void stage_worker_submit(std::function<void()> work, std::function<void()> then) {
    {
        std::lock_guard<std::mutex> hold(worker.lock);
        worker.jobs.push_back(job{std::move(work), std::move(then)});
    }
    // on_results() runs on this same thread, so it cannot count the job down before this line.
    ++worker.outstanding;
    worker.wake.notify_one();
}

void stage_worker_post(std::function<void()> on_loop) {
    {
        std::lock_guard<std::mutex> hold(worker.lock);
        worker.finished.push_back(loop_call{std::move(on_loop), false});
    }
    wake_loop();
}

bool stage_worker_busy() { return worker.outstanding != 0; }

// The worker reads the hook without the lock, so set it before the first submit.
void stage_worker_set_before_job(void (*hook)()) { worker.before_job = hook; }

}  // namespace ab_server
