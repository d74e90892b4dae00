// The staging worker of stage_worker.h without its thread, for a fuzz
// target: a submitted job waits until the target runs it, on its own
// thread, with its second half right after. Linked in place of
// server/stage_worker.cpp.
#ifndef ASSET_BUNDLE_FUZZ_STAGE_WORKER_FAKE_H
#define ASSET_BUNDLE_FUZZ_STAGE_WORKER_FAKE_H

#include "base/stage_worker.h"

namespace ab_server {

// Runs every waiting job, those that the jobs submit included, in order.
// True when there was one (the worker has then become idle).
bool fake_stage_worker_run_all();
// Forgets the waiting jobs.
void fake_stage_worker_drop_all();

}  // namespace ab_server

#endif
