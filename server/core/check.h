// Check orchestration: a check-and-download hands the groups of the
// registrations (bundle and type version, with what each registration has
// and has declined) to the content source, on the check worker. Each
// version the check stages, or finds staged, is offered on the loop at
// once to the registrations of its group as they are then; a bundle's
// check ends as soon as the source is done with it.
#ifndef ASSET_BUNDLE_SERVER_CHECK_H
#define ASSET_BUNDLE_SERVER_CHECK_H

namespace ab_server {

struct server_core;

void check_and_download(server_core &core);

}  // namespace ab_server

#endif
