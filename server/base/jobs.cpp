/*
 * Runs queued jobs one at a time, in order, on a worker thread and brings their follow-ups back to
 * the event loop. submit and call fill jobs_, which run_jobs empties; follow-ups go through
 * finished_ and an eventfd to deliver, while call blocks until its own job is done. mu_ guards
 * both queues and the stop flags, and is not held while a job or follow-up runs.
 */
#include "base/jobs.h"

#include <errno.h>
#include <stdint.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <system_error>

#include "asset_bundle/linux_platform.h"

namespace ab_server {

job_thread::~job_thread() {
    if (thread_.joinable()) stop(false);
}

void job_thread::wake_loop() {
    uint64_t one = 1;
    while (write(event_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void job_thread::run_jobs() {
    log_charge charge(&budget_);
    for (;;) {
        job next;
        {
            mutex_lock hold(&mu_);
            while (!stopping_ && jobs_.empty()) wake_.wait(&mu_);
            if (jobs_.empty()) {  // stopping, and nothing left to finish
                exited_ = true;
                return;
            }
            next = std::move(jobs_.front());
            jobs_.pop_front();
        }
        if (before_job_ != nullptr) before_job_();
        next.work();
        {
            mutex_lock hold(&mu_);
            if (next.caller != nullptr) {
                // The state lives on the caller's stack, so it is written and signalled under mu_
                // and not touched afterwards: the caller may return as soon as the lock is free.
                next.caller->done = true;
                next.caller->ran = true;
                called_.signal_all();
                continue;
            }
            finished_.push_back(loop_call{std::move(next.then), true});
        }
        wake_loop();
    }
}

void job_thread::deliver() {
    std::vector<loop_call> done;
    {
        mutex_lock hold(&mu_);
        // Swapped out so that the calls run without mu_ and may themselves submit or post.
        done.swap(finished_);
    }
    for (loop_call &call : done) {
        if (call.ends_job) --outstanding_;
        if (call.run) call.run();
    }
}

void job_thread::on_event(int fd, uint32_t, void *self) {
    uint64_t count = 0;
    // Resets the counter before deliver takes the queue, so an entry added later wakes the loop
    // again. Three writes may make one event, which delivers all three.
    if (read(fd, &count, sizeof count) < 0) return;
    static_cast<job_thread *>(self)->deliver();
}

int job_thread::start() {
    event_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (event_fd_ < 0) return -1;
    if (ab_loop_add_fd(event_fd_, EPOLLIN, on_event, this) != 0) {
        close(event_fd_);
        event_fd_ = -1;
        errno = EINVAL;
        return -1;
    }
    {
        mutex_lock hold(&mu_);
        exited_ = false;
    }
    try {
        thread_ = std::thread([this] { run_jobs(); });
    } catch (const std::system_error &e) {
        {
            mutex_lock hold(&mu_);
            exited_ = true;
        }
        ab_loop_remove_fd(event_fd_);
        close(event_fd_);
        event_fd_ = -1;
        errno = e.code().value();
        return -1;
    }
    return 0;
}

// With `finish` the worker empties the queue first, and the last follow-ups run here, on the
// calling thread. Without it queued jobs are dropped and their waiting callers get false; a job
// already running still ends, but its follow-up is discarded.
void job_thread::stop(bool finish) {
    if (!thread_.joinable()) return;
    {
        mutex_lock hold(&mu_);
        stopping_ = true;
        if (!finish) {
            for (job &dropped : jobs_)
                if (dropped.caller != nullptr) dropped.caller->done = true;
            jobs_.clear();
            called_.signal_all();
        }
    }
    wake_.signal_all();
    // The worker writes to event_fd_, so it must have ended before that is closed.
    thread_.join();
    ab_loop_remove_fd(event_fd_);
    close(event_fd_);
    event_fd_ = -1;
    if (finish) {
        deliver();
    } else {
        mutex_lock hold(&mu_);
        finished_.clear();
    }
}

void job_thread::submit(std::function<void()> work, std::function<void()> then) {
    {
        mutex_lock hold(&mu_);
        jobs_.push_back(job{std::move(work), std::move(then), nullptr});
    }
    ++outstanding_;
    wake_.signal();
}

void job_thread::post(std::function<void()> on_loop) {
    {
        mutex_lock hold(&mu_);
        finished_.push_back(loop_call{std::move(on_loop), false});
    }
    wake_loop();
}

// Blocks until the job has run or been dropped. Must not be called from within a job: the worker
// would wait for itself.
bool job_thread::call(const std::function<void()> &work) {
    call_state state;
    mutex_lock hold(&mu_);
    if (exited_) return false;
    jobs_.push_back(job{work, nullptr, &state});
    wake_.signal();
    while (!state.done) called_.wait(&mu_);
    return state.ran;
}

}  // namespace ab_server
