// An application's answer to new content: the version becomes active (a
// job of the storage writer), or the answer is recorded as a decline; and
// the record of a version that everyone told of it answered is settled.
#ifndef ASSET_BUNDLE_SERVER_ACTIVATION_H
#define ASSET_BUNDLE_SERVER_ACTIVATION_H

#include <cstdint>
#include <string>

#include "base/peers.h"
#include "core/offers.h"

namespace ab_server {

struct server_core;

// The answer `activation` of `proc` for version `version` of bundle `name`.
// Answers for a version the process was not told of, and values other than
// 0, 1 and 2, are logged and change nothing.
void activation_complete(server_core &core, const process_key &proc, const std::string &name,
                         const std::string &version, uint32_t activation);

// Tries again every activation that failed since the last check.
void retry_failed_activations(server_core &core);

// Ends the record of the version once every process told of it has
// answered: when none activated it, its staged copy goes (unless it is
// active, older than the active one, or held by a check).
void settle_offer(server_core &core, const offer_key &key);

}  // namespace ab_server

#endif
