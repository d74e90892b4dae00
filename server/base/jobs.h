// Jobs that run off the loop's thread and report back on it: the check
// worker (reading a content source, downloading) and the storage writer
// (every change of the storage area) are each a job_runner. Jobs of one
// runner run one at a time, in the order they came; each job's second half
// runs on the loop's thread once its work is done, and so do the calls its
// work posts to the loop as it goes.
#ifndef ASSET_BUNDLE_SERVER_JOBS_H
#define ASSET_BUNDLE_SERVER_JOBS_H

#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"

namespace ab_server {

class job_runner {
public:
    virtual ~job_runner() = default;

    // The loop: runs `work` on the runner, after the jobs before it, then
    // `then` (may be empty) on the loop's thread.
    virtual void submit(std::function<void()> work, std::function<void()> then) = 0;
    // A job's work, on the runner or on a thread the work started and waits
    // for: runs `on_loop` on the loop's thread soon, before the job's
    // `then`; the calls one thread posts run in their order.
    virtual void post(std::function<void()> on_loop) = 0;
    // A thread other than the loop's and the runner's own (a check's, for
    // the storage writer): runs `work` on the runner in order with the jobs
    // submitted, and waits for it. False when the runner stopped first.
    virtual bool call(const std::function<void()> &work) = 0;
    // The loop: true from a submit until its `then` has run.
    virtual bool busy() const = 0;
};

// A job_runner with a thread of its own, which reports to the loop through
// an eventfd that the loop watches.
class job_thread final : public job_runner {
public:
    job_thread() = default;
    job_thread(const job_thread &) = delete;
    job_thread &operator=(const job_thread &) = delete;
    ~job_thread() override;

    // Starts the thread and watches the eventfd on the loop. 0, or -1 (errno).
    int start();
    // The loop's thread, once the loop has stopped: waits for the job under
    // way and ends the thread. With `finish`, the jobs still queued run too
    // and every `then` and posted call runs here; without, they are dropped.
    void stop(bool finish);
    // Runs on the thread before each job; for a test build of the server only.
    void set_before_job(void (*hook)()) { before_job_ = hook; }

    void submit(std::function<void()> work, std::function<void()> then) override EXCLUDES(mu_);
    void post(std::function<void()> on_loop) override EXCLUDES(mu_);
    bool call(const std::function<void()> &work) override EXCLUDES(mu_);
    bool busy() const override { return outstanding_ != 0; }

private:
    // A job waited for by call(): set when it has run or was dropped.
    struct call_state {
        bool done = false;
        bool ran = false;
    };
    struct job {
        std::function<void()> work;
        std::function<void()> then;
        call_state *caller = nullptr;  // a call()'s, guarded by mu_
    };
    struct loop_call {
        std::function<void()> run;
        bool ends_job = false;
    };

    void run_jobs() EXCLUDES(mu_);
    void deliver() EXCLUDES(mu_);
    void wake_loop();
    static void on_event(int fd, uint32_t events, void *self);

    mutex mu_;
    cond_var wake_;    // with mu_: a job came, or stop
    cond_var called_;  // with mu_: a call()'s job has run
    std::deque<job> jobs_ GUARDED_BY(mu_);
    std::vector<loop_call> finished_ GUARDED_BY(mu_);
    bool stopping_ GUARDED_BY(mu_) = false;
    bool exited_ GUARDED_BY(mu_) = true;  // no thread takes jobs (not started, or ended)
    // The loop's thread only.
    size_t outstanding_ = 0;  // submitted, `then` not run yet
    // Constant while the thread runs.
    int event_fd_ = -1;
    std::thread thread_;
    void (*before_job_)() = nullptr;
    // The thread's only: the lines of its jobs come of what clients ask
    // for, as often as they like, and are rate-limited as one client's are.
    log_budget budget_;
};

}  // namespace ab_server

#endif
