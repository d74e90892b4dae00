// An application's answer to new content: the version becomes active, or
// the answer is recorded as a decline.
#ifndef ASSET_BUNDLE_SERVER_ACTIVATION_H
#define ASSET_BUNDLE_SERVER_ACTIVATION_H

#include <cstdint>
#include <string>

#include "core/server_context.h"

namespace ab_server {

// The answer `activation` of `proc` for version `version` of bundle `name`.
// Answers for a version the process was not told of, and values other than
// 0, 1 and 2, are logged and change nothing.
void activation_complete(server_context &ctx, const process_key &proc, const std::string &name,
                         const std::string &version, uint32_t activation);

// The pruning that activations left for when the staging worker is idle.
void prune_waiting_bundles(server_context &ctx);
// Tries again every activation that failed since the last check.
void retry_failed_activations(server_context &ctx);

}  // namespace ab_server

#endif
