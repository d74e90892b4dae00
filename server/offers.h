// Offers of new content: check-and-download finds, for the registrations,
// the newest source version of their type version, stages it once and
// tells every process registered with an older version; the record of who
// was told ends once all of them have answered.
#ifndef ASSET_BUNDLE_SERVER_OFFERS_H
#define ASSET_BUNDLE_SERVER_OFFERS_H

#include <string>
#include <utility>
#include <vector>

#include "https_source.h"

#include "server_context.h"

namespace ab_server {

std::string asset_dir_of(const server_context &ctx, const std::string &name);

void check_and_download(server_context &ctx);

// Tells the registrations of older versions of the versions that a check
// of the HTTPS source staged (on the loop's thread).
void offer_https_versions(server_context &ctx, const std::vector<https_offer> &offers);

// Ends the record of (name, version) once every process told of it has
// answered: when none activated it, its staged copy goes (unless active).
void settle_offer(server_context &ctx, const std::pair<std::string, std::string> &key);

// Forgets the notifications of a process, for one bundle or (name null) all;
// a process that is forgotten counts as having declined.
void forget_notifications(server_context &ctx, const process_key &proc, const std::string *name);

}  // namespace ab_server

#endif
