// Offers of new content: check-and-download finds, for the registrations,
// the newest source version of their type version, stages it once and
// tells every process registered with an older version; the record of who
// was told ends once all of them have answered.
#ifndef ASSET_BUNDLE_SERVER_OFFERS_H
#define ASSET_BUNDLE_SERVER_OFFERS_H

#include <string>
#include <utility>

#include "core/server_context.h"

namespace ab_server {

std::string asset_dir_of(const server_context &ctx, const std::string &name);

// Hands the work of the check to the staging worker (reading the source,
// staging), one job per registered bundle and type version; the loop tells
// the processes as each job ends. A check that arrives while the worker is
// busy waits.
void check_and_download(server_context &ctx);
// The staging worker's idle hook: serves, as one check, those that waited.
void serve_waiting_check(server_context &ctx);

// Records that `proc` declined `version` of `name` under its registration's
// current values: it is not offered that version again until it registers
// with another content or type version.
void remember_decline(server_context &ctx, const process_key &proc, const std::string &name,
                      const std::string &version);
// Before `reg` replaces the process's registration: a registration with
// another content or type version ends the declines made under the old one.
void registration_changes(server_context &ctx, const registration &reg);

// Ends the record of (name, version) once every process told of it has
// answered: when none activated it, its staged copy goes (unless active).
void settle_offer(server_context &ctx, const std::pair<std::string, std::string> &key);

// Forgets the notifications and declines of a process, for one bundle or
// (name null) all; a process that is forgotten counts as having declined.
void forget_notifications(server_context &ctx, const process_key &proc, const std::string *name);

}  // namespace ab_server

#endif
