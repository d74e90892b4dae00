#include "stage_worker_fake.h"

#include <deque>
#include <utility>

namespace ab_server {

namespace {

struct job {
    std::function<void()> work;
    std::function<void()> then;
};
std::deque<job> jobs;

}  // namespace

int stage_worker_start(void (*)(void *), void *) { return 0; }
void stage_worker_stop() { jobs.clear(); }
void stage_worker_submit(std::function<void()> work, std::function<void()> then) {
    jobs.push_back(job{std::move(work), std::move(then)});
}
// A job's calls to the loop run at once: the target has one thread.
void stage_worker_post(std::function<void()> on_loop) { on_loop(); }
bool stage_worker_busy() { return !jobs.empty(); }
void stage_worker_set_before_job(void (*)()) {}

bool fake_stage_worker_run_all() {
    if (jobs.empty()) return false;
    while (!jobs.empty()) {
        job next = std::move(jobs.front());
        next.work();
        // Busy until its second half has run, as with the thread.
        next.then();
        jobs.pop_front();
    }
    return true;
}

void fake_stage_worker_drop_all() { jobs.clear(); }

}  // namespace ab_server
