// Offers of new content: check-and-download finds, for the registrations,
// the newest source version of their type version, stages it once and
// tells every process registered with an older version; the record of who
// was told ends once all of them have answered.
#ifndef ASSET_BUNDLE_SERVER_OFFERS_H
#define ASSET_BUNDLE_SERVER_OFFERS_H

#include <string>
#include <utility>
#include <vector>

#include "server_context.h"
#include "stage_worker.h"

namespace ab_server {

std::string asset_dir_of(const server_context &ctx, const std::string &name);

// Offers the staged versions at once; versions to stage go to the staging
// worker. While it copies, checks wait and are served together after.
void check_and_download(server_context &ctx);
// The staging worker's hook on the loop: tells the processes of what was
// staged and serves the checks that waited.
void staging_finished(server_context &ctx, const std::vector<stage_result> &results);

// Ends the record of (name, version) once every process told of it has
// answered: when none activated it, its staged copy goes (unless active).
void settle_offer(server_context &ctx, const std::pair<std::string, std::string> &key);

// Forgets the notifications of a process, for one bundle or (name null) all;
// a process that is forgotten counts as having declined.
void forget_notifications(server_context &ctx, const process_key &proc, const std::string *name);

}  // namespace ab_server

#endif
