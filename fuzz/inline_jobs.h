// A job runner without a thread, for a fuzz target: a submitted job waits
// until the target runs it, on its own thread, with its second half right
// after; a call() runs at once, and so does a call posted to the loop.
#ifndef ASSET_BUNDLE_FUZZ_INLINE_JOBS_H
#define ASSET_BUNDLE_FUZZ_INLINE_JOBS_H

#include <deque>
#include <functional>
#include <utility>

#include "base/jobs.h"

class inline_jobs final : public ab_server::job_runner {
public:
    void submit(std::function<void()> work, std::function<void()> then) override {
        jobs_.push_back(job{std::move(work), std::move(then)});
    }
    void post(std::function<void()> on_loop) override { on_loop(); }
    bool call(const std::function<void()> &work) override {
        work();
        return true;
    }
    bool busy() const override { return !jobs_.empty(); }

    // Runs every waiting job, those that the jobs submit included, in
    // order. True when there was one.
    bool run_all() {
        if (jobs_.empty()) return false;
        while (!jobs_.empty()) {
            job next = std::move(jobs_.front());
            next.work();
            // Busy until its second half has run, as with the thread.
            if (next.then) next.then();
            jobs_.pop_front();
        }
        return true;
    }
    void drop_all() { jobs_.clear(); }

private:
    struct job {
        std::function<void()> work;
        std::function<void()> then;
    };
    std::deque<job> jobs_;
};

#endif
