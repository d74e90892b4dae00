// The staging worker: one thread for the work of a check that touches the
// content source and copies versions (reading manifests, stage_version()),
// so that neither a large copy nor a slow source ever delays another
// client's messages. Jobs run in order; each job's second half runs on the
// loop's thread once the worker has done the first, reported through an
// eventfd that the loop watches, and so do the calls a job posts to the
// loop as it goes.
#ifndef ASSET_BUNDLE_SERVER_STAGE_WORKER_H
#define ASSET_BUNDLE_SERVER_STAGE_WORKER_H

#include <functional>

namespace ab_server {

// Starts the thread and watches its eventfd on the loop. `idle` runs on the
// loop each time the last outstanding job has finished. 0, or -1 (errno).
int stage_worker_start(void (*idle)(void *ctx), void *ctx);
// Waits for the job that runs, drops those not started, ends the thread.
void stage_worker_stop();

// Runs `work` on the worker, then `then` on the loop's thread.
void stage_worker_submit(std::function<void()> work, std::function<void()> then);
// From a job's work, on the worker or on a thread the work started and
// waits for: runs `on_loop` on the loop's thread soon, before the job's
// `then`; the calls one thread posts run in their order.
void stage_worker_post(std::function<void()> on_loop);
// True from a submit until its `then` has run.
bool stage_worker_busy();

// Runs on the worker before each job; for a test build of the server only.
void stage_worker_set_before_job(void (*hook)());

}  // namespace ab_server

#endif
