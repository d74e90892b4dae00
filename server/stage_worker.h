// The staging worker: one thread that copies versions (stage_version())
// off the loop, so that a large copy never delays another client's
// messages. Jobs run in order; their results come back on the loop's
// thread through an eventfd that the loop watches.
#ifndef ASSET_BUNDLE_SERVER_STAGE_WORKER_H
#define ASSET_BUNDLE_SERVER_STAGE_WORKER_H

#include <string>
#include <vector>

namespace ab_server {

struct stage_job {
    std::string bundle_name;
    std::string asset_dir;
    std::string version;
    std::string source_dir;
};

struct stage_result {
    stage_job job;
    bool staged = false;
};

// Called on the loop's thread with the jobs that finished since the last call.
using stage_done_fn = void (*)(const std::vector<stage_result> &results, void *ctx);

// Starts the thread and watches its eventfd on the loop. 0, or -1 (errno).
int stage_worker_start(stage_done_fn done, void *ctx);
// Waits for the job that runs, drops those not started, ends the thread.
void stage_worker_stop();

void stage_worker_submit(const stage_job &job);
// True from a submit until its result has been handed to `done`.
bool stage_worker_busy();

// Runs on the worker before each job; for a test build of the server only.
void stage_worker_set_before_job(void (*hook)());

}  // namespace ab_server

#endif
